#include "quillmere/core/signal_grading.hpp"

#include <cmath>
#include <string>

#include "quillmere/util/pyfmt.hpp"

namespace quillmere {
namespace {

// A double written as an integer. Only a non-finite or out-of-range minimum
// reaches the fallback; it is written as its float text instead of
// converting out of range.
std::string integer_text(double v) {
  if (std::isfinite(v) && std::fabs(v) < 9.0e18) return std::to_string(static_cast<long long>(v));
  return py_float_str(v);
}

std::string whole_percent(double ratio) { return fixed(ratio * 100.0, 0) + "%"; }

// int(fraction * 100): truncated toward zero.
std::string min_percent(double fraction) { return integer_text(std::trunc(fraction * 100.0)); }

}  // namespace

SignalQualityResult assess_sample_density(long long datapoint_count, int lookback_days,
                                          int expected_per_day, double min_coverage) {
  const double observed = static_cast<double>(datapoint_count);
  if (lookback_days <= 0 || expected_per_day <= 0) {
    return {.is_sufficient = true, .observed = observed, .expected = 0.0, .coverage_ratio = 1.0, .reason = ""};
  }
  const long long expected = static_cast<long long>(lookback_days) * expected_per_day;
  const double expected_d = static_cast<double>(expected);
  const double ratio = observed / expected_d;
  if (ratio >= min_coverage) {
    return {.is_sufficient = true, .observed = observed, .expected = expected_d, .coverage_ratio = ratio,
            .reason = ""};
  }
  const std::string min_needed = integer_text(std::ceil(expected_d * min_coverage));
  std::string reason = "Only " + std::to_string(datapoint_count) + " CloudWatch datapoint(s) over a " +
                       std::to_string(lookback_days) + "-day window; expected ~" + std::to_string(expected) +
                       " (" + std::to_string(expected_per_day) + "/day \u00d7 " + std::to_string(lookback_days) +
                       "d). Coverage " + whole_percent(ratio) + " is below the " + min_percent(min_coverage) +
                       "% minimum (" + min_needed +
                       " datapoints) required for HIGH confidence \u2014 this likely reflects a "
                       "recently-deployed resource or a metric gap, not genuine under-utilisation.";
  return {.is_sufficient = false, .observed = observed, .expected = expected_d, .coverage_ratio = ratio,
          .reason = std::move(reason)};
}

SignalQualityResult assess_resource_age(std::optional<TimePoint> resource_timestamp, TimePoint scan_time,
                                        int lookback_days, double min_fraction) {
  const double window = static_cast<double>(lookback_days);
  if (!resource_timestamp) {
    return {.is_sufficient = true, .observed = window, .expected = window, .coverage_ratio = 1.0, .reason = ""};
  }
  const auto micros = (scan_time - *resource_timestamp).count();
  double age_seconds = static_cast<double>(micros) / 1e6;
  if (!(age_seconds > 0.0)) age_seconds = 0.0;
  const double age_days = age_seconds / 86400.0;
  const double ratio = lookback_days > 0 ? age_days / window : 1.0;
  if (ratio >= min_fraction) {
    return {.is_sufficient = true, .observed = age_days, .expected = window, .coverage_ratio = ratio,
            .reason = ""};
  }
  const double min_age_days = window * min_fraction;
  std::string reason = "Resource is only " + fixed(age_days, 1) + " day(s) old, but the rule relies on a " +
                       std::to_string(lookback_days) + "-day observation window. Coverage " +
                       whole_percent(ratio) + " is below the " + min_percent(min_fraction) + "% minimum (" +
                       fixed(min_age_days, 1) +
                       " days) required for HIGH confidence \u2014 there is not yet enough history to "
                       "distinguish 'genuinely idle' from 'newly deployed'.";
  return {.is_sufficient = false, .observed = age_days, .expected = window, .coverage_ratio = ratio,
          .reason = std::move(reason)};
}

}  // namespace quillmere
