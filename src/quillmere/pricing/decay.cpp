#include "quillmere/pricing/decay.hpp"

#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

double CostDecayCurveCalculator::calculate_months_since(TimePoint idle_since, TimePoint scan_time) const {
  // Whole microseconds first, then seconds, days and months in that order, so
  // the result matches a timedelta's total_seconds() arithmetic.
  const auto micros = (scan_time - idle_since).count();
  const double seconds = static_cast<double>(micros) / 1e6;
  return seconds / 86400.0 / DAYS_PER_MONTH;
}

std::optional<double> CostDecayCurveCalculator::calculate_cumulative_waste(double monthly_waste_usd,
                                                                         std::optional<TimePoint> idle_since,
                                                                         TimePoint scan_time) const {
  if (!idle_since) return std::nullopt;
  const double months = calculate_months_since(*idle_since, scan_time);
  if (months <= 0) return 0.0;
  return py_round(monthly_waste_usd * months, 2);
}

}  // namespace quillmere
