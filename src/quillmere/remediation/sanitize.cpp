#include "quillmere/remediation/sanitize.hpp"

namespace quillmere {
namespace {

bool is_safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '/' || c == ' ';
}

}  // namespace

std::string sanitize_shell_arg(std::string_view value) {
  // Identifiers are nearly always safe already: then the text as it is.
  if (value.size() <= SANITIZED_MAX_LEN) {
    bool safe = true;
    for (const char c : value) safe = safe && is_safe_char(c);
    if (safe) return std::string(value);
  }
  std::string out;
  out.reserve(value.size() < SANITIZED_MAX_LEN ? value.size() : SANITIZED_MAX_LEN);
  // Filter first, then cut: the limit counts kept characters. Every byte of a
  // multi-byte UTF-8 sequence is >= 0x80 and so dropped with its character.
  for (char c : value) {
    if (!is_safe_char(c)) continue;
    out.push_back(c);
    if (out.size() == SANITIZED_MAX_LEN) break;
  }
  return out;
}

std::string sanitize_shell_arg(const std::string& value) { return sanitize_shell_arg(std::string_view(value)); }

std::string sanitize_shell_arg(const char* value) {
  return value == nullptr ? std::string() : sanitize_shell_arg(std::string_view(value));
}

std::string sanitize_shell_arg(const std::optional<std::string>& value) {
  return value ? sanitize_shell_arg(std::string_view(*value)) : std::string();
}

bool sanitize_changed(std::string_view raw) { return sanitize_shell_arg(raw) != raw; }

std::string shell_single_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  if (text.find('\'') == std::string_view::npos) return out.append(text).append(1, '\'');
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace quillmere
