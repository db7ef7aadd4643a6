// What rule tests read off the findings a scan returned.
#pragma once

#include <string>
#include <vector>

#include "quillmere/model/schemas.hpp"

namespace quillmere::testing {

// The findings' resource ids, in the order the scan returned them.
inline std::vector<std::string> resource_ids(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.resource_id);
  return out;
}

}  // namespace quillmere::testing
