#include "quillmere/output/category_label.hpp"

#include <cctype>
#include <map>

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

const std::string* known_report_category_label(const std::string& value) {
  static const std::map<std::string, std::string> labels = {
      {"orphaned", "Orphaned Resources"},
      {"idle", "Idle Resources"},
      {"overprovisioned", "Overprovisioned Resources"},
      {"commitment_mismatch", "Commitment Mismatches"},
      {"schedule_blindness", "Schedule-Blind Resources"},
      {"modernization", "Modernization Opportunities"},
  };
  const auto it = labels.find(value);
  return it != labels.end() ? &it->second : nullptr;
}

std::string report_category_label(const std::string& value) {
  const std::string* known = known_report_category_label(value);
  return known ? *known : fallback_category_label(value);
}

}  // namespace quillmere
