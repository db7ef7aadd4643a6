#include "quillmere/remediation/script_text.hpp"

#include <cctype>
#include <string_view>

#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const char* const MANUAL_REVIEW_NOTE =
    "# MANUAL REVIEW: the identifier was altered by sanitising; verify it before running the command below.";

ShellValue::ShellValue(const std::optional<std::string>& raw)
    : safe(sanitize_shell_arg(raw)),
      quoted(shell_single_quote(safe)),
      altered(raw.has_value() && safe != *raw) {}  // sanitize_changed(*raw), without sanitising twice

namespace {

bool any_altered(std::initializer_list<const ShellValue*> values) {
  for (const ShellValue* v : values) {
    if (v->altered) return true;
  }
  return false;
}

// Every line of `text` behind `prefix`, so that a command continued over
// several lines is commented out whole.
std::string comment_lines(const std::string& prefix, const std::string& text) {
  std::string out = prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += prefix;
  }
  return out;
}

// Characters a YAML reader would take as a line break or cannot hold
// unescaped: C0 controls, DEL, and NEL, LS, PS (line breaks to YAML 1.1).
size_t special_char_length(const std::string& text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

// Plain texts that YAML resolves to something other than that text.
bool reads_as_non_text(const std::string& text) {
  static constexpr std::string_view kWords[] = {"~",     "null", "Null", "NULL", "true", "True", "TRUE", "false",
                                                "False", "FALSE", "yes", "Yes",  "YES",  "no",   "No",   "NO",
                                                "on",    "On",   "ON",   "off",  "Off",  "OFF",  "y",    "Y",
                                                "n",     "N"};
  // None is longer than five characters; an identifier usually is.
  if (text.size() <= 5) {
    for (const std::string_view w : kWords) {
      if (text == w) return true;
    }
  }
  // Numbers (and anything that starts like one) are quoted to be safe.
  const unsigned char first = static_cast<unsigned char>(text.front());
  return std::isdigit(first) || first == '+' || first == '.';
}

}  // namespace

std::string guarded_command(const std::string& command, std::initializer_list<const ShellValue*> values) {
  if (!any_altered(values)) return command;
  return std::string(MANUAL_REVIEW_NOTE) + "\n" + comment_lines("# ", command);
}

std::string guarded_action_line(const std::string& indent, const std::string& command,
                                std::initializer_list<const ShellValue*> values) {
  if (!any_altered(values)) return indent + "action: " + command;
  return indent + MANUAL_REVIEW_NOTE + "\n" + comment_lines(indent + "# ", "action: " + command);
}

std::string guarded_line(const std::string& line, std::initializer_list<const ShellValue*> values) {
  return (any_altered(values) ? "# " : "") + line;
}

std::string quillmere_comment_line(const std::string& rule_id, const std::string& subject) {
  return "# Quillmere \xe2\x80\x94 " + rule_id + ": " + subject + "\n";
}

std::string remediation_banner(const std::string& rule_id, const std::string& resource) {
  return "# Quillmere Remediation \xe2\x80\x94 " + rule_id + "\n"
         "# Resource: " + resource + "\n";
}

std::string typed_confirmation(const std::string& prompt) {
  return "read -p \"" + prompt + "? Type YES: \" CONFIRM\n"
         "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n";
}

std::string approval_gate(const std::string& notice_lines) {
  return "# Approval gate\n" + notice_lines +
         "read -p \"Type YES to confirm: \" CONFIRM\n"
         "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
         "  echo \"Aborted.\"\n"
         "  exit 0\n"
         "fi\n";
}

std::string terraform_removed_block(const std::string& address, BlockLayout layout) {
  if (layout == BlockLayout::COMPACT) {
    return "removed {\n"
           "  from = " + address + "\n"
           "  lifecycle { destroy = true }\n"
           "}\n";
  }
  return "removed {\n"
         "  from = " + address + "\n"
         "\n"
         "  lifecycle {\n"
         "    destroy = true\n"
         "  }\n"
         "}\n";
}

std::string waste_text(const std::optional<double>& monthly_waste) {
  if (!monthly_waste || *monthly_waste == 0.0) return "N/A";
  return py_float_str(*monthly_waste);
}

std::string slack_approval_runbook(const std::string& name, std::initializer_list<std::string> message_lines,
                                   const std::string& approvers, const std::string& execute,
                                   const std::string& timeout) {
  std::string text = "name: " + yaml_scalar(name) + "\n"
                     "trigger: manual\n"
                     "steps:\n"
                     "  - notify:\n"
                     "      channel: slack\n"
                     "      message: |\n";
  for (const auto& line : message_lines) text += "        " + line + "\n";
  text += "  - approve:\n"
          "      timeout: " + timeout + "\n";
  if (!approvers.empty()) text += "      approvers: [" + approvers + "]\n";
  if (!execute.empty()) text += "  - execute:\n" + execute;
  return text;
}

std::string yaml_scalar(const std::string& text) {
  bool special = false;
  for (size_t i = 0; i < text.size() && !special; ++i) special = special_char_length(text, i) != 0;
  const bool plain = !special && !text.empty() && text.find(": ") == std::string::npos &&
                     text.find(" #") == std::string::npos && text.back() != ':' && text.back() != ' ' &&
                     text.front() != ' ' &&
                     std::string_view("-?:,[]{}#&*!|>'\"%@`").find(text.front()) == std::string_view::npos &&
                     !reads_as_non_text(text);
  if (plain) return text;
  return yaml_quoted(text);
}

std::string yaml_quoted(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const size_t len = special_char_length(text, i);
    if (len == 0) {
      const char c = text[i++];
      if (c == '"' || c == '\\') out += '\\';
      out += c;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (len == 2) {
      out += "\\N";
    } else if (len == 3) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\L" : "\\P";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
    i += len;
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
