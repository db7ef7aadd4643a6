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

// `line` as it stands, or behind "# " when a value was altered: the line
// that reports a guarded command done must not run when the command cannot.
std::string guarded_line(const std::string& line, std::initializer_list<const ShellValue*> values);

// "# Quillmere — RULE_ID: subject" and its line break: the opening comment of a
// script or snippet about one resource.
std::string quillmere_comment_line(const std::string& rule_id, const std::string& subject);

// "# Quillmere Remediation — RULE_ID" and "# Resource: resource", each with its
// line break.
std::string remediation_banner(const std::string& rule_id, const std::string& resource);

// The one-line typed confirmation: `read -p "PROMPT? Type YES: "`, then the
// script ends ("Aborted.", exit 0) unless the answer is YES.
std::string typed_confirmation(const std::string& prompt);

// The approval gate: a "# Approval gate" comment, `notice_lines` (the
// script's echo lines, each with its line break), then the prompt
// "Type YES to confirm: "; the script ends ("Aborted.", exit 0) unless the
// answer is YES.
std::string approval_gate(const std::string& notice_lines);

// A manual runbook that notifies on Slack and waits for approval:
// "name: <yaml_scalar(name)>", "trigger: manual", the notify step with each of
// `message_lines` in its block scalar, the approve step (`timeout`, and
// `approvers` when not empty), then "  - execute:" followed by `execute`
// (its indented lines, each with its line break) unless that is empty.
std::string slack_approval_runbook(const std::string& name, std::initializer_list<std::string> message_lines,
                                   const std::string& approvers, const std::string& execute,
                                   const std::string& timeout = "48h");

// Terraform's `removed` block that destroys `address`, its lifecycle on one
// line (COMPACT) or spread over three after a blank line (SPACED).
enum class BlockLayout { COMPACT, SPACED };
std::string terraform_removed_block(const std::string& address, BlockLayout layout);

// A monthly waste for the proposal texts: the shortest text that reads back
// as the amount, or "N/A" when there is none (or it is 0).
std::string waste_text(const std::optional<double>& monthly_waste);

// A YAML scalar for a runbook line: the text itself when YAML reads it back
// unchanged as plain text, else a double-quoted scalar with \ and " escaped
// and control characters and line breaks written as escapes, so that no
// value can start a new line of the runbook.
std::string yaml_scalar(const std::string& text);

// A Terraform identifier from any text: other characters become "_", and a
// leading digit gets a "_" in front.
std::string terraform_name(const std::string& text);

// The double-quoted YAML scalar that yaml_scalar falls back to, always
// quoted: for runbook lines whose form shows the quotes.
std::string yaml_quoted(const std::string& text);

}  // namespace quillmere
