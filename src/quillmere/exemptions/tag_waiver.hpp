// Tag-based exemption and parked resource logic.
//
// A time-bound exemption is one tag (by default "quillmere:exempt") whose
// value is an ISO 8601 date or date-time: while it lies after the scan time
// the resource is skipped, once it has passed the finding is reported and
// flagged as an expired exemption. Parking is a tag "backup",
// "quillmere:parked" or "do-not-delete" (key in any letter case) with an
// affirmative value; parked resources are skipped by the rules that honour
// parking. The checker is immutable and shared by every thread of a scan;
// no call throws for any tag content.
#pragma once

#include <map>
#include <set>
#include <string>

#include "quillmere/util/timeutil.hpp"

namespace quillmere {

inline constexpr const char* DEFAULT_EXEMPT_TAG_KEY = "quillmere:exempt";

// Lower case; fixed; independent of the configured exemption key.
const std::set<std::string>& parked_tag_keys();    // backup, quillmere:parked, do-not-delete
const std::set<std::string>& parked_tag_values();  // true, yes, 1, aws, manual, preserve

class ExemptionChecker {
 public:
  // The key is stored as given (exact, case-sensitive match).
  explicit ExemptionChecker(std::string exempt_tag_key = DEFAULT_EXEMPT_TAG_KEY);

  // The exemption tag holds a date-time strictly after scan_time. An
  // unreadable value logs a WARNING and gives false.
  bool is_exempt(const std::map<std::string, std::string>& tags, TimePoint scan_time) const;
  // The exemption tag holds a date-time at or before scan_time. Silent.
  bool is_expired_exemption(const std::map<std::string, std::string>& tags, TimePoint scan_time) const;
  // Some tag has a parking key (lower-cased, not trimmed) and a parking
  // value (lower-cased and stripped of white space).
  bool is_parked(const std::map<std::string, std::string>& tags) const;

  const std::string& exempt_tag_key() const { return exempt_tag_key_; }

 private:
  std::string exempt_tag_key_;
};

}  // namespace quillmere
