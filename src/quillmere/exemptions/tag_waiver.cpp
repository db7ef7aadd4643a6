#include "quillmere/exemptions/tag_waiver.hpp"

#include <optional>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/util/log.hpp"

namespace quillmere {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = get_logger("quillmere.exemptions.tag_waiver");
  return log;
}

enum class Reading { ABSENT, INVALID, VALID };

struct ExemptionValue {
  Reading reading = Reading::ABSENT;
  TimePoint until{};
  const std::string* raw = nullptr;
};

// The scan time is a UTC instant, so a value written without an offset is
// read as that wall-clock time in UTC; one with an offset denotes the
// instant it names.
ExemptionValue read_exemption(const std::map<std::string, std::string>& tags, const std::string& key) {
  ExemptionValue out;
  const auto it = tags.find(key);
  if (it == tags.end() || it->second.empty()) return out;
  out.raw = &it->second;
  const std::optional<LocalDateTime> parsed = parse_iso_strict(it->second);
  if (!parsed) {
    out.reading = Reading::INVALID;
    return out;
  }
  Micros instant = parsed->wall;
  if (parsed->utc_offset) instant -= *parsed->utc_offset;
  out.until = TimePoint{instant};
  out.reading = Reading::VALID;
  return out;
}

}  // namespace

const std::set<std::string>& parked_tag_keys() {
  static const std::set<std::string> keys{"backup", "quillmere:parked", "do-not-delete"};
  return keys;
}

const std::set<std::string>& parked_tag_values() {
  static const std::set<std::string> values{"true", "yes", "1", "aws", "manual", "preserve"};
  return values;
}

ExemptionChecker::ExemptionChecker(std::string exempt_tag_key) : exempt_tag_key_(std::move(exempt_tag_key)) {}

bool ExemptionChecker::is_exempt(const std::map<std::string, std::string>& tags, TimePoint scan_time) const {
  const ExemptionValue v = read_exemption(tags, exempt_tag_key_);
  if (v.reading == Reading::INVALID) {
    logger()->warn("Invalid exemption tag value '{}' \u2014 expected ISO date", *v.raw);
    return false;
  }
  return v.reading == Reading::VALID && v.until > scan_time;
}

bool ExemptionChecker::is_expired_exemption(const std::map<std::string, std::string>& tags,
                                            TimePoint scan_time) const {
  const ExemptionValue v = read_exemption(tags, exempt_tag_key_);
  return v.reading == Reading::VALID && v.until <= scan_time;
}

bool ExemptionChecker::is_parked(const std::map<std::string, std::string>& tags) const {
  const auto& keys = parked_tag_keys();
  const auto& values = parked_tag_values();
  for (const auto& [key, value] : tags) {
    if (keys.count(lower_case(key)) != 0 && values.count(strip_whitespace(lower_case(value))) != 0) return true;
  }
  return false;
}

}  // namespace quillmere
