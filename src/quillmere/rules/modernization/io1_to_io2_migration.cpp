#include "quillmere/rules/modernization/io1_to_io2_migration.hpp"

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"

namespace quillmere {

const RuleDeclaration Io1ToIo2Migration::kDeclaration{
    .rule_id = "AWS-EBS-003",
    .resource_type = "ec2:volume",
    .category = Category::MODERNIZATION,
    .required_permissions = permissions_at("AWS-EBS-003"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1,
                                    "Paginated list of io1 volumes (filtered by volume-type=io1)")},
};

namespace {

// An integer member as AWS sent it, 0 when absent.
OrderedJson count_or_zero(const nlohmann::json& volume, const char* key) {
  const auto it = volume.find(key);
  return it == volume.end() || it->is_null() ? OrderedJson(0) : OrderedJson(*it);
}

}  // namespace

std::vector<Finding> Io1ToIo2Migration::scan(aws::Session& session, const std::string& region,
                                             const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ec2 = run.client("ec2");

  std::vector<Finding> findings;
  const nlohmann::json filters = {{"Filters", {{{"Name", "volume-type"}, {"Values", {"io1"}}}}}};
  ec2->paginate_each("DescribeVolumes", filters, [&](const nlohmann::json& page) {
    for (const auto& volume : list_member(page, "Volumes")) {
      const std::string volume_id = required_text(volume, "VolumeId", "DescribeVolumes");
      const TagMap tags = tags_from_aws(list_member(volume, "Tags"));
      // Exemption only: parking keeps a resource from removal, not from advice.
      if (run.exempt(tags)) continue;

      const bool owned = has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
      const std::vector<ConfidenceSignal> signals = {{"io1_detected", true, 1.0, 1.0}};

      OrderedJson evidence = OrderedJson::object();
      evidence["current_volume_type"] = "io1";
      evidence["recommended_volume_type"] = "io2";
      evidence["volume_size_gb"] = count_or_zero(volume, "Size");
      evidence["provisioned_iops"] = count_or_zero(volume, "Iops");
      evidence["impact_scope_reason"] = "Online volume type modification \xe2\x80\x94 no detach or downtime required";
      evidence["cost_estimate_quality"] = "exact";
      evidence["lookback_days"] = 0;

      findings.push_back(run.finding(Finding{.resource_id = volume_id,
                                             .confidence = run.confidence(signals),
                                             .evidence = std::move(evidence),
                                             .tags = tags,
                                             .impact_scope = BlastRadiusLevel::LOW,
                                             .estimated_monthly_waste_usd = 0.0,
                                             .ownership_signal =
                                                 owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED}));
    }
    return true;
  });
  return findings;
}

Remediation Io1ToIo2Migration::generate_remediation(const Finding& finding) const {
  const ShellValue volume(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string migrate =
      "aws ec2 modify-volume --volume-id " + volume.quoted + " --volume-type io2 --region " + region.quoted;
  const std::string rollback =
      "aws ec2 modify-volume --volume-id " + volume.quoted + " --volume-type io1 --region " + region.quoted;

  const std::string script =
      BashProposal::about(rule_id(), "Migrate " + volume.safe + " from io1 to io2")
          .act(migrate, {&volume, &region})
          .after_act("echo \"Volume " + volume.safe + " migration to io2 initiated (online, no downtime)\"",
                     {&volume, &region})
          .str();

  const std::string terraform = quillmere_comment_line(rule_id(), volume.safe) +
                                "# Change volume type from io1 to io2\n"
                                "# resource \"aws_ebs_volume\" \"...\" {\n"
                                "#   type = \"io2\"\n"
                                "# }\n";

  const std::string openops =
      "name: " + yaml_scalar("migrate-io1-to-io2-" + volume.safe) + "\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"io1 volume " + volume.safe + " \xe2\x80\x94 recommend io2 migration (same price, better "
      "durability)\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      guarded_action_line("      ", "|\n        " + migrate, {&volume, &region}) + "\n";

  // An identifier that sanitising altered leaves the change to a person.
  const bool review = volume.altered || region.altered;
  std::vector<std::string> rollback_steps;
  if (review) rollback_steps.push_back(MANUAL_REVIEW_NOTE);
  rollback_steps.push_back(rollback);
  return Remediation(!review, review, script, terraform, openops, {"Verify no application-level io1 assumptions"}, 10,
                     rollback_steps, true, "Online migration with no downtime. io2 is a strict improvement over io1.");
}

BlastRadiusLevel Io1ToIo2Migration::assess_impact_scope(aws::Session&, const nlohmann::json&, const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(Io1ToIo2Migration);

}  // namespace quillmere
