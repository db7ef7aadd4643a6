#include "quillmere/util/timeutil.hpp"

#include <date/date.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>

#include "quillmere/util/strings.hpp"
#include "quillmere/util/utf8.hpp"

namespace quillmere {

using namespace std::chrono;

TimePoint utc_now() { return time_point_cast<Micros>(system_clock::now()); }

namespace {

// `value` as exactly `width` decimal digits, into `out`.
char* put_digits(char* out, long value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

}  // namespace

std::string isoformat(TimePoint t) {
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<Micros> tod{t - day};
  const int year = static_cast<int>(ymd.year());
  const long us = static_cast<long>(tod.subseconds().count());
  const long h = static_cast<long>(tod.hours().count());
  const long mi = static_cast<long>(tod.minutes().count());
  const long s = static_cast<long>(tod.seconds().count());
  char buf[128];  // room for any field width the compiler cannot rule out
  if (year < 0 || year > 9999) {
    // Outside four digits printf's widths decide the text; keep them.
    if (us != 0) {
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ld+00:00", year,
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h, mi, s, us);
    } else {
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld+00:00", year,
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h, mi, s);
    }
    return buf;
  }
  // Written digit by digit: this runs for every finding, and snprintf cost
  // more than the rest of the finding's identity fields.
  char* p = put_digits(buf, year, 4);
  *p++ = '-';
  p = put_digits(p, static_cast<long>(static_cast<unsigned>(ymd.month())), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<long>(static_cast<unsigned>(ymd.day())), 2);
  *p++ = 'T';
  p = put_digits(p, h, 2);
  *p++ = ':';
  p = put_digits(p, mi, 2);
  *p++ = ':';
  p = put_digits(p, s, 2);
  if (us != 0) {
    *p++ = '.';
    p = put_digits(p, us, 6);
  }
  std::memcpy(p, "+00:00", 6);
  return std::string(buf, static_cast<size_t>(p + 6 - buf));
}

std::string format_utc(TimePoint t, const std::string& fmt) {
  // floor, not truncation: a time before 1970 keeps its own second.
  const std::time_t tt = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[256];
  const size_t n = std::strftime(buf, sizeof buf, fmt.c_str(), &tm);
  return std::string(buf, n);
}

TimePoint make_utc(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                   unsigned second, long micros) {
  const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || micros < 0 || micros > 999999) {
    throw std::invalid_argument("invalid date or time");
  }
  return time_point_cast<Micros>(date::sys_days{ymd}) + hours{hour} + minutes{minute} + seconds{second} + Micros{micros};
}

namespace {

// One reader for every ISO 8601 text the system takes in. The entry points
// below differ only in which forms they accept: tag values must match the
// strict form exactly, timestamps from AWS replies and our own files are
// read leniently, and data-file dates are plain YYYY-MM-DD.
class IsoReader {
 public:
  explicit IsoReader(std::string_view s) : s_(s) {}

  bool at_end() const { return p_ == s_.size(); }

  bool take(char c) {
    if (at_end() || s_[p_] != c) return false;
    ++p_;
    return true;
  }
  // Takes one of `chars` and says which, or '\0' when none is next.
  char take_one_of(std::string_view chars) {
    if (at_end() || chars.find(s_[p_]) == std::string_view::npos) return '\0';
    return s_[p_++];
  }
  // Exactly n decimal digits.
  bool number(size_t n, int& out) {
    if (p_ + n > s_.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s_[p_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    p_ += n;
    out = v;
    return true;
  }
  // One character of any kind; a UTF-8 sequence counts as one, a broken one as none.
  bool any_character() {
    if (at_end()) return false;
    const Utf8Char c = decode_utf8_char(s_, p_);
    if (!c.valid) return false;
    p_ += c.length;
    return true;
  }

  // YYYY-MM-DD naming a day that exists.
  std::optional<date::year_month_day> calendar_date() {
    int y, mo, d;
    if (!number(4, y) || !take('-') || !number(2, mo) || !take('-') || !number(2, d)) return std::nullopt;
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                   date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
  }

  struct ClockForm {
    bool minutes_required;        // "hh" alone is not a time
    bool fraction_needs_seconds;  // "hh:mm.f" is not a time
    std::string_view fraction_marks;
    bool any_fraction_length;  // otherwise exactly 6 digits, or 3 when `milliseconds`
    bool milliseconds;
  };
  struct ClockTime {
    int hour = 0, minute = 0, second = 0;
    long micros = 0;
  };

  // hh[:mm[:ss]][.fraction] as `form` allows; false leaves the position undefined.
  bool clock(const ClockForm& form, ClockTime& t) {
    t = ClockTime{};
    if (!number(2, t.hour)) return false;
    if (!take(':')) return !form.minutes_required;
    if (!number(2, t.minute)) return false;
    bool seconds = false;
    if (take(':')) {
      if (!number(2, t.second)) return false;
      seconds = true;
    }
    if ((seconds || !form.fraction_needs_seconds) && take_one_of(form.fraction_marks) != '\0') {
      return fraction(form, t.micros);
    }
    return true;
  }

 private:
  bool fraction(const ClockForm& form, long& micros) {
    const size_t start = p_;
    long scale = 100000;
    micros = 0;
    while (!at_end() && std::isdigit(static_cast<unsigned char>(s_[p_]))) {
      micros += (s_[p_] - '0') * scale;  // digits past the sixth are cut
      scale /= 10;
      ++p_;
    }
    const size_t n = p_ - start;
    if (form.any_fraction_length) return n > 0;
    return n == 6 || (n == 3 && form.milliseconds);
  }

  std::string_view s_;
  size_t p_ = 0;
};

constexpr IsoReader::ClockForm kStrictTime{false, true, ".", false, true};
constexpr IsoReader::ClockForm kStrictOffset{true, true, ".", false, false};
constexpr IsoReader::ClockForm kLenientTime{true, false, ".,", true, false};

Micros days_since_epoch(const date::year_month_day& ymd) {
  return duration_cast<Micros>(date::sys_days{ymd}.time_since_epoch());
}

Micros time_of_day(const IsoReader::ClockTime& t) {
  return hours{t.hour} + minutes{t.minute} + seconds{t.second} + Micros{t.micros};
}

// Epoch seconds written as digits with at most one '.'.
bool epoch_form(const std::string& s) {
  return s.find_first_not_of("0123456789.") == std::string::npos && std::count(s.begin(), s.end(), '.') <= 1;
}

std::optional<TimePoint> epoch_seconds(const std::string& s) {
  if (s.find_first_of("0123456789") == std::string::npos) return std::nullopt;
  const double secs = std::strtod(s.c_str(), nullptr);
  // Beyond year 9999 is no timestamp (and would not fit the microsecond count).
  if (!(secs < 253402300800.0)) return std::nullopt;
  return TimePoint{Micros{static_cast<long long>(secs * 1e6 + 0.5)}};
}

}  // namespace

std::optional<LocalDateTime> parse_iso_strict(const std::string& s) {
  IsoReader r(s);
  const auto ymd = r.calendar_date();
  if (!ymd || ymd->year() < date::year{1}) return std::nullopt;
  LocalDateTime out;
  out.wall = days_since_epoch(*ymd);
  if (r.at_end()) return out;
  // One separator character of any kind, then the time.
  IsoReader::ClockTime t;
  if (!r.any_character() || !r.clock(kStrictTime, t)) return std::nullopt;
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  out.wall += time_of_day(t);
  if (r.at_end()) return out;
  const char sign = r.take_one_of("+-");
  IsoReader::ClockTime off;
  if (sign == '\0' || !r.clock(kStrictOffset, off) || !r.at_end()) return std::nullopt;
  if (off.minute > 59 || off.second > 59) return std::nullopt;
  const Micros offset = time_of_day(off);
  if (offset >= hours{24}) return std::nullopt;
  out.utc_offset = sign == '-' ? -offset : offset;
  return out;
}

std::optional<TimePoint> parse_timestamp(const std::string& text) {
  const std::string s = trim(text);
  if (s.empty()) return std::nullopt;
  if (epoch_form(s)) return epoch_seconds(s);
  IsoReader r(s);
  const auto ymd = r.calendar_date();
  if (!ymd) return std::nullopt;
  TimePoint t{days_since_epoch(*ymd)};
  if (r.at_end()) return t;
  IsoReader::ClockTime c;
  if (r.take_one_of("Tt ") == '\0' || !r.clock(kLenientTime, c)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  t += time_of_day(c);
  if (r.at_end()) return t;
  if (r.take_one_of("Zz") != '\0') return r.at_end() ? std::optional<TimePoint>(t) : std::nullopt;
  // +hh, +hhmm or +hh:mm.
  const char sign = r.take_one_of("+-");
  int oh = 0, om = 0;
  if (sign == '\0' || !r.number(2, oh)) return std::nullopt;
  r.take(':');
  if (!r.at_end() && !r.number(2, om)) return std::nullopt;
  if (!r.at_end()) return std::nullopt;
  const Micros offset = hours{oh} + minutes{om};
  t -= sign == '-' ? -offset : offset;
  return t;
}

std::optional<std::chrono::sys_days> parse_iso_date(std::string_view text) {
  IsoReader r(text);
  const auto ymd = r.calendar_date();
  if (!ymd || !r.at_end()) return std::nullopt;
  return std::chrono::sys_days{date::sys_days{*ymd}.time_since_epoch()};
}

long long days_between(TimePoint from, TimePoint to) {
  const auto d = to - from;
  return floor<days>(d).count();
}

}  // namespace quillmere
