#include "quillmere/remediation/script_text.hpp"

#include <cctype>

#include "quillmere/remediation/sanitize.hpp"

namespace quillmere {

const char* const MANUAL_REVIEW_NOTE =
    "# MANUAL REVIEW: the identifier was altered by sanitising; verify it before running the command below.";

ShellValue::ShellValue(const std::optional<std::string>& raw)
    : safe(sanitize_shell_arg(raw)),
      quoted(shell_single_quote(safe)),
      altered(raw.has_value() && sanitize_changed(*raw)) {}

std::string guarded_command(const std::string& command, std::initializer_list<const ShellValue*> values) {
  for (const ShellValue* v : values) {
    if (v->altered) return std::string(MANUAL_REVIEW_NOTE) + "\n# " + command;
  }
  return command;
}

std::string guarded_action_line(const std::string& indent, const std::string& command,
                                std::initializer_list<const ShellValue*> values) {
  for (const ShellValue* v : values) {
    if (v->altered) return indent + MANUAL_REVIEW_NOTE + "\n" + indent + "# action: " + command;
  }
  return indent + "action: " + command;
}

std::string yaml_scalar(const std::string& text) {
  const bool plain = !text.empty() && text.find(": ") == std::string::npos && text.find(" #") == std::string::npos &&
                     text.back() != ':' && text.back() != ' ' && text.front() != ' ' &&
                     std::string("-?:,[]{}#&*!|>'\"%@`").find(text.front()) == std::string::npos;
  if (plain) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string terraform_name(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (std::isalnum(u) && u < 0x80) || c == '_' ? c : '_';
  }
  if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(out.begin(), '_');
  return out;
}

}  // namespace quillmere
