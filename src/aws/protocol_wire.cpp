/*
 * Converts timestamps, base64, percent-encoding, number texts and UUIDs between C++ values and
 * their wire text. Timestamp text is trimmed and tried as ISO 8601, then HTTP date, then epoch;
 * the two calendar readers end in make(), which checks the fields and counts seconds since 1970,
 * while the calendar formatters go back through civil(). A timestamp keeps its microseconds
 * counted forward from the second, even before 1970. Floating-point JSON values pass through
 * py_float_repr, so timestamp and number parameters see the same shortest decimal digits. The only
 * state kept between calls is the per-thread generator in uuid4().
 */
#include "aws/protocol_wire.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace aws::wire {

namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly n digits at pos.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  // pos and out change only after all n digits are read, so a failed call leaves both untouched.
  pos += n;
  out = v;
  return true;
}

std::optional<std::int64_t> days_of(int y, int m, int d) {
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // ok() turns away days the month lacks, such as 30 February, as well as month 0 or 13.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd}.time_since_epoch().count();
}

std::optional<Timestamp> make(int y, int mo, int d, int h, int mi, int s, std::int32_t micros, int offset_seconds) {
  // Only upper bounds are tested because the callers read these fields from bare digits, so none
  // can be negative. Hour 24 passes and carries over: 24:00:00 becomes the next day's midnight.
  if (h > 24 || mi > 59 || s > 60) return std::nullopt;
  auto days = days_of(y, mo, d);
  if (!days) return std::nullopt;
  // A leap second reads as the next second's start, as the SDKs do.
  Timestamp t;
  // Local time ahead of UTC has a positive offset, hence the subtraction: 10:00+02:00 gives
  // 08:00Z. The 64-bit day count keeps the product from overflowing int.
  t.seconds = *days * 86400 + h * 3600 + mi * 60 + s - offset_seconds;
  t.micros = micros;
  return t;
}

// Plain decimals are summed digit by digit in integers, so no precision is lost to a double; text
// that doesn't fit that shape gets a second chance through strtod.
std::optional<Timestamp> parse_epoch(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  std::int64_t whole = 0;
  std::size_t digits = 0;
  for (; i < s.size() && is_digit(s[i]); ++i, ++digits) {
    // The limit leaves room for any next digit: whole * 10 + 9 still fits, and so does its
    // negation later.
    if (whole > (INT64_MAX - 9) / 10) return std::nullopt;
    whole = whole * 10 + (s[i] - '0');
  }
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int scale = 100000;
    for (; i < s.size() && is_digit(s[i]); ++i, ++digits) {
      micros += (s[i] - '0') * scale;
      // After six digits scale reaches 0, so further digits are accepted but add nothing: .1234567
      // is cut to 123456, not rounded.
      scale /= 10;
    }
  }
  // digits counts both sides of the point, so "5." and ".5" are plain decimals, while a lone sign
  // or point is not.
  if (digits == 0 || i != s.size()) {
    // Scientific notation ("1.4e9") still names an epoch time.
    char* end = nullptr;
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string copy(s);
    const double v = std::strtod(copy.c_str(), &end);
    // The whole text must be consumed. strtod also reads "inf" and "nan", so those are refused
    // here, and the magnitude limit keeps the cast to int64 in range.
    if (end == copy.c_str() || *end != '\0' || !std::isfinite(v) || std::fabs(v) > 1e12) return std::nullopt;
    // Rounding down keeps the fraction non-negative below zero too: -1.5e0 gives seconds -2 and
    // micros 500000.
    const double fl = std::floor(v);
    Timestamp t;
    t.seconds = static_cast<std::int64_t>(fl);
    t.micros = static_cast<std::int32_t>(std::llround((v - fl) * 1e6));
    // Rounding can fill up a whole second: a fraction of .9999996 becomes 1000000, which must
    // carry to keep micros below one million.
    if (t.micros >= 1000000) {
      t.seconds += 1;
      t.micros -= 1000000;
    }
    return t;
  }
  Timestamp t;
  t.seconds = neg ? -whole : whole;
  t.micros = static_cast<std::int32_t>(micros);
  // Borrows a second so that micros stays positive: -1.25 is read as 1 and 250000, and becomes -2
  // and 750000.
  if (neg && t.micros > 0) {
    t.seconds -= 1;
    t.micros = 1000000 - t.micros;
  }
  return t;
}

std::optional<Timestamp> parse_iso(std::string_view s) {
  std::size_t p = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!read_digits(s, p, 4, y)) return std::nullopt;
  // The character after the year picks the form for the rest of the date. If the text ends there,
  // p moves past the end and the month read fails on its bounds check.
  const bool basic = p < s.size() && s[p] != '-';  // 20150830T123600Z
  if (!basic) ++p;
  if (!read_digits(s, p, 2, mo)) return std::nullopt;
  if (!basic) {
    if (p >= s.size() || s[p] != '-') return std::nullopt;
    ++p;
  }
  if (!read_digits(s, p, 2, d)) return std::nullopt;
  std::int32_t micros = 0;
  int offset = 0;
  // A date alone is valid and means midnight UTC.
  if (p < s.size()) {
    // Ten-digit epoch text such as "1422172800" has a digit here, if not refused earlier, and so
    // is left for parse_epoch.
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
    ++p;
    if (!read_digits(s, p, 2, h)) return std::nullopt;
    // The colon is skipped only in the extended form; in the basic form it makes the minute read
    // fail.
    if (!basic && p < s.size() && s[p] == ':') ++p;
    if (!read_digits(s, p, 2, mi)) return std::nullopt;
    // Seconds may be missing, as in "2015-01-25T08:00Z".
    if (p < s.size() && (is_digit(s[p]) || s[p] == ':')) {
      if (s[p] == ':') ++p;
      if (!read_digits(s, p, 2, sec)) return std::nullopt;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        ++p;
        int scale = 100000;
        std::size_t n = 0;
        for (; p < s.size() && is_digit(s[p]); ++p, ++n) {
          micros += (s[p] - '0') * scale;
          scale /= 10;
        }
        if (n == 0) return std::nullopt;
      }
    }
    // With no zone the offset stays 0, so the time is taken as UTC. Any other trailing character
    // leaves p short of the end and is refused below.
    if (p < s.size()) {
      if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        const int sign = s[p] == '-' ? -1 : 1;
        ++p;
        int oh = 0, om = 0;
        if (!read_digits(s, p, 2, oh)) return std::nullopt;
        if (p < s.size() && s[p] == ':') ++p;
        // The offset's minutes may be left out: "+05" is 18000 seconds, "+05:30" is 19800.
        if (p < s.size()) {
          if (!read_digits(s, p, 2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset = sign * (oh * 3600 + om * 60);
      }
    }
    if (p != s.size()) return std::nullopt;
  }
  return make(y, mo, d, h, mi, sec, micros, offset);
}

const std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const std::array<const char*, 7> kWeekdays = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday

// "Tue, 29 Apr 2014 18:30:38 GMT" (the weekday is optional and not checked).
std::optional<Timestamp> parse_http_date(std::string_view s) {
  std::size_t p = 0;
  // Index 9 is where the comma of "Wednesday," falls, the longest weekday name; a later comma is
  // not taken as the end of a weekday.
  if (auto comma = s.find(','); comma != std::string_view::npos && comma <= 9) p = comma + 1;
  auto skip_spaces = [&] {
    while (p < s.size() && s[p] == ' ') ++p;
  };
  skip_spaces();
  int d = 0;
  std::size_t start = p;
  while (p < s.size() && is_digit(s[p]) && p - start < 2) d = d * 10 + (s[p++] - '0');
  // The day has one or two digits. A third one means this is another form, which also sends long
  // epoch numbers on to parse_epoch.
  if (p == start || (p < s.size() && is_digit(s[p]))) return std::nullopt;
  skip_spaces();
  if (p + 3 > s.size()) return std::nullopt;
  int mo = 0;
  for (int i = 0; i < 12; ++i)
    if (s.substr(p, 3) == kMonths[static_cast<std::size_t>(i)]) mo = i + 1;
  // Month names match with exact case only, and 0 marks that none did.
  if (mo == 0) return std::nullopt;
  p += 3;
  skip_spaces();
  int y, h, mi, sec;
  if (!read_digits(s, p, 4, y)) return std::nullopt;
  skip_spaces();
  // The bounds test must come before s[p++], which both checks the colon and steps over it.
  if (!read_digits(s, p, 2, h) || p >= s.size() || s[p++] != ':') return std::nullopt;
  if (!read_digits(s, p, 2, mi) || p >= s.size() || s[p++] != ':') return std::nullopt;
  if (!read_digits(s, p, 2, sec)) return std::nullopt;
  std::int32_t micros = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int scale = 100000;
    while (p < s.size() && is_digit(s[p])) {
      micros += (s[p++] - '0') * scale;
      scale /= 10;
    }
  }
  skip_spaces();
  // p never passes the end, so substr cannot throw; at the end it yields an empty zone, read as
  // UTC. Only zero-offset zones are accepted, which is why make() gets 0.
  const std::string_view zone = s.substr(p);
  if (!(zone.empty() || zone == "GMT" || zone == "UTC" || zone == "Z" || zone == "+0000" || zone == "-0000"))
    return std::nullopt;
  return make(y, mo, d, h, mi, sec, micros, 0);
}

// A UTC instant split into calendar fields; weekday is an index into kWeekdays, where 0 is
// Thursday.
struct Civil {
  int y, mo, d, h, mi, s;
  unsigned weekday;
};

Civil civil(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 gives remainder
  // 86399 on day -1, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  Civil c;
  c.y = static_cast<int>(ymd.year());
  c.mo = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.d = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.h = static_cast<int>(rem / 3600);
  c.mi = static_cast<int>((rem % 3600) / 60);
  c.s = static_cast<int>(rem % 60);
  // The extra + 7 keeps the index in 0..6 for negative days: day -1 gives 6, Wednesday.
  c.weekday = static_cast<unsigned>(((days % 7) + 7) % 7);
  return c;
}

}  // namespace

std::string_view trimmed(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  // The result points into the caller's characters and must not outlive them. Blank text gives an
  // empty view, since the second loop stops at b.
  return s.substr(b, e - b);
}

namespace {

// Writes v as exactly n decimal digits (0 <= v < 10^n).
char* put_digits(char* out, int v, int n) {
  // Filling from the right gives leading zeros: 5 in two digits becomes "05".
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + n;
}

// Python's repr() of a float: the shortest digits that read back exactly,
// fixed notation for exponents -4..15, scientific otherwise.
std::string py_float_repr(double v) {
  char buf[64];
  int precision = 1;
  // Seventeen significant digits identify any finite double, so the loop finds a match by then;
  // 4.1 stops at two digits. v must be finite, as the text of NaN or infinity has no exponent to
  // split off, and both callers check this first.
  for (; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string text(buf);
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const auto epos = text.find('e');
  std::string digits = text.substr(0, epos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::atoi(text.c_str() + epos + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // The point falls after exponent + 1 digits, padded with zeros if there are fewer: 1500 has
      // digits "15" and exponent 3, giving "1500" and then ".0".
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      std::string int_part = digits.substr(0, std::min(int_len, digits.size()));
      int_part.append(int_len > digits.size() ? int_len - digits.size() : 0, '0');
      std::string frac = digits.size() > int_len ? digits.substr(int_len) : "0";
      out = int_part + "." + frac;
    } else {
      // 0.00015 has exponent -4, so three zeros go before the digits "15".
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  }
  return sign + out;
}

}  // namespace

// The order settles ambiguous text: "20150830" is read as a basic ISO date before parse_epoch
// could take it as a count of seconds.
std::optional<Timestamp> parse_timestamp(std::string_view raw) {
  const std::string_view s = trimmed(raw);
  if (s.empty()) return std::nullopt;
  if (auto t = parse_iso(s)) return t;
  if (auto t = parse_http_date(s)) return t;
  if (auto t = parse_epoch(s)) return t;
  return std::nullopt;
}

std::optional<Timestamp> timestamp_param(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    Timestamp t;
    t.seconds = value.get<std::int64_t>();
    return t;
  }
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    // Going through the shortest text keeps the decimal fraction the caller wrote: 1422172800.1
    // gives exactly 100000 microseconds.
    return parse_epoch(py_float_repr(v));
  }
  if (value.is_string()) return parse_timestamp(value.get<std::string>());
  return std::nullopt;
}

std::string format_reply_timestamp(Timestamp t) {
  const Civil c = civil(t.seconds);
  // put_digits needs values that fit their width, so years outside 0..9999 take the snprintf path
  // below.
  if (c.y >= 0 && c.y <= 9999 && t.micros >= 0 && t.micros <= 999999) {
    // Every reply timestamp comes here; snprintf was a visible part of
    // reading a large reply.
    char buf[32];
    char* p = put_digits(buf, c.y, 4);
    *p++ = '-';
    p = put_digits(p, c.mo, 2);
    *p++ = '-';
    p = put_digits(p, c.d, 2);
    *p++ = 'T';
    p = put_digits(p, c.h, 2);
    *p++ = ':';
    p = put_digits(p, c.mi, 2);
    *p++ = ':';
    p = put_digits(p, c.s, 2);
    if (t.micros != 0) {
      *p++ = '.';
      p = put_digits(p, static_cast<int>(t.micros), 6);
    }
    for (char ch : {'+', '0', '0', ':', '0', '0'}) *p++ = ch;
    // The longest text is 19 characters of date and time, 7 of fraction and 6 of offset, exactly
    // the 32 in buf. There is no room for a terminator, so the length is passed; a longer form
    // needs a larger buffer.
    return std::string(buf, static_cast<std::size_t>(p - buf));
  }
  char buf[64];
  if (t.micros != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06d+00:00", c.y, c.mo, c.d, c.h, c.mi, c.s,
                  static_cast<int>(t.micros));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", c.y, c.mo, c.d, c.h, c.mi, c.s);
  }
  return buf;
}

std::string format_iso8601(Timestamp t) {
  const Civil c = civil(t.seconds);
  char buf[64];
  if (t.micros != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", c.y, c.mo, c.d, c.h, c.mi, c.s,
                  static_cast<int>(t.micros));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.y, c.mo, c.d, c.h, c.mi, c.s);
  }
  return buf;
}

std::string format_epoch(Timestamp t) {
  std::string out = std::to_string(t.seconds);
  if (t.micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06d", static_cast<int>(t.micros));
    // A non-zero micros leaves some non-zero digit, so stripping zeros stops before the point:
    // ".500000" becomes ".5".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

std::string format_http_date(Timestamp t) {
  const Civil c = civil(t.seconds);
  char buf[64];
  // This form has no fraction, so microseconds are dropped.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[c.weekday], c.d,
                kMonths[static_cast<std::size_t>(c.mo - 1)], c.y, c.h, c.mi, c.s);
  return buf;
}

std::string format_timestamp(Timestamp t, const std::string& format, const std::string& fallback) {
  const std::string& f = format.empty() ? fallback : format;
  if (f == "unixTimestamp") return format_epoch(t);
  if (f == "rfc822") return format_http_date(t);
  // Any other name, or an empty format with an empty fallback, ends up as ISO 8601.
  return format_iso8601(t);
}

std::string base64_encode(std::string_view bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to i instead of subtracting from size() avoids unsigned wraparound on empty or very
  // short input.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to unsigned char stop bytes from 0x80 up from being sign-extended over their
    // neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two symbols, the second padded with zero bits: "M" becomes "TQ==". Two
  // bytes left give three: "Ma" becomes "TWE=".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    // The URL-safe symbols '-' and '_' are accepted alongside the standard ones.
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  std::size_t padding = 0, symbols = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after padding
    const int v = value(c);
    if (v < 0) return std::nullopt;
    ++symbols;
    // Old bits are never cleared from acc; they shift off the top, and only the eight bits just
    // above the unused ones are taken out.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A single leftover symbol holds six bits, too few for a byte. Padding need not match the
  // length, so "TQ", "TQ=" and "TQ==" all decode to "M".
  if (symbols % 4 == 1 || padding > 2) return std::nullopt;
  return out;
}

void append_percent_encoded(std::string& out, std::string_view text, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  auto unreserved = [keep_slash](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~' || (keep_slash && c == '/');
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of characters that go as they are, then one that is encoded.
    std::size_t run = i;
    while (run < text.size() && unreserved(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run]);
    // Each byte is encoded by itself, so a two-byte UTF-8 character becomes two escapes; a space,
    // 0x20, becomes "%20".
    const char encoded[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(encoded, 3);
    i = run + 1;
  }
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  std::string out;
  // This is a lower bound, as each encoded byte grows to three characters.
  out.reserve(text.size());
  append_percent_encoded(out, text, keep_slash);
  return out;
}

std::optional<std::string> number_text(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // NaN and the infinities must be caught before py_float_repr, which handles finite values
    // only.
    if (std::isnan(v)) return std::string("NaN");
    if (std::isinf(v)) return std::string(v > 0 ? "Infinity" : "-Infinity");
    return py_float_repr(v);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Numeric strings such as "5" are not converted and give nullopt.
    if (s == "NaN" || s == "Infinity" || s == "-Infinity") return s;
  }
  return std::nullopt;
}

std::string uuid4() {
  // Each thread seeds its own generator once, so calls need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<unsigned> byte(0, 255);
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(byte(gen));
  // The high half of byte 6 holds the version, 4, and the top two bits of byte 8 the variant, so
  // the fourth group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminator.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace aws::wire
