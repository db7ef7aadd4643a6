// Bedrock model catalog — families, version ordering, tier classification.
//
// Metadata only, no prices. Tables are built on first use and never change,
// so every function is safe from any thread (and from static initialisers).
#pragma once

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere {

// Family key -> model ids, newest first; keys keep their listed order.
using ModelFamilyMap = std::vector<std::pair<std::string, std::vector<std::string>>>;

const ModelFamilyMap& claude_families();
const ModelFamilyMap& nova_families();
const ModelFamilyMap& llama_families();
const ModelFamilyMap& mistral_families();
// Provider group ("claude", "nova", "llama", "mistral") -> its family map, in that order.
const std::vector<std::pair<std::string, const ModelFamilyMap*>>& all_families();

const std::set<std::string>& top_tier_models();
// Error class names and service error codes meaning Bedrock is not offered in a region.
const std::set<std::string>& regional_unavailable_codes();

// The model id inside an ARN (the part after the last "/"), or the text itself.
std::string strip_arn(const std::string& model_arn);

// Family key of a model id or ARN; exact match on a listed id only.
std::optional<std::string> classify_family(const std::string& model_arn_or_id);

bool is_top_tier(const std::string& model_arn_or_id);

// Newer versions of the same family that are in available_models, newest first.
std::vector<std::string> newer_versions(const std::string& model_arn_or_id,
                                        const std::set<std::string>& available_models);

// Whether an error of a Bedrock call means Bedrock is not offered in the
// region. error_class is the name of the error's own class; service_response
// is the SDK-style reply attached to service errors ({"Error": {"Code", "Message"}}),
// absent when the error carries none.
bool is_bedrock_unavailable_error(const std::string& error_class,
                                  const std::optional<nlohmann::json>& service_response);

// The same test on an error thrown by the AWS client layer. A service error
// is read by its code and message; a transport error that is not a time-out
// (no connection to the endpoint at all) counts as the SDK's
// "EndpointConnectionError"; other errors go by their own class name.
bool is_bedrock_unavailable_error(const std::exception& exc);

}  // namespace quillmere
