// Waste accumulated since a resource went idle or was orphaned. The amount
// grows linearly with time (monthly waste x months idle), without a cap; a
// month is 30.44 days of 86400 seconds.
#pragma once

#include <optional>

#include "quillmere/util/timeutil.hpp"

namespace quillmere {

class CostDecayCurveCalculator {
 public:
  static constexpr double DAYS_PER_MONTH = 30.44;

  // Absent when the idle start is unknown; 0.0 when it lies at or after the
  // scan time; otherwise monthly_waste_usd x months, rounded to 2 places.
  std::optional<double> calculate_cumulative_waste(double monthly_waste_usd, std::optional<TimePoint> idle_since,
                                                   TimePoint scan_time) const;

  // Months from idle_since to scan_time, unrounded; negative when idle_since
  // is later.
  double calculate_months_since(TimePoint idle_since, TimePoint scan_time) const;
};

}  // namespace quillmere
