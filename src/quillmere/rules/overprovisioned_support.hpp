// What the oversizing rules' proposals share: the test that decides whether
// a resize can be proposed as commands at all, the runbook's multi-line
// action step, and the texts of a resize proposal.
//
// A resize is proposed as commands only towards a target that exists: the
// size ladders are the same for every family, so they can name a type AWS
// does not sell (m5.medium), and a type without a smaller size has no
// target. Such proposals are advisory text only, with nothing to run.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/script_text.hpp"

namespace quillmere {

// Why a resize from `current` to `target` can only be advice, or "" when it
// can be proposed as commands. `offered` says whether the target is a size
// AWS sells in the region; `kind` names it ("instance type").
std::string resize_advisory_reason(const ShellValue& current, const ShellValue& target, bool offered,
                                   const std::string& kind);

// A runbook's "action: |" step at `indent`, one command a line below it;
// commented out behind the review note when any of `values` was altered.
std::string runbook_action_block(const std::string& indent, const std::vector<std::string>& commands,
                                 std::initializer_list<const ShellValue*> values);

// The texts a resize proposal of one resource shares with every other, as
// an EC2 instance and an RDS instance word them.
struct ResizeTexts {
  std::string rule_id;
  const ShellValue& resource;
  const ShellValue& region;
  const ShellValue& current;
  const ShellValue& recommended;
  std::string kind;            // "instance type": what a size is called
  std::string attribute;       // "instance_type": the Terraform attribute holding it
  std::string terraform_type;  // "aws_instance"
  std::string runbook_name;    // "resize-<id>"
  std::string notice;          // "Oversized EC2 <id> (<type>)": how the runbook names the resource
  std::string avg_cpu;

  // "Resize <id>" and a "# Current: ... -> Recommended: ..." line.
  std::string subject() const;
  // The proposal with no valid target: `untouched` says what nothing in the
  // script does ("stops or changes the instance").
  std::string advisory_script(const std::string& advisory, const std::string& untouched) const;
  std::string advisory_terraform(const std::string& advisory) const;
  std::string advisory_runbook(const std::string& advisory) const;
  // The Terraform change, as comments: the attribute to update.
  std::string terraform() const;
  // Notify, approve, then run `commands` (guarded by `values`).
  std::string runbook(const std::vector<std::string>& commands, GuardedValues values) const;
};

}  // namespace quillmere
