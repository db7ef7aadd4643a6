// One builder for the bash proposals of every rule, over the safe pieces of
// script_text: values enter only as ShellValue texts (`safe` for display,
// `quoted` as shell words), and every command that changes a resource goes
// through the manual-review guard, so an identifier that sanitising altered
// can never be acted on by running the script.
#pragma once

#include <initializer_list>
#include <string>

#include "quillmere/remediation/script_text.hpp"

namespace quillmere {

using GuardedValues = std::initializer_list<const ShellValue*>;

class BashProposal {
 public:
  // "#!/bin/bash", "# Quillmere — RULE_ID: subject", "set -euo pipefail", a blank line.
  static BashProposal about(const std::string& rule_id, const std::string& subject);
  // "#!/bin/bash", the remediation banner for `resource`, "# Est. Monthly Waste: $<waste>",
  // "#", "set -euo pipefail", a blank line.
  static BashProposal with_banner(const std::string& rule_id, const std::string& resource,
                                  const std::string& waste);

  // Literal lines; any value in them must already be a ShellValue's text.
  BashProposal& text(const std::string& lines);
  // Reads the resource's state into $<var> with `query` (a command whose
  // values are ShellValue texts) and ends the script unless it is `expected`:
  // "<subject> is $<var>, not <expected>. Aborting.", then a blank line.
  BashProposal& require_state(const std::string& var, const std::string& query, const std::string& expected,
                              const std::string& subject);
  // The typed confirmation (see typed_confirmation).
  BashProposal& confirm(const std::string& prompt);
  // The approval gate (see approval_gate).
  BashProposal& approval(const std::string& notice_lines);
  // A command that changes a resource, and its line break: commented out
  // behind the review note when any of `values` was altered.
  BashProposal& act(const std::string& command, GuardedValues values);
  // A line that only makes sense once `act` ran ("Deleted ..."), guarded the same way.
  BashProposal& after_act(const std::string& line, GuardedValues values);

  const std::string& str() const { return text_; }

 private:
  explicit BashProposal(std::string head) : text_(std::move(head)) {}
  std::string text_;
};

// Terraform's `removed` block for `address`, commented out behind the review
// note when any of `values` was altered: destroying a resource whose name
// had to be changed must not be one `terraform apply` away.
std::string guarded_removed_block(const std::string& address, BlockLayout layout, GuardedValues values);

// Every line of `lines` behind "# ".
std::string commented_out(const std::string& lines);

}  // namespace quillmere
