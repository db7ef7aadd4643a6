#include "quillmere/output/category_label.hpp"

#include <cctype>

namespace quillmere {

std::string fallback_category_label(const std::string& value) {
  std::string out = value;
  bool word_start = true;
  for (auto& c : out) {
    if (c == '_') c = ' ';
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      c = static_cast<char>(word_start ? std::toupper(u) : std::tolower(u));
      word_start = false;
    } else {
      word_start = true;
    }
  }
  return out;
}

}  // namespace quillmere
