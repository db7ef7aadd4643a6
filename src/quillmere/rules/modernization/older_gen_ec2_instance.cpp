#include "quillmere/rules/modernization/older_gen_ec2_instance.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/ec2_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"

namespace quillmere {

const RuleDeclaration OlderGenEC2Instance::kDeclaration{
    .rule_id = "AWS-EC2-004",
    .resource_type = "ec2:instance",
    .category = Category::MODERNIZATION,
    .required_permissions = permissions_at("AWS-EC2-004"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of running instances")},
    .thresholds = {{"min_generation_gap", 1}},
};

const std::vector<std::pair<std::string, std::string>>& GENERATION_MAP() {
  static const std::vector<std::pair<std::string, std::string>> map = {
      {"t2", "t3"},   {"m3", "m6i"}, {"m4", "m6i"}, {"c3", "c6i"}, {"c4", "c6i"},
      {"r3", "r6i"},  {"r4", "r6i"}, {"i3", "i3en"}, {"d2", "d3"},
  };
  return map;
}

namespace {

// The sizes each successor family is offered in: the same size of an older
// family does not always exist in the newer one (m3.medium, i3.4xlarge).
const std::map<std::string, std::set<std::string>>& successor_sizes() {
  static const std::set<std::string> sixth_gen = {"large",    "xlarge",   "2xlarge",  "4xlarge",  "8xlarge",
                                                  "12xlarge", "16xlarge", "24xlarge", "32xlarge", "metal"};
  static const std::map<std::string, std::set<std::string>> sizes = {
      {"t3", {"nano", "micro", "small", "medium", "large", "xlarge", "2xlarge"}},
      {"m6i", sixth_gen},
      {"c6i", sixth_gen},
      {"r6i", sixth_gen},
      {"i3en", {"large", "xlarge", "2xlarge", "3xlarge", "6xlarge", "12xlarge", "24xlarge", "metal"}},
      {"d3", {"xlarge", "2xlarge", "4xlarge", "8xlarge"}},
  };
  return sizes;
}

std::optional<std::string> successor_of(const std::string& family) {
  for (const auto& [older, newer] : GENERATION_MAP()) {
    if (older == family) return newer;
  }
  return std::nullopt;
}

// The threshold as a whole number, truncated toward zero (2.9 acts as 2).
long long whole_threshold(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("min_generation_gap must be a finite number");
  return static_cast<long long>(std::trunc(std::clamp(value, -1e9, 1e9)));
}

std::string impact_reason(const std::string& instance_type, const std::string& recommended_type) {
  return "Instance type change from " + instance_type + " to " + recommended_type +
         " requires a stop/start cycle; verify application compatibility";
}

}  // namespace

bool is_offered_successor_type(const std::string& instance_type) {
  const auto family = ec2_instance_family(instance_type);
  if (!family) return false;
  const auto sizes = successor_sizes().find(*family);
  return sizes != successor_sizes().end() && sizes->second.count(instance_type.substr(family->size() + 1)) > 0;
}

std::vector<Finding> OlderGenEC2Instance::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const long long min_gap = whole_threshold(run.threshold("min_generation_gap"));
  auto ec2 = run.client("ec2");

  std::vector<Finding> findings;
  for_each_running_instance(*ec2, [&](const nlohmann::json& instance) {
    const std::string instance_id = required_text(instance, "InstanceId", "DescribeInstances");
    const std::string instance_type = optional_text(instance, "InstanceType", "unknown");
    const TagMap tags = tags_from_aws(list_member(instance, "Tags"));
    // Exemption only: parking keeps a resource from removal, not from advice.
    if (run.exempt(tags)) return;

    const auto family = ec2_instance_family(instance_type);
    if (!family) return;
    const auto recommended_family = successor_of(*family);
    if (!recommended_family) return;
    const int gap = generation_gap(*family, *recommended_family);
    if (gap < min_gap) return;
    const std::string recommended_type = *recommended_family + instance_type.substr(family->size());

    const bool owned = has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
    const std::vector<ConfidenceSignal> signals = {
        {"generation_gap", gap, 0.6, std::min(gap / 3.0, 1.0)},
        untagged_owner_signal(owned, 0.4),
    };

    OrderedJson evidence = OrderedJson::object();
    evidence["current_instance_type"] = instance_type;
    evidence["instance_family"] = *family;
    evidence["recommended_family"] = *recommended_family;
    evidence["recommended_instance_type"] = recommended_type;
    evidence["generation_gap"] = gap;
    evidence["min_generation_gap"] = min_gap;
    evidence["lookback_days"] = 0;
    evidence["impact_scope_reason"] = impact_reason(instance_type, recommended_type);
    evidence["cost_estimate_quality"] = "rough";

    findings.push_back(run.finding(Finding{.resource_id = instance_id,
                                           .confidence = run.confidence(signals),
                                           .evidence = std::move(evidence),
                                           .tags = tags,
                                           .impact_scope = BlastRadiusLevel::MEDIUM,
                                           .ownership_signal = owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED}));
  });
  return findings;
}

Remediation OlderGenEC2Instance::generate_remediation(const Finding& finding) const {
  const ShellValue instance(finding.resource_id);
  const ShellValue region(finding.region);
  const ShellValue current(optional_text(finding.evidence, "current_instance_type", "unknown"));
  const ShellValue recommended(optional_text(finding.evidence, "recommended_instance_type", "unknown"));
  const std::vector<std::string> preconditions = {"Verify application compatibility with new instance type",
                                                  "Check for instance store volumes (data will be lost on stop)",
                                                  "Schedule maintenance window for the stop/start cycle"};

  // Without a type the new family offers there is nothing to change to.
  if (!is_offered_successor_type(recommended.safe)) {
    return Remediation(false, true, std::nullopt, std::nullopt, std::nullopt, preconditions, 30, {}, true,
                       "No valid target type: " + recommended.safe +
                           " is not offered; choose a current-generation type of the same kind by hand. "
                           "Requires stop/start cycle; verify application compatibility");
  }

  const std::string on = " --instance-ids " + instance.quoted + " --region " + region.quoted;
  const std::string read_state = "STATE=$(aws ec2 describe-instances" + on +
                                 " --query 'Reservations[0].Instances[0].State.Name' --output text)";
  const std::string modify = "aws ec2 modify-instance-attribute --instance-id " + instance.quoted +
                             " --instance-type '{\"Value\": \"" + recommended.safe + "\"}' --region " + region.quoted;
  const std::string start = "aws ec2 start-instances" + on;
  const GuardedValues targets = {&instance, &region, &recommended};

  // The instance is started again only when it was running before, also
  // when the type change fails.
  const std::string script =
      BashProposal::about(rule_id(), "Upgrade " + instance.safe + "\n# Current: " + current.safe +
                                         " -> Recommended: " + recommended.safe)
          .text(read_state + "\n"
                "if [ \"$STATE\" != \"running\" ] && [ \"$STATE\" != \"stopped\" ]; then\n"
                "  echo \"Instance " + instance.safe + " is $STATE. Aborting.\"\n"
                "  exit 1\n"
                "fi\n"
                "\n"
                "read -p \"Change " + instance.safe + " from " + current.safe + " to " + recommended.safe +
                "? This requires a stop/start. Type YES: \" CONFIRM\n"
                "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
                "\n")
          .act("if [ \"$STATE\" = \"running\" ]; then\n"
               "  aws ec2 stop-instances" + on + "\n"
               "  aws ec2 wait instance-stopped" + on + "\n"
               "fi",
               targets)
          .text("\n")
          .act("if ! " + modify + "; then\n"
               "  echo \"Type change of " + instance.safe + " failed; restoring its previous state.\"\n"
               "  if [ \"$STATE\" = \"running\" ]; then " + start + "; fi\n"
               "  exit 1\n"
               "fi\n"
               "if [ \"$STATE\" = \"running\" ]; then\n"
               "  " + start + "\n"
               "  echo \"Instance " + instance.safe + " changed to " + recommended.safe + " and started\"\n"
               "else\n"
               "  echo \"Instance " + instance.safe + " changed to " + recommended.safe + "; left stopped, as it was\"\n"
               "fi",
               targets)
          .str();

  const std::string terraform = quillmere_comment_line(rule_id(), instance.safe) +
                                "# Upgrade from " + current.safe + " to " + recommended.safe + "\n"
                                "# Update instance_type in your Terraform config:\n"
                                "# resource \"aws_instance\" \"...\" {\n"
                                "#   instance_type = \"" + recommended.safe + "\"\n"
                                "# }\n";

  const std::string indent = "        ";
  const std::string action =
      "|\n" +
      indent + read_state + "\n" +
      indent + "if [ \"$STATE\" != \"running\" ] && [ \"$STATE\" != \"stopped\" ]; then echo \"Instance " +
      instance.safe + " is $STATE. Aborting.\"; exit 1; fi\n" +
      indent + "if [ \"$STATE\" = \"running\" ]; then\n" +
      indent + "  aws ec2 stop-instances" + on + "\n" +
      indent + "  aws ec2 wait instance-stopped" + on + "\n" +
      indent + "fi\n" +
      indent + modify + "\n" +
      indent + "if [ \"$STATE\" = \"running\" ]; then " + start + "; fi";
  const std::string openops =
      "name: " + yaml_scalar("upgrade-instance-" + instance.safe) + "\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"Older-gen instance " + instance.safe + " (" + current.safe + ") \xe2\x80\x94 recommend " +
      recommended.safe + "\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      guarded_action_line("      ", action, targets) + "\n";

  return Remediation(false, true, script, terraform, openops, preconditions, 30,
                     {"Change instance type back to " + current.safe, "Restart instance"}, true,
                     "Requires stop/start cycle; verify application compatibility");
}

BlastRadiusLevel OlderGenEC2Instance::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                          const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(OlderGenEC2Instance);

}  // namespace quillmere
