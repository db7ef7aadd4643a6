#include <gtest/gtest.h>

#include "quillmere/pricing/decay.hpp"

using namespace quillmere;
using namespace std::chrono;

namespace {
const TimePoint kScan = make_utc(2024, 5, 15, 12, 0, 0);
}

TEST(CumulativeWaste, GrowsLinearlyFromTheIdleStart) {
  struct Case {
    const char* name;
    double monthly;
    Micros idle_for;
    double want;
  } cases[] = {
      {"exactly one month", 7.5, duration_cast<Micros>(seconds(2630016)), 7.5},
      {"90 days", 8.0, duration_cast<Micros>(days(90)), 23.65},
      {"365 days", 10.0, duration_cast<Micros>(days(365)), 119.91},
      {"one second", 100.0, duration_cast<Micros>(seconds(1)), 0.0},
      {"no time at all", 100.0, Micros(0), 0.0},
      {"idle start after the scan", 100.0, -duration_cast<Micros>(days(1)), 0.0},
  };
  CostDecayCurveCalculator calc;
  for (const auto& c : cases) {
    const auto got = calc.calculate_cumulative_waste(c.monthly, kScan - c.idle_for, kScan);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CumulativeWaste, UnknownIdleStartGivesNoAmount) {
  EXPECT_EQ(CostDecayCurveCalculator().calculate_cumulative_waste(50.0, std::nullopt, kScan), std::nullopt);
}

TEST(CumulativeWaste, MonthsSinceIsUnroundedAndSigned) {
  CostDecayCurveCalculator calc;
  EXPECT_NEAR(calc.calculate_months_since(kScan - days(14) - hours(12), kScan), 0.476347, 1e-6);
  EXPECT_DOUBLE_EQ(calc.calculate_months_since(kScan + days(1), kScan), -1.0 / 30.44);
  EXPECT_DOUBLE_EQ(calc.calculate_months_since(kScan - days(90), kScan), 90.0 / 30.44);
}

TEST(CumulativeWaste, SameMomentInAnotherOffsetIsNoTime) {
  const auto shifted = parse_timestamp("2024-05-15T14:00:00+02:00");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(CostDecayCurveCalculator().calculate_cumulative_waste(30.0, *shifted, kScan), 0.0);
}
