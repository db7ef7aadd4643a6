// Number and text forms shared by every module, matching the conventions the
// reports and JSON files were designed around (Python's rounding and float
// text, money with thousands separators).
#pragma once

#include <string>

namespace quillmere {

// round(x, n): the n-decimal value nearest to the exact binary value of x,
// exact ties to even. Non-finite values pass through unchanged.
double py_round(double x, int ndigits);

// Shortest text that reads back as the same double, in Python's float form:
// "0.1", "12.0", "1e-05", "1.5e+16", "nan", "inf", "-inf".
std::string py_float_str(double x);

// Digits with thousands separators and a fixed number of decimals:
// commafy(1234.5, 2) == "1,234.50"; commafy(-1234, 0) == "-1,234".
std::string commafy(double x, int decimals = 2);

// US dollars: money(1234.56) == "$1,234.56"; money(-5) == "$-5.00" (the sign after the
// dollar, as f"${x:,.2f}" writes it).
std::string money(double x, int decimals = 2);

// printf's "%.Nf".
std::string fixed(double x, int decimals);

// Python's floor division and modulo for integers (rounding toward -inf).
// A zero divisor throws std::domain_error; a quotient beyond the range
// throws std::overflow_error.
long long floor_div(long long a, long long b);
long long floor_mod(long long a, long long b);

}  // namespace quillmere
