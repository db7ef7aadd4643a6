#include <gtest/gtest.h>

#include <optional>

#include "quillmere/util/timeutil.hpp"

using namespace quillmere;
using namespace std::chrono;

TEST(IsoFormat, WritesPythonIsoformat) {
  EXPECT_EQ(isoformat(make_utc(2026, 12, 19, 2, 12, 12)), "2026-12-19T02:12:12+00:00");
  EXPECT_EQ(isoformat(make_utc(2026, 1, 2, 3, 4, 5, 120)), "2026-01-02T03:04:05.000120+00:00");
  EXPECT_EQ(format_utc(make_utc(2026, 1, 2, 3, 4, 5), "%Y%m%dT%H%M%SZ"), "20260102T030405Z");
}

TEST(IsoFormat, FieldWidthsAtTheEdgesOfTheYearRange) {
  struct Case {
    TimePoint t;
    const char* want;
  } cases[] = {
      {make_utc(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00+00:00"},
      {make_utc(999, 2, 3, 4, 5, 6, 1), "0999-02-03T04:05:06.000001+00:00"},
      {make_utc(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999+00:00"},
      {make_utc(10000, 1, 1, 0, 0, 0, 10), "10000-01-01T00:00:00.000010+00:00"},
      {make_utc(-1, 12, 31, 23, 0, 0), "-001-12-31T23:00:00+00:00"},
      {make_utc(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(isoformat(c.t), c.want);
}

TEST(ParseTimestamp, ReadsAwsForms) {
  const auto want = make_utc(2026, 1, 2, 3, 4, 5);
  for (const char* s : {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00", "2026-01-02T05:04:05+02:00",
                        "2026-01-02T03:04:05.000Z", "2026-01-02 03:04:05"}) {
    auto t = parse_timestamp(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(*t, want) << s;
  }
  EXPECT_EQ(*parse_timestamp("1767323045"), want);
  EXPECT_FALSE(parse_timestamp("yesterday"));
  EXPECT_FALSE(parse_timestamp("2026-02-30"));
}

TEST(ParseIsoStrict, AcceptsOnlyTheStrictForms) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2026-06-01", true},
      {"2026-06-01T08", true},
      {"2026-06-01 08:00", true},
      {"2026-06-01T08:00:00.123", true},
      {"2026-06-01T08:00:00.123456", true},
      {"2026-06-01T00:00:00+02:00", true},
      {"2026-06-01T00:00:00-05:30:15", true},
      {"2026-06-01T00:00:00Z", false},
      {"2026-06-01T00:00:00+0200", false},
      {"20260601", false},
      {"2026-W22", false},
      {" 2026-06-01", false},
      {"2026-06-01 ", false},
      {"2026-06-01T", false},
      {"2026-06-01T00:00:00+24:00", false},
      {"2026-02-30", false},
      {"31/12/2026", false},
      {"never", false},
      {"2026-06-01T00:00:00.12", false},
      {"0000-01-01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_strict(c.text).has_value(), c.ok) << c.text;
  auto v = parse_iso_strict("2026-06-01T00:00:00+02:00");
  ASSERT_TRUE(v->utc_offset);
  EXPECT_EQ(*v->utc_offset, hours{2});
  EXPECT_EQ(TimePoint{v->wall}, make_utc(2026, 6, 1));
}

TEST(ParseIsoStrict, SeparatorIsOneCharacterEvenWhenNotAscii) {
  // Any single character separates date and time, a multi-byte one too.
  for (const char* text : {"2026-06-01x08:00", "2026-06-01\xc2\xa0" "08:00", "2026-06-01\xe2\x80\x83" "08:00",
                           "2026-06-01\xf0\x9f\x98\x80" "08:00"}) {
    const auto v = parse_iso_strict(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(TimePoint{v->wall}, make_utc(2026, 6, 1, 8)) << text;
  }
  // A broken sequence is no character.
  for (const char* text : {"2026-06-01\xff" "08:00", "2026-06-01\xc2" "08:00", "2026-06-01\xe2\x80"}) {
    EXPECT_FALSE(parse_iso_strict(text)) << text;
  }
}

TEST(ParseTimestamp, EpochDigitsOutOfRangeOrWithoutDigitsAreUnreadable) {
  EXPECT_FALSE(parse_timestamp("."));
  EXPECT_FALSE(parse_timestamp("99999999999999999999999999"));
  EXPECT_FALSE(parse_timestamp(std::string(400, '9')));
  EXPECT_EQ(*parse_timestamp("1767323045.5"), make_utc(2026, 1, 2, 3, 4, 5, 500000));
}

TEST(FormatUtc, TimesBefore1970KeepTheirSecond) {
  EXPECT_EQ(format_utc(make_utc(1969, 12, 31, 23, 59, 59, 500000), "%Y-%m-%dT%H:%M:%S"), "1969-12-31T23:59:59");
  EXPECT_EQ(isoformat(make_utc(1969, 12, 31, 23, 59, 59, 500000)), "1969-12-31T23:59:59.500000+00:00");
}

TEST(ParseTimestamp, LenientForms) {
  struct Case {
    const char* text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"  2026-01-02T03:04:05Z\n", make_utc(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02t03:04:05z", make_utc(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02T03:04", make_utc(2026, 1, 2, 3, 4)},
      {"2026-01-02T03:04:05,25", make_utc(2026, 1, 2, 3, 4, 5, 250000)},
      {"2026-01-02T03:04:05.1234567891Z", make_utc(2026, 1, 2, 3, 4, 5, 123456)},
      {"2026-01-02T05:04:05+0200", make_utc(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02T05:04:05+02", make_utc(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02T00:04:05-03:00", make_utc(2026, 1, 2, 3, 4, 5)},
      {"2026-01-02", make_utc(2026, 1, 2)},
      {"2026-01-02T03", std::nullopt},
      {"2026-01-02T03:04:05.", std::nullopt},
      {"2026-01-02T24:00:00", std::nullopt},
      {"2026-01-02T03:04:05Zx", std::nullopt},
      {"2026-01-02T03:04:05+2", std::nullopt},
      {"2026-01-02X03:04:05", std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.want) << c.text;
}

TEST(ParseIsoDate, OnlyAPlainCalendarDate) {
  EXPECT_EQ(parse_iso_date("2026-02-28"), sys_days{year{2026} / 2 / 28});
  EXPECT_EQ(parse_iso_date("2024-02-29"), sys_days{year{2024} / 2 / 29});
  for (const char* text : {"2026-02-29", "2026-13-01", "2026-1-01", "+026-01-01", " 2026-01-01", "2026-01-01 ",
                           "2026-01-01T00:00", "20260101", ""}) {
    EXPECT_FALSE(parse_iso_date(text)) << text;
  }
}
