// Small text and time helpers shared by the modules of the AWS client layer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace aws::text {

// Case mapping of ASCII letters only: header names, protocol tokens and
// service names are ASCII, and other bytes stay as they are.
char to_lower(char c);
std::string to_lower(std::string_view s);
char to_upper(char c);
std::string to_upper(std::string_view s);
// Without the white space (space, \t \n \v \f \r) around it; `trimmed` does not copy.
std::string_view trimmed(std::string_view s);
std::string trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);

// ISO 8601 in UTC or with an offset ("2024-06-01T12:00:00Z",
// "2024-06-01T12:00:00.25+00:00"); nullopt when it is not one.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view s);
// Epoch seconds as a clock time; nullopt for NaN. Times the clock cannot hold
// (beyond about 290 years from 1970, infinities) become its earliest or
// latest time, so a far-future expiry still reads as far in the future.
std::optional<std::chrono::system_clock::time_point> time_from_epoch(double seconds);

// "20150830T123600Z" and "20150830".
std::string amz_date(std::chrono::system_clock::time_point t);
std::string date_stamp(std::chrono::system_clock::time_point t);

}  // namespace aws::text
