#include "quillmere/util/timeutil.hpp"

#include <date/date.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace quillmere {

using namespace std::chrono;

TimePoint utc_now() { return time_point_cast<Micros>(system_clock::now()); }

std::string isoformat(TimePoint t) {
  const auto day = date::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<Micros> tod{t - day};
  char buf[64];
  const long us = static_cast<long>(tod.subseconds().count());
  if (us != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ld+00:00",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long>(tod.hours().count()),
                  static_cast<long>(tod.minutes().count()), static_cast<long>(tod.seconds().count()), us);
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld+00:00",
                  static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), static_cast<long>(tod.hours().count()),
                  static_cast<long>(tod.minutes().count()), static_cast<long>(tod.seconds().count()));
  }
  return buf;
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

bool digits_at(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Parses hh[:mm[:ss[.fff|.ffffff]]] at pos; returns the consumed length, 0 on failure.
size_t parse_clock(const std::string& s, size_t pos, bool allow_ms, int& h, int& m, int& sec, long& us) {
  h = m = sec = 0;
  us = 0;
  if (!digits_at(s, pos, 2, h)) return 0;
  size_t p = pos + 2;
  if (p < s.size() && s[p] == ':') {
    if (!digits_at(s, p + 1, 2, m)) return 0;
    p += 3;
    if (p < s.size() && s[p] == ':') {
      if (!digits_at(s, p + 1, 2, sec)) return 0;
      p += 3;
      if (p < s.size() && s[p] == '.') {
        size_t q = p + 1;
        while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
        const size_t nd = q - p - 1;
        int f = 0;
        if (nd == 6) {
          digits_at(s, p + 1, 6, f);
          us = f;
        } else if (nd == 3 && allow_ms) {
          digits_at(s, p + 1, 3, f);
          us = static_cast<long>(f) * 1000;
        } else {
          return 0;
        }
        p = q;
      }
    }
  }
  return p - pos;
}

// Bytes of the UTF-8 character starting at pos; 0 when none starts there.
size_t utf8_sequence_length(const std::string& s, size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  size_t len = 0;
  if (lead < 0x80) {
    len = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[pos + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

std::optional<LocalDateTime> parse_iso_strict(const std::string& s) {
  int y, mo, d;
  if (s.size() < 10 || !digits_at(s, 0, 4, y) || s[4] != '-' || !digits_at(s, 5, 2, mo) || s[7] != '-' ||
      !digits_at(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (y < 1) return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  LocalDateTime out;
  out.wall = duration_cast<Micros>(date::sys_days{ymd}.time_since_epoch());
  if (s.size() == 10) return out;
  // One separator character of any kind (a UTF-8 sequence counts as one),
  // then the time.
  const size_t start = 10 + utf8_sequence_length(s, 10);
  if (start == 10) return std::nullopt;
  int h, m, sec;
  long us;
  const size_t n = parse_clock(s, start, true, h, m, sec, us);
  if (n == 0 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  out.wall += hours{h} + minutes{m} + seconds{sec} + Micros{us};
  size_t p = start + n;
  if (p == s.size()) return out;
  if (s[p] != '+' && s[p] != '-') return std::nullopt;
  const bool neg = s[p] == '-';
  int oh, om, os;
  long ous;
  // The offset needs at least hh:mm; a 3-digit fraction is not accepted there.
  const size_t on = parse_clock(s, p + 1, false, oh, om, os, ous);
  if (on < 5 || p + 1 + on != s.size() || om > 59 || os > 59) return std::nullopt;
  const Micros off = hours{oh} + minutes{om} + seconds{os} + Micros{ous};
  if (off >= hours{24}) return std::nullopt;
  out.utc_offset = neg ? -off : off;
  return out;
}

std::optional<TimePoint> parse_timestamp(const std::string& text) {
  std::string s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  if (s.empty()) return std::nullopt;
  bool all_digits = true;
  bool seen_dot = false;
  bool seen_digit = false;
  for (char c : s) {
    if (c == '.' && !seen_dot) {
      seen_dot = true;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      seen_digit = true;
    } else {
      all_digits = false;
      break;
    }
  }
  if (all_digits) {
    if (!seen_digit) return std::nullopt;
    const double secs = std::strtod(s.c_str(), nullptr);
    // Beyond year 9999 is no timestamp (and would not fit the microsecond count).
    if (!(secs < 253402300800.0)) return std::nullopt;
    return TimePoint{Micros{static_cast<long long>(secs * 1e6 + 0.5)}};
  }
  int y, mo, d;
  if (s.size() < 10 || !digits_at(s, 0, 4, y) || s[4] != '-' || !digits_at(s, 5, 2, mo) || s[7] != '-' ||
      !digits_at(s, 8, 2, d)) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  TimePoint t{duration_cast<Micros>(date::sys_days{ymd}.time_since_epoch())};
  if (s.size() == 10) return t;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  int h = 0, m = 0, sec = 0;
  if (!digits_at(s, 11, 2, h) || s.size() < 16 || s[13] != ':' || !digits_at(s, 14, 2, m)) return std::nullopt;
  size_t p = 16;
  if (p < s.size() && s[p] == ':') {
    if (!digits_at(s, p + 1, 2, sec)) return std::nullopt;
    p += 3;
  }
  long us = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    size_t q = p + 1;
    long scale = 100000;
    while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) {
      if (scale > 0) {
        us += (s[q] - '0') * scale;
        scale /= 10;
      }
      ++q;
    }
    if (q == p + 1) return std::nullopt;
    p = q;
  }
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  t += hours{h} + minutes{m} + seconds{sec} + Micros{us};
  if (p == s.size() || ((s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size())) return t;
  if (s[p] != '+' && s[p] != '-') return std::nullopt;
  const bool neg = s[p] == '-';
  int oh = 0, om = 0;
  if (!digits_at(s, p + 1, 2, oh)) return std::nullopt;
  size_t q = p + 3;
  if (q < s.size() && s[q] == ':') ++q;
  if (q < s.size()) {
    if (!digits_at(s, q, 2, om)) return std::nullopt;
    q += 2;
  }
  if (q != s.size()) return std::nullopt;
  const auto off = hours{oh} + minutes{om};
  t -= neg ? -duration_cast<Micros>(off) : duration_cast<Micros>(off);
  return t;
}

long long days_between(TimePoint from, TimePoint to) {
  const auto d = to - from;
  return floor<days>(d).count();
}

}  // namespace quillmere
