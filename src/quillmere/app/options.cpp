#include "quillmere/app/options.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "aws/text.hpp"

namespace quillmere::app {

namespace {
std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// A non-empty run of characters from lo to hi.
bool run_of(std::string_view s, char lo, char hi) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [=](char c) { return c >= lo && c <= hi; });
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

// Two letters, one or more words of letters, a number of one or two digits, joined by
// dashes: "us-east-1", "us-gov-west-1". Checked by hand: std::regex recurses once per
// character, and a long value overflowed the stack.
void check_region(const std::string& region) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const auto dash = region.find('-', pos);
    parts.push_back(std::string_view(region).substr(pos, dash == std::string::npos ? dash : dash - pos));
    if (dash == std::string::npos) break;
    pos = dash + 1;
  }
  bool ok = parts.size() >= 3 && parts.front().size() == 2 && run_of(parts.front(), 'a', 'z') &&
            parts.back().size() <= 2 && run_of(parts.back(), '0', '9');
  for (std::size_t i = 1; ok && i + 1 < parts.size(); ++i) ok = run_of(parts[i], 'a', 'z');
  if (!ok) {
    throw std::invalid_argument("invalid region '" + region + "': expected a region code such as us-east-1");
  }
}

}  // namespace quillmere::app
