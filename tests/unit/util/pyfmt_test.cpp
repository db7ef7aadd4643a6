#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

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

// The decimal text route: correctly rounded to n places (ties to even on
// the exact binary value), read back correctly rounded.
double round_through_text(double x, int n) {
  char buf[700];
  const auto end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, n).ptr;
  double back = 0;
  std::from_chars(buf, end, back);
  return back;
}

TEST(PyRound, AgreesWithTheDecimalTextRoute) {
  std::vector<double> xs = {0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -3.5, 0.125, 0.375, 2.675, 1.005, 1e-300, -1e-300,
                            5e-324, 0.045, 1.0 / 3, 2.0 / 3, 123456.789, 99999999999999.5, 999999999999999.5,
                            4503599627370495.5, 9007199254740993.0, 1e15, 1e22, 1e23, 0.05, -0.05, 7.45,
                            -0.0049, 0.0005, 0.00015, 1.25e-5, 63.75, 12.345678912345};
  // Exact ties and their neighbours at every scale the rounding works at.
  for (int n = 0; n <= 22; ++n) {
    for (double k : {1.0, 3.0, 12345.0, 987654321.0}) {
      const double tie = (k + 0.5) / std::pow(10.0, n);
      xs.insert(xs.end(), {tie, -tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e300)});
    }
  }
  // Binary fractions: (2m + 1) / 2^j times 10^(j - 1) is an exact tie.
  for (int j = 1; j <= 24; ++j) {
    for (double m : {0.0, 1.0, 2.0, 7.0, 1000.0}) {
      const double x = std::ldexp(2 * m + 1, -j);
      xs.insert(xs.end(), {x, -x});
    }
  }
  std::mt19937_64 gen(20260101);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-12, 16);
  for (int i = 0; i < 20000; ++i) {
    const double x = mantissa(gen) * std::pow(10.0, exponent(gen));
    xs.push_back(i % 2 ? x : -x);
  }
  for (const double x : xs) {
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 10, 15, 22, 23, 40}) {
      const double got = py_round(x, n);
      const double want = round_through_text(x, n);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
          << std::hexfloat << x << " to " << n << ": " << got << " != " << want;
    }
  }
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
      // Each written form at its edges: exponents of one and three digits,
      // signs, trailing zeros of whole numbers, subnormals and the extremes.
      {-1e-05, "-1e-05"}, {1.2345e-07, "1.2345e-07"}, {-1.5e16, "-1.5e+16"}, {1e22, "1e+22"},
      {1e100, "1e+100"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
      {1.5e-323, "1.5e-323"}, {1e-310, "1e-310"}, {100.0, "100.0"}, {9999999999999998.0, "9999999999999998.0"},
      {1234.5, "1234.5"}, {0.30000000000000004, "0.30000000000000004"}, {-0.0, "-0.0"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_float_str(c.x), c.want) << c.want;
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
