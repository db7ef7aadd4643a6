// How the rules' declared calls name an AWS operation, for tests that check
// every call a rule made against its declarations.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>

namespace quillmere::testing {

// "DescribeDBInstances" -> "describe_db_instances": a run of capitals is one word.
inline std::string snake_case(const std::string& operation) {
  const auto upper = [&](std::size_t i) {
    return i < operation.size() && std::isupper(static_cast<unsigned char>(operation[i]));
  };
  std::string out;
  for (std::size_t i = 0; i < operation.size(); ++i) {
    if (upper(i) && i > 0 && (!upper(i - 1) || (i + 1 < operation.size() && !upper(i + 1)))) out += '_';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(operation[i])));
  }
  return out;
}

}  // namespace quillmere::testing
