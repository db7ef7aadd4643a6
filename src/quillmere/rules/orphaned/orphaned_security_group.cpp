#include "quillmere/rules/orphaned/orphaned_security_group.hpp"

#include <unordered_set>

#include "quillmere/core/impact_scope.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"

namespace quillmere {

const RuleDeclaration OrphanedSecurityGroup::kDeclaration{
    .rule_id = "AWS-SG-001",
    .resource_type = "ec2:security-group",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-SG-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
                  ApiCallDescriptor("ec2", "describe_security_groups", "fixed", 1,
                                    "Paginated; returns all SGs in the region"),
                  ApiCallDescriptor("ec2", "describe_network_interfaces", "per_resource", 1,
                                    "1 call per non-default SG to check ENI attachment")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.orphaned_security_group"); }

constexpr const char* kImpactReason = "Not referenced by other security groups or attached to resources";

// Every group id that a rule of any group names, inbound or outbound; a
// group that names itself counts too.
std::unordered_set<std::string> referenced_groups(const std::vector<nlohmann::json>& groups) {
  std::unordered_set<std::string> referenced;
  for (const auto& group : groups) {
    for (const char* direction : {"IpPermissions", "IpPermissionsEgress"}) {
      for (const auto& permission : group.value(direction, nlohmann::json::array())) {
        for (const auto& pair : list_member(permission, "UserIdGroupPairs")) {
          const std::string id = optional_text(pair, "GroupId");
          if (!id.empty()) referenced.insert(id);
        }
      }
    }
  }
  return referenced;
}

// Whether any network interface uses the group. Pages are followed until
// one holds an interface: EC2 may answer a filtered page empty and still
// have more.
bool has_network_interfaces(aws::Client& ec2, const std::string& group_id) {
  bool attached = false;
  const nlohmann::json filter = {{"Filters", {{{"Name", "group-id"}, {"Values", {group_id}}}}}};
  ec2.paginate_each("DescribeNetworkInterfaces", filter, [&](const nlohmann::json& page) {
    const auto it = page.find("NetworkInterfaces");
    attached = it != page.end() && it->is_array() && !it->empty();
    return !attached;
  });
  return attached;
}

}  // namespace

std::vector<Finding> OrphanedSecurityGroup::scan(aws::Session& session, const std::string& region,
                                                 const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ec2 = run.client("ec2");

  std::vector<nlohmann::json> groups;
  ec2->paginate_each("DescribeSecurityGroups", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& group : list_member(page, "SecurityGroups")) groups.push_back(group);
    return true;
  });
  // Built over every group, the skipped ones included: a reference from a
  // default, exempt or attached group still keeps the named group in use.
  const std::unordered_set<std::string> referenced = referenced_groups(groups);

  std::vector<Finding> findings;
  for (const auto& group : groups) {
    const std::string group_id = required_text(group, "GroupId", "DescribeSecurityGroups");
    const std::string group_name = optional_text(group, "GroupName");
    if (group_name == "default") continue;
    const TagMap tags = tags_from_aws(list_member(group, "Tags"));
    if (run.exempt_or_parked(tags)) continue;

    // Not knowing whether interfaces use the group is not knowing that it is unused.
    const auto attached = run.attempt(group_id, "DescribeNetworkInterfaces", "skipped: attachment unknown",
                                      [&] { return has_network_interfaces(*ec2, group_id); });
    if (!attached) {
      logger()->debug("Failed to check ENIs for {}", group_id);
      continue;
    }
    if (*attached) continue;
    const bool is_referenced = referenced.count(group_id) > 0;
    if (is_referenced) continue;

    const BlastRadiusLevel impact =
        assess_impact_scope(session, {{"GroupId", group_id}, {"is_referenced", is_referenced}}, region);

    OrderedJson evidence = OrderedJson::object();
    evidence["group_name"] = group_name;
    evidence["vpc_id"] = optional_text(group, "VpcId");
    evidence["is_attached"] = false;
    evidence["is_referenced_by_other_sgs"] = is_referenced;
    evidence["inbound_rules"] = list_member(group, "IpPermissions").size();
    evidence["outbound_rules"] = list_member(group, "IpPermissionsEgress").size();
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "exact";
    run.flag_expired_exemption(evidence, tags);

    findings.push_back(run.finding(Finding{.resource_id = group_id,
                                           .confidence = Confidence::HIGH,
                                           .evidence = std::move(evidence),
                                           .tags = tags,
                                           .impact_scope = impact,
                                           .estimated_monthly_waste_usd = 0.0,
                                           .ownership_signal = determine_ownership_non_blank(tags)}));
  }
  return findings;
}

Remediation OrphanedSecurityGroup::generate_remediation(const Finding& finding) const {
  const ShellValue group(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string remove =
      "aws ec2 delete-security-group --group-id " + group.quoted + " --region " + region.quoted;

  const std::string script =
      BashProposal::about(rule_id(), group.safe)
          .text("ENI_COUNT=$(aws ec2 describe-network-interfaces --filters " +
                shell_single_quote("Name=group-id,Values=" + group.safe) + " --region " + region.quoted +
                " --query 'length(NetworkInterfaces)' --output text)\n"
                "if [ \"$ENI_COUNT\" != \"0\" ]; then\n"
                "  echo \"SG " + group.safe + " is now in use. Aborting.\"\n"
                "  exit 1\n"
                "fi\n"
                "\n")
          .confirm("Delete security group " + group.safe)
          .text("\n")
          .act(remove, {&group, &region})
          .after_act("echo \"Deleted SG " + group.safe + "\"", {&group, &region})
          .str();

  const std::string terraform =
      quillmere_comment_line(rule_id(), group.safe) +
      guarded_removed_block("aws_security_group." + terraform_name("orphaned_" + group.safe), BlockLayout::COMPACT,
                            {&group});

  const std::string openops =
      "name: " + yaml_scalar("remediate-" + group.safe) + "\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"Orphaned SG " + group.safe + "\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      guarded_action_line("      ", yaml_scalar(remove), {&group, &region}) + "\n";

  return Remediation(true, true, script, terraform, openops,
                     {"Security group is not attached to any ENI",
                      "Security group is not referenced by other security groups"},
                     5, {"Recreate security group with the same inbound and outbound rules"}, true,
                     "None \xe2\x80\x94 security group is already unused");
}

BlastRadiusLevel OrphanedSecurityGroup::assess_impact_scope(aws::Session&, const nlohmann::json& resource,
                                                            const std::string&) const {
  DependencyContext context;
  if (resource.is_object()) {
    const auto it = resource.find("is_referenced");
    context.is_referenced_by_other_sgs = it != resource.end() && it->is_boolean() && it->get<bool>();
  }
  return BlastRadiusAssessor().assess(context);
}

QUILLMERE_REGISTER_RULE(OrphanedSecurityGroup);

}  // namespace quillmere
