#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "quillmere/util/pyfmt.hpp"

using namespace quillmere;

TEST(PyRound, MatchesPythonOnBinaryValues) {
  struct Case {
    double x;
    int n;
    double want;
  } cases[] = {
      {0.125, 2, 0.12},    // exact tie: to even
      {0.375, 2, 0.38},    // exact tie: to even
      {2.675, 2, 2.67},    // 2.675 is stored below the tie
      {2.00005, 4, 2.0},   // stored below the tie
      {1.5, 0, 2.0},       {2.5, 0, 2.0},  {-2.5, 0, -2.0},
      {1234.56789, 2, 1234.57},
      {-0.0049, 2, -0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_round(c.x, c.n), c.want) << c.x << " to " << c.n;
  }
  EXPECT_TRUE(std::isnan(py_round(std::nan(""), 2)));
}

TEST(PyFloatStr, ReadsLikePythonRepr) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},       {12.0, "12.0"},     {1e-05, "1e-05"}, {0.0001, "0.0001"},
      {1.5e16, "1.5e+16"}, {1e16, "1e+16"},    {123456789012345.0, "123456789012345.0"},
      {-3.25, "-3.25"},   {0.0, "0.0"},       {2.675, "2.675"},  {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float_str(c.x), c.want);
}

TEST(Money, GroupsThousands) {
  EXPECT_EQ(money(1234.56), "$1,234.56");
  EXPECT_EQ(money(0), "$0.00");
  EXPECT_EQ(money(999.995), "$1,000.00");
  EXPECT_EQ(money(1234567.0, 0), "$1,234,567");
  EXPECT_EQ(money(-5), "$-5.00");
  EXPECT_EQ(commafy(100.0, 0), "100");
}

TEST(FloorDivision, RoundsTowardMinusInfinity) {
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_mod(-7, 2), 1);
  EXPECT_EQ(floor_div(7, 2), 3);
  EXPECT_EQ(floor_mod(7, -2), -1);
}

TEST(FloorDivision, ZeroDivisorAndOverflowThrowInsteadOfCrashing) {
  EXPECT_THROW(floor_div(1, 0), std::domain_error);
  EXPECT_THROW(floor_mod(1, 0), std::domain_error);
  EXPECT_THROW(floor_div(std::numeric_limits<long long>::min(), -1), std::overflow_error);
  EXPECT_EQ(floor_mod(std::numeric_limits<long long>::min(), -1), 0);
  EXPECT_EQ(floor_div(std::numeric_limits<long long>::min(), 1), std::numeric_limits<long long>::min());
  EXPECT_EQ(floor_mod(-7, -2), -1);
}
