#include "quillmere/app/options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "aws/text.hpp"

namespace quillmere::app {

namespace {
std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}
}  // namespace

void add_threshold(Thresholds& thresholds, const std::string& spec) {
  const std::string form = "expected RULE_ID:NAME=VALUE, e.g. AWS-EC2-001:idle_days=30";
  const auto colon = spec.find(':');
  const auto eq = spec.find('=', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || eq == std::string::npos) {
    throw std::invalid_argument("invalid --threshold '" + spec + "': " + form);
  }
  const std::string rule = aws::text::to_upper(trim(spec.substr(0, colon)));
  const std::string name = trim(spec.substr(colon + 1, eq - colon - 1));
  const std::string value = trim(spec.substr(eq + 1));
  if (rule.empty() || name.empty() || value.empty()) {
    throw std::invalid_argument("invalid --threshold '" + spec + "': " + form);
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(value.c_str(), &end);
  if (errno != 0 || end == value.c_str() || *end != '\0' || !std::isfinite(v)) {
    throw std::invalid_argument("invalid --threshold '" + spec + "': the value '" + value + "' is not a number");
  }
  thresholds[rule][name] = v;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    const auto next = text.find(',', pos);
    const std::string item = trim(text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (!item.empty()) out.push_back(item);
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return out;
}

void check_region(const std::string& region) {
  static const std::regex re("^[a-z]{2}(-[a-z]+)+-[0-9]{1,2}$");
  if (!std::regex_match(region, re)) {
    throw std::invalid_argument("invalid region '" + region + "': expected a region code such as us-east-1");
  }
}

}  // namespace quillmere::app
