// The generic serializer and parser behind protocol.hpp, one codec per
// protocol, driven only by a ServiceModel. Internal to the AWS client layer.
#pragma once

#include <string>

#include "aws/model.hpp"
#include "aws/protocol.hpp"

namespace aws::detail {

// Checks params against the operation's input shape the way the SDK for
// Python does before sending (required members, unknown names, types) and
// throws std::invalid_argument listing every problem.
void validate_params(const Operation& op, const Json& params);

HttpRequest serialize(const ServiceModel& model, const Operation& op, const Json& params);

Json parse(const ServiceModel& model, const Operation& op, const HttpResponse& response);

}  // namespace aws::detail
