// Scalar wire forms shared by the protocol codecs: timestamps in their
// three AWS forms, base64, RFC 3986 percent-encoding and number texts.
// Internal to the AWS client layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace aws::wire {

// A UTC instant with microsecond resolution (what the SDKs keep).
struct Timestamp {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::int32_t micros = 0;   // 0..999999
};

// Reads the forms AWS sends: ISO 8601 with "Z" or an offset and any number
// of fraction digits (cut to microseconds), epoch seconds with or without a
// fraction, and HTTP dates ("Tue, 29 Apr 2014 18:30:38 GMT"). nullopt for
// anything else.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// A timestamp parameter: epoch seconds as a JSON number, or text that
// parse_timestamp reads. nullopt otherwise.
std::optional<Timestamp> timestamp_param(const nlohmann::json& value);

// How replies carry timestamps: Python's isoformat() of an aware UTC time,
// "2026-01-02T03:04:05+00:00", with ".ffffff" only for non-zero microseconds.
std::string format_reply_timestamp(Timestamp t);

// Request forms: "2015-01-25T08:00:00Z" (".ffffffZ" with microseconds),
// epoch seconds ("1422172800", "1422172800.5"), and the HTTP date.
std::string format_iso8601(Timestamp t);
std::string format_epoch(Timestamp t);
std::string format_http_date(Timestamp t);

// The wire text of a timestamp in a model's timestampFormat ("iso8601",
// "unixTimestamp", "rfc822"); `fallback` applies when the format is empty.
std::string format_timestamp(Timestamp t, const std::string& format, const std::string& fallback);

std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding optional; whitespace ignored. nullopt when invalid.
std::optional<std::string> base64_decode(std::string_view text);

// RFC 3986: everything but A-Z a-z 0-9 - _ . ~ is percent-encoded ('/' too,
// unless keep_slash).
std::string percent_encode(std::string_view text, bool keep_slash = false);
// The same, appended to `out`.
void append_percent_encoded(std::string& out, std::string_view text, bool keep_slash = false);

// The text of a number parameter as the SDK for Python writes it: integers
// in decimal, other numbers in their shortest round-trip form ("4.1",
// "1e-05"), and the texts "NaN", "Infinity", "-Infinity" unchanged.
// nullopt when the value is not a number or one of those texts.
std::optional<std::string> number_text(const nlohmann::json& value);

// Without the XML and JSON whitespace (space, tab, CR, LF) around it; not copied.
std::string_view trimmed(std::string_view s);

// A random (version 4) UUID for idempotency tokens the caller left out.
std::string uuid4();

}  // namespace aws::wire
