// Building blocks every rule's remediation text shares, so that a proposal
// never aims at a different resource than its finding:
//  - every value from AWS is sanitised and then single-quoted in scripts;
//  - when sanitising altered an identifier, destructive commands are
//    written commented out, after a line asking for manual review;
//  - Terraform names hold only [A-Za-z0-9_].
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace quillmere {

// One value interpolated into a proposal.
struct ShellValue {
  std::string safe;    // sanitize_shell_arg(raw): what the texts show
  std::string quoted;  // `safe` as one single-quoted shell word
  bool altered;        // sanitising dropped or cut characters of a non-empty value

  explicit ShellValue(const std::optional<std::string>& raw);
};

extern const char* const MANUAL_REVIEW_NOTE;

// `command` as it stands when no value was altered; otherwise the review
// note and every line of the command behind "# ", so that running the
// script cannot touch a resource whose name was changed.
std::string guarded_command(const std::string& command, std::initializer_list<const ShellValue*> values);

// A runbook step's "action: <command>" line at the given indent, or, when
// a value was altered, the review note and the action as YAML comments.
std::string guarded_action_line(const std::string& indent, const std::string& command,
                                std::initializer_list<const ShellValue*> values);

// A YAML scalar for a runbook line: the text itself when YAML reads it back
// unchanged as plain text, else a double-quoted scalar with \ and " escaped
// and control characters and line breaks written as escapes, so that no
// value can start a new line of the runbook.
std::string yaml_scalar(const std::string& text);

// A Terraform identifier from any text: other characters become "_", and a
// leading digit gets a "_" in front.
std::string terraform_name(const std::string& text);

}  // namespace quillmere
