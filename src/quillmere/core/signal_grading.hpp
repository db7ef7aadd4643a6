// Guards that say whether a rule's evidence is broad enough to support HIGH
// confidence: enough datapoints for the window (sample density), or a
// resource old enough for the window (resource age). Rules lower HIGH to
// MEDIUM when a guard is not sufficient and record its reason. Pure.
#pragma once

#include <optional>
#include <string>

#include "quillmere/util/timeutil.hpp"

namespace quillmere {

inline constexpr double DEFAULT_MIN_COVERAGE = 0.5;

struct SignalQualityResult {
  const bool is_sufficient;
  const double observed;
  const double expected;
  const double coverage_ratio;  // not capped: more evidence than the window gives > 1.0
  const std::string reason;     // empty when sufficient

  bool operator==(const SignalQualityResult&) const = default;
};

// A window with lookback_days <= 0 or expected_per_day <= 0 is degenerate
// and always sufficient (expected 0.0, coverage 1.0).
SignalQualityResult assess_sample_density(long long datapoint_count, int lookback_days,
                                          int expected_per_day,
                                          double min_coverage = DEFAULT_MIN_COVERAGE);

// No timestamp: sufficient, observed = expected = lookback_days. A timestamp
// at or after the scan time has age 0.
SignalQualityResult assess_resource_age(std::optional<TimePoint> resource_timestamp, TimePoint scan_time,
                                        int lookback_days, double min_fraction = DEFAULT_MIN_COVERAGE);

}  // namespace quillmere
