#include "quillmere/util/pyfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillmere {

double py_round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits > 300) return x;
  if (ndigits < 0) {
    const double p = std::pow(10.0, -ndigits);
    return std::nearbyint(x / p) * p;
  }
  // Most amounts are rounded here once per finding, so the common case is
  // done in binary: x * 10^n with its exact rounding error (fma) tells
  // which integer r the exact product rounds to, ties to even, and r / 10^n
  // is then correctly rounded as reading the decimal text back would be.
  // 10^n must be exact (n <= 22) and r well inside the 53-bit integers.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (ndigits <= 22) {
    const double p = kPow10[ndigits];
    const double y = x * p;
    if (std::fabs(y) < 1e15) {
      const double err = std::fma(x, p, -y);  // exact: x * p == y + err
      const double below = std::floor(y);
      const double half = below + 0.5;  // exact for |y| < 2^52
      const bool up = y > half || (y == half && (err > 0 || (err == 0 && std::fmod(below, 2.0) != 0)));
      const double r = up ? below + 1 : below;
      // A result of zero keeps x's sign, as "-0.00" reads back.
      return r == 0 ? std::copysign(0.0, x) : r / p;
    }
  }
  // to_chars rounds the exact binary value correctly, ties to even, as
  // glibc's printf does; from_chars reads it back correctly rounded.
  char buf[700];
  const auto written = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, ndigits);
  double back = x;
  std::from_chars(buf, written.ptr, back);
  return back;
}

std::string py_float_str(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  // The fewest correctly rounded digits that read back as x. No fewer
  // digits than the shortest round-tripping form can, so the search starts
  // there; near a power of two the correctly rounded form of that length
  // may not read back, and the search goes on.
  char buf[64];
  const auto shortest = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  int prec = 0;
  for (const char* c = buf; c != shortest.ptr && *c != 'e'; ++c) prec += *c >= '0' && *c <= '9';
  const char* end = shortest.ptr;
  for (; prec <= 17; ++prec) {
    end = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, prec - 1).ptr;
    double back = 0;
    std::from_chars(buf, end, back);
    if (back == x) break;
  }
  // buf is [-]d.ddde[+-]XX: the digits without trailing zeros and the
  // exponent, then written out in one string.
  const char* p = buf;
  const bool neg = *p == '-';
  if (neg) ++p;
  char digits[32];
  size_t nd = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  int exp = 0;
  if (p != end) {
    ++p;  // 'e'
    const bool exp_neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::from_chars(p, end, exp);
    if (exp_neg) exp = -exp;
  }
  std::string out;
  out.reserve(32);
  if (neg) out.push_back('-');
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (nd > 1) out.append(1, '.').append(digits + 1, nd - 1);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int magnitude = std::abs(exp);
    if (magnitude < 10) out.push_back('0');
    char eb[8];
    out.append(eb, std::to_chars(eb, eb + sizeof eb, magnitude).ptr);
  } else if (exp < 0) {
    out.append("0.").append(static_cast<size_t>(-exp - 1), '0').append(digits, nd);
  } else {
    const size_t intlen = static_cast<size_t>(exp) + 1;
    if (nd <= intlen) {
      out.append(digits, nd).append(intlen - nd, '0').append(".0");
    } else {
      out.append(digits, intlen).append(1, '.').append(digits + intlen, nd - intlen);
    }
  }
  return out;
}

std::string fixed(double x, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  return buf;
}

std::string commafy(double x, int decimals) {
  if (!std::isfinite(x)) return py_float_str(x);
  std::string s = fixed(x, decimals);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const auto dot = s.find('.');
  std::string ip = s.substr(0, dot);
  const std::string frac = dot == std::string::npos ? "" : s.substr(dot);
  std::string grouped;
  const int n = static_cast<int>(ip.size());
  for (int i = 0; i < n; ++i) {
    grouped += ip[static_cast<size_t>(i)];
    const int left = n - 1 - i;
    if (left > 0 && left % 3 == 0) grouped += ',';
  }
  return sign + grouped + frac;
}

std::string money(double x, int decimals) {
  return "$" + commafy(x, decimals);
}

long long floor_div(long long a, long long b) {
  if (b == 0) throw std::domain_error("integer division by zero");
  if (a == std::numeric_limits<long long>::min() && b == -1) throw std::overflow_error("integer division overflow");
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

long long floor_mod(long long a, long long b) {
  if (b == 0) throw std::domain_error("integer modulo by zero");
  if (b == -1) return 0;  // a % -1 overflows for the most negative a
  long long r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace quillmere
