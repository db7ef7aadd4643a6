// The small JMESPath subset that paginators use to name their tokens:
// dotted member paths, list indices (negative from the end) and "||"
// alternatives ("NextMarker || Contents[-1].Key").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace aws {

// The value the expression selects, or null.
nlohmann::json search_path(const nlohmann::json& document, const std::string& expression);

// JMESPath truthiness: null, false, "", [] and {} are false.
bool jmes_truthy(const nlohmann::json& value);

}  // namespace aws
