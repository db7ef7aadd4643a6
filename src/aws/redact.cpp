#include "aws/redact.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "aws/text.hpp"

namespace aws {

namespace {

// Hand-written scanning rather than std::regex: texts can be long reply
// bodies, and libstdc++'s regex recurses per character.

struct Secrets {
  std::mutex mu;
  std::deque<std::string> values;  // bounded, newest last
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

enum class Form {
  kHeader,    // name [quote] : or = value-to-end-of-line (or quote; "&" too after "=")
  kQueryArg,  // name= value up to & , space quote #
  kJsonKey,   // "name" : "value"
  kXml,       // <name>value<
  kAssign,    // name = value up to space or quote
};

struct Rule {
  const char* marker;  // lower case
  Form form;
};

constexpr Rule kRules[] = {
    {"proxy-authorization", Form::kHeader},
    {"authorization", Form::kHeader},
    {"x-amz-security-token", Form::kHeader},
    {"signature=", Form::kQueryArg},
    {"credential=", Form::kQueryArg},
    {"awsaccesskeyid=", Form::kQueryArg},
    {"\"secretaccesskey\"", Form::kJsonKey},
    {"\"sessiontoken\"", Form::kJsonKey},
    {"\"token\"", Form::kJsonKey},
    {"\"webidentitytoken\"", Form::kJsonKey},
    {"\"aws_secret_access_key\"", Form::kJsonKey},
    {"\"aws_session_token\"", Form::kJsonKey},
    {"<secretaccesskey>", Form::kXml},
    {"<sessiontoken>", Form::kXml},
    {"<token>", Form::kXml},
    {"<webidentitytoken>", Form::kXml},
    {"aws_secret_access_key", Form::kAssign},
    {"aws_session_token", Form::kAssign},
    {"aws_security_token", Form::kAssign},
    {"aws_container_authorization_token", Form::kAssign},
};

// Returns [begin, end) of the value after a marker found at `at`, or
// begin == npos when the marker is not followed by a value of its form.
std::pair<size_t, size_t> value_span(const std::string& s, size_t at, const Rule& rule) {
  const size_t n = s.size();
  const size_t mlen = std::char_traits<char>::length(rule.marker);
  size_t p = at + mlen;
  auto none = std::make_pair(std::string::npos, std::string::npos);
  switch (rule.form) {
    case Form::kHeader: {
      // Whole word only: "AuthorizationError" is not a header.
      if (at > 0 && is_name_char(s[at - 1])) return none;
      if (p < n && s[p] == '"') ++p;
      while (p < n && is_space(s[p])) ++p;
      if (p >= n || (s[p] != ':' && s[p] != '=')) return none;
      const bool query = s[p] == '=';
      ++p;
      while (p < n && is_space(s[p])) ++p;
      if (p < n && s[p] == '"') ++p;
      size_t e = p;
      while (e < n && s[e] != '\r' && s[e] != '\n' && s[e] != '"' && !(query && (s[e] == '&' || s[e] == ' ')))
        ++e;
      return {p, e};
    }
    case Form::kQueryArg: {
      size_t e = p;
      while (e < n && s[e] != '&' && s[e] != ',' && s[e] != ' ' && s[e] != '"' && s[e] != '\'' && s[e] != '#' &&
             s[e] != '\r' && s[e] != '\n')
        ++e;
      return {p, e};
    }
    case Form::kJsonKey: {
      while (p < n && (is_space(s[p]) || s[p] == '\n' || s[p] == '\r')) ++p;
      if (p >= n || s[p] != ':') return none;
      ++p;
      while (p < n && (is_space(s[p]) || s[p] == '\n' || s[p] == '\r')) ++p;
      if (p >= n || s[p] != '"') return none;
      ++p;
      size_t e = p;
      while (e < n && s[e] != '"') e += (s[e] == '\\' && e + 1 < n) ? 2 : 1;
      return {p, std::min(e, n)};
    }
    case Form::kXml: {
      size_t e = s.find('<', p);
      return {p, e == std::string::npos ? n : e};
    }
    case Form::kAssign: {
      if (at > 0 && is_name_char(s[at - 1])) return none;
      if (p < n && is_name_char(s[p])) return none;
      while (p < n && is_space(s[p])) ++p;
      if (p >= n || (s[p] != '=' && s[p] != ':')) return none;
      ++p;
      while (p < n && is_space(s[p])) ++p;
      size_t e = p;
      while (e < n && !is_space(s[e]) && s[e] != '"' && s[e] != '\'' && s[e] != '\r' && s[e] != '\n') ++e;
      return {p, e};
    }
  }
  return none;
}

std::string apply_rule(const std::string& s, const Rule& rule) {
  const std::string lower = text::to_lower(s);
  std::string out;
  size_t copied = 0;
  for (size_t at = lower.find(rule.marker); at != std::string::npos; at = lower.find(rule.marker, at + 1)) {
    if (at < copied) continue;
    auto [b, e] = value_span(s, at, rule);
    if (b == std::string::npos || b >= e) continue;
    out.append(s, copied, b - copied);
    out += kRedacted;
    copied = e;
    at = e > 0 ? e - 1 : e;
  }
  if (copied == 0) return s;
  out.append(s, copied, std::string::npos);
  return out;
}

// scheme://user:password@host -> scheme://[REDACTED]@host
std::string redact_userinfo(const std::string& s) {
  std::string out;
  size_t copied = 0;
  for (size_t at = s.find("://"); at != std::string::npos; at = s.find("://", at + 3)) {
    const size_t b = at + 3;
    size_t e = b;
    bool colon = false;
    while (e < s.size() && s[e] != '/' && s[e] != '@' && s[e] != ' ' && s[e] != '"' && s[e] != '\n') {
      colon = colon || s[e] == ':';
      ++e;
    }
    if (e < s.size() && s[e] == '@' && colon && b < e) {
      out.append(s, copied, b - copied);
      out += kRedacted;
      copied = e;
    }
  }
  if (copied == 0) return s;
  out.append(s, copied, std::string::npos);
  return out;
}

}  // namespace

void register_secret(const std::string& value) {
  if (value.size() < 8) return;
  auto& s = secrets();
  std::lock_guard<std::mutex> lock(s.mu);
  if (std::find(s.values.begin(), s.values.end(), value) != s.values.end()) return;
  s.values.push_back(value);
  while (s.values.size() > 256) s.values.pop_front();
}

std::string redact(std::string_view text) {
  std::string out(text);
  {
    auto& s = secrets();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& v : s.values) {
      for (size_t pos = out.find(v); pos != std::string::npos; pos = out.find(v, pos + 1)) {
        out.replace(pos, v.size(), kRedacted);
      }
    }
  }
  for (const auto& rule : kRules) out = apply_rule(out, rule);
  return redact_userinfo(out);
}

}  // namespace aws
