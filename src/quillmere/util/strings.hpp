// Small text helpers every module may need. For ASCII letter case use
// aws::text::to_lower / to_upper (aws/text.hpp); for Unicode tag text,
// lower_case and strip_whitespace (quillmere/exemptions/tags.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The parts with `separator` between each two: join({"a", "b"}, ", ") == "a, b".
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace quillmere
