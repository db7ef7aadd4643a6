// Keeps secrets out of logs and error texts. Every text the client layer
// logs or puts in an exception passes through redact(): Authorization and
// X-Amz-Security-Token headers, presigning members of URLs, secret keys and
// session tokens in JSON, XML or INI form, user:password in proxy URLs, and
// every secret value the layer has seen (register_secret) are masked.
#pragma once

#include <string>
#include <string_view>

namespace aws {

inline constexpr const char* kRedacted = "[REDACTED]";

std::string redact(std::string_view text);

// Remembers a secret value (secret key, session token, bearer token) so
// that redact() masks it wherever it appears. Values shorter than 8
// characters are ignored: masking them would garble ordinary text.
void register_secret(const std::string& value);

}  // namespace aws
