#include "quillmere/rules/overprovisioned_support.hpp"

namespace quillmere {

std::string resize_advisory_reason(const ShellValue& current, const ShellValue& target, bool offered,
                                   const std::string& kind) {
  if (target.safe.empty() || target.safe == "unknown") {
    return "no smaller " + kind + " than " + current.safe + " is known";
  }
  if (!offered) return target.safe + " is not an " + kind + " AWS offers in this region";
  return "";
}

std::string runbook_action_block(const std::string& indent, const std::vector<std::string>& commands,
                                 std::initializer_list<const ShellValue*> values) {
  std::string block = "|";
  for (const auto& command : commands) block += "\n" + indent + "  " + command;
  return guarded_action_line(indent, block, values) + "\n";
}

std::string ResizeTexts::subject() const {
  return "Resize " + resource.safe + "\n# Current: " + current.safe + " -> Recommended: " + recommended.safe;
}

std::string ResizeTexts::advisory_script(const std::string& advisory, const std::string& untouched) const {
  return BashProposal::about(rule_id, subject())
      .text("# ADVISORY ONLY: " + advisory + ". Nothing here " + untouched + ".\n"
            "echo \"No resize proposed for " + resource.safe + ": " + advisory + ".\"\n")
      .str();
}

std::string ResizeTexts::advisory_terraform(const std::string& advisory) const {
  return quillmere_comment_line(rule_id, resource.safe) +
         "# Advisory only: " + advisory + ".\n"
         "# Choose a smaller " + kind + " that exists in " + region.safe +
         ", then update " + attribute + " in your Terraform config.\n";
}

std::string ResizeTexts::advisory_runbook(const std::string& advisory) const {
  return "name: " + yaml_scalar(runbook_name) + "\n"
         "steps:\n"
         "  - notify:\n"
         "      message: " +
         yaml_quoted(notice + ", avg CPU " + avg_cpu + "% \xe2\x80\x94 no resize proposed: " + advisory) + "\n";
}

std::string ResizeTexts::terraform() const {
  return quillmere_comment_line(rule_id, resource.safe) +
         "# Resize from " + current.safe + " to " + recommended.safe + "\n"
         "# Update the " + attribute + " attribute in your Terraform config:\n"
         "# resource \"" + terraform_type + "\" \"...\" {\n"
         "#   " + attribute + " = \"" + recommended.safe + "\"\n"
         "# }\n";
}

std::string ResizeTexts::runbook(const std::vector<std::string>& commands, GuardedValues values) const {
  return "name: " + yaml_scalar(runbook_name) + "\n"
         "steps:\n"
         "  - notify:\n"
         "      message: " +
         yaml_quoted(notice + " \xe2\x80\x94 recommend " + recommended.safe + ", avg CPU " + avg_cpu + "%") + "\n" +
         "  - approve:\n"
         "      timeout: 48h\n"
         "  - execute:\n" +
         runbook_action_block("      ", commands, values);
}

}  // namespace quillmere
