/*
 * Lists volumes in the available state, scores them by days since creation and renders the
 * deletion script, Terraform block and runbook for one finding. Exemption tags are the one ground
 * on which scan passes over a listed volume; age merely moves the confidence. For the rest, a
 * snapshot lookup fills a DependencyContext that decides the impact scope and its reason text, and
 * a failed lookup lands in the evidence without dropping the volume. Pricing and exemption data
 * are optional, and the scan still reports volumes without them. assess_impact_scope repeats the
 * snapshot lookup for a single resource.
 */
#include "quillmere/rules/orphaned/orphaned_ebs_volume.hpp"

#include <algorithm>
#include <stdexcept>

#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

// describe_snapshots is per_resource without a condition, since scan has no age test in front of
// it: volumes that are neither exempt nor parked all get the lookup.
const RuleDeclaration OrphanedEBSVolume::kDeclaration{
    .rule_id = "AWS-EBS-001",
    .resource_type = "ec2:volume",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-EBS-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, ""),
                  ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1, "Paginated; filtered to available volumes"),
                  ApiCallDescriptor("ec2", "describe_snapshots", "per_resource", 1,
                                    "1 call per available volume to check for backing snapshots (blast radius)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.orphaned_ebs_volume"); }

// Days since creation at which the confidence score reaches 1.0; a volume 7 days old scores 0.5.
constexpr double kScoreRampDays = 14.0;
// Reported in the evidence, while the score is computed from kScoreRampDays. Change both together,
// or the evidence will state another period than the one used.
constexpr int kLookbackDays = 14;
// Stands in when the record names no volume type, and then appears in the evidence as well as in
// the price lookup.
constexpr const char* kDefaultVolumeType = "gp2";
constexpr const char* kSnapshotsReason = "Has dependent snapshots that may be affected by deletion";
constexpr const char* kNoDependentsReason = "No downstream dependencies detected";

// Known snapshots outrank a failed probe, and the closing text is reached just when the lookup
// succeeded and counted none.
std::string impact_reason(const DependencyContext& context) {
  if (context.has_snapshots) return kSnapshotsReason;
  if (!context.failed_probes.empty()) return dependents_unknown_reason("Snapshots", context.failed_probes);
  return kNoDependentsReason;
}

}  // namespace

DependencyContext volume_snapshot_dependencies(aws::Client& ec2, const std::string& volume_id,
                                               const FailedProbe& failed) {
  DependencyContext context;
  // Limits the search to snapshots the account owns. Snapshots of the volume held by other
  // accounts are not counted.
  const nlohmann::json params = {
      {"Filters", nlohmann::json::array({{{"Name", "volume-id"}, {"Values", nlohmann::json::array({volume_id})}}})},
      {"OwnerIds", nlohmann::json::array({"self"})}};
  try {
    // Summed over the pages, so replies with 1000 and 3 snapshots give 1003. A page without the
    // list, or with a null one, adds nothing; a list of the wrong type throws into the handler
    // below.
    int count = 0;
    ec2.paginate_each("DescribeSnapshots", params, [&](const nlohmann::json& page) {
      const auto snapshots = page.find("Snapshots");
      if (snapshots == page.end() || snapshots->is_null()) return true;
      if (!snapshots->is_array()) throw std::runtime_error("DescribeSnapshots reply: Snapshots is not a list");
      count += static_cast<int>(snapshots->size());
      return true;
    });
    // Set after the last page. When a later page fails, the count so far is discarded and the
    // context reports a failed probe, not a number that is too low.
    context.has_snapshots = count > 0;
    context.snapshot_count = count;
  } catch (const std::exception& e) {
    logger()->debug("Failed to check snapshots for {}: {}", volume_id, e.what());
    context.failed_probes.push_back(failed("DescribeSnapshots", e));
  }
  return context;
}

std::vector<Finding> OrphanedEBSVolume::scan(aws::Session& session, const std::string& region,
                                             const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  // Both pointers may be null. Without an exemption checker no volume is skipped for its tags, and
  // without an estimator the waste fields stay empty.
  const CostEstimator* pricing = run.pricing();
  const ExemptionChecker* exemptions = run.exemptions();
  auto ec2 = run.client("ec2");

  std::vector<Finding> findings;
  // EC2 filters by state, so the loop does not test it again and the evidence can state
  // "available" as a constant.
  const nlohmann::json listing = {
      {"Filters", nlohmann::json::array({{{"Name", "status"}, {"Values", nlohmann::json::array({"available"})}}})}};
  ec2->paginate_each("DescribeVolumes", listing, [&](const nlohmann::json& page) {
    for (const auto& volume : list_member(page, "Volumes")) {
      const std::string volume_id = required_text(volume, "VolumeId", "DescribeVolumes");
      const TagMap tags = tags_from_aws(list_member(volume, "Tags"));
      // Exempt and parked are tested apart so that the debug log names which one applied. Both
      // come before the snapshot lookup, which saves that call for skipped volumes.
      if (exemptions && exemptions->is_exempt(tags, run.scan_time())) {
        logger()->debug("Skipping exempt volume {}", volume_id);
        continue;
      }
      if (exemptions && exemptions->is_parked(tags)) {
        logger()->debug("Skipping parked volume {}", volume_id);
        continue;
      }

      const TimePoint created = required_time(volume, "CreateTime", "DescribeVolumes");
      const double days = days_since(created, run.scan_time());
      // A single signal with weight 1.0, so the score is the age share alone: 3.5 days give 3.5/14
      // = 0.25, and from 14 days on the min holds it at 1.0.
      const Confidence confidence =
          run.confidence({{"unattached_duration_days", days, 1.0, std::min(days / kScoreRampDays, 1.0)}});

      // The lambda ties a failure to this volume's id in the run's records. The lookup still
      // returns a context, so the volume is reported either way.
      const DependencyContext dependents = volume_snapshot_dependencies(
          *ec2, volume_id, [&](const std::string& operation, const std::exception& e) { return run.probe_failed(volume_id, operation, e); });
      const BlastRadiusLevel scope = BlastRadiusAssessor().assess(dependents);

      const std::string volume_type = optional_text(volume, "VolumeType", kDefaultVolumeType);
      const OrderedJson size_gb = volume.contains("Size") && !volume["Size"].is_null() ? volume["Size"] : nlohmann::json(0);
      // Left empty without an estimator, which keeps "not priced" distinct from a waste of zero.
      // The discounted and cumulative figures below are derived from the same optional.
      std::optional<double> monthly_waste;
      if (pricing) {
        monthly_waste = pricing->estimate_monthly_waste("ec2_volume", region, volume_type,
                                                        size_gb.is_number() ? size_gb.get<double>() : 0.0);
      }

      OrderedJson evidence = OrderedJson::object();
      evidence["volume_type"] = volume_type;
      evidence["size_gb"] = size_gb;
      evidence["status"] = "available";
      evidence["create_time"] = isoformat(created);
      // Counted from creation, so it is an upper bound: a volume created 100 days ago and detached
      // yesterday shows 100.
      evidence["days_unattached"] = py_round(days, 1);
      evidence["lookback_days"] = kLookbackDays;
      evidence["impact_scope_reason"] = impact_reason(dependents);
      add_failed_probes(evidence, dependents);
      evidence["cost_estimate_quality"] = "approximate";
      run.flag_expired_exemption(evidence, tags);

      findings.push_back(run.finding(Finding{.resource_id = volume_id,
                                             .confidence = confidence,
                                             .evidence = std::move(evidence),
                                             .tags = tags,
                                             .impact_scope = scope,
                                             .estimated_monthly_waste_usd = monthly_waste,
                                             .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                                             .cumulative_waste_usd = run.cumulative_since(monthly_waste, created),
                                             .ownership_signal = determine_ownership_non_blank(tags)}));
    }
    return true;
  });
  return findings;
}

// In the script, set -e makes a failed describe, for instance on a deleted volume, stop at the
// STATUS assignment, before the approval. A volume in another state reaches the comparison and
// stops there with a message.
Remediation OrphanedEBSVolume::generate_remediation(const Finding& finding) const {
  const ShellValue volume(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  const std::string confidence = to_string(finding.confidence);
  // Shared by the shell script and the Terraform text, which works because "#" starts a comment in
  // both. The script puts its "#!" line in front, as the system honours that just at the very
  // start of a file.
  const std::string header = "# Quillmere Remediation \xe2\x80\x94 " + rule_id() + "\n"
                             "# Finding: " + ShellValue(finding.finding_id).safe + "\n"
                             "# Resource: " + volume.safe + "\n"
                             "# Est. Monthly Waste: $" + waste + "\n"
                             "# Confidence: " + confidence + "\n"
                             "# Blast Radius: " + to_string(finding.impact_scope) + "\n";

  // The state is read again right before the approval: a volume that was
  // attached (or deleted) since the scan stops the script.
  const std::string script =
      "#!/bin/bash\n" + header +
      "#\n"
      "# PRECONDITIONS:\n"
      "#   1. Volume is still in 'available' state\n"
      "#   2. Volume is not the source of active snapshots in use\n"
      "#\n"
      "set -euo pipefail\n"
      "\n"
      "VOLUME_ID=" + volume.quoted + "\n"
      "REGION=" + region.quoted + "\n"
      "\n"
      "# Precondition: verify volume still exists and is available\n"
      "STATUS=$(aws ec2 describe-volumes --volume-ids \"$VOLUME_ID\" --region \"$REGION\" "
      "--query 'Volumes[0].State' --output text 2>/dev/null)\n"
      "if [ \"$STATUS\" != \"available\" ]; then\n"
      "  echo \"Volume $VOLUME_ID is not in available state (current: $STATUS). Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "\n" +
      approval_gate("echo \"About to DELETE volume $VOLUME_ID in $REGION\"\n") + "\n" +
      guarded_command("aws ec2 delete-volume --volume-id \"$VOLUME_ID\" --region \"$REGION\"", {&volume, &region}) +
      "\n" +
      guarded_line("echo \"Deleted volume $VOLUME_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"", {&volume, &region}) + "\n";

  // As with snapshots, the resource name is built from the id, since the finding holds no
  // Terraform address.
  const std::string terraform =
      header + "\n" +
      guarded_removed_block("aws_ebs_volume." + terraform_name("orphaned_" + volume.safe), BlockLayout::SPACED,
                            {&volume});

  // Carries the quoted values inline for the runbook; yaml_scalar then wraps the finished command,
  // so shell quoting has to be applied first.
  const std::string remove = "aws ec2 delete-volume --volume-id " + volume.quoted + " --region " + region.quoted;
  // The log step is joined to the action text passed as the last argument. Its two-space indent
  // makes it a step of its own, whereas the action line sits six spaces deep inside the step
  // before it.
  const std::string openops =
      "# Quillmere Remediation \xe2\x80\x94 " + rule_id() + "\n" +
      slack_approval_runbook("remediate-" + volume.safe,
                             {"Orphaned EBS volume " + volume.safe + " in " + region.safe, "Monthly waste: $" + waste,
                              "Confidence: " + confidence},
                             "resource-owner",
                             guarded_action_line("      ", yaml_scalar(remove), {&volume, &region}) + "\n"
                             "  - log:\n"
                             "      outcome: completed\n");

  // Positional arguments again. The rollback texts offer ways to rebuild the volume, and the flag
  // after them is true, where the snapshot rule passes false with its warning that nothing can be
  // recovered.
  return Remediation(false, true, script, terraform, openops,
                     {"Volume is in 'available' state", "Volume is not the source of active snapshots in use"}, 10,
                     {"Restore volume from snapshot if one exists",
                      "Recreate volume with same configuration (type, size, AZ)"},
                     true, "Permanent data loss if volume contains unsnapshotted data");
}

BlastRadiusLevel OrphanedEBSVolume::assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                                        const std::string& region) const {
  // Member lookup by key needs a JSON object, so anything else gives an empty id.
  const std::string volume_id = resource.is_object() ? optional_text(resource, "VolumeId") : std::string();
  auto ec2 = session.client("ec2", region);
  const DependencyContext dependents = volume_snapshot_dependencies(
      *ec2, volume_id, failed_probe_text);
  return BlastRadiusAssessor().assess(dependents);
}

// Has to stay below kDeclaration, which the rule's constructor passes on and which must be
// initialised first.
QUILLMERE_REGISTER_RULE(OrphanedEBSVolume);

}  // namespace quillmere
