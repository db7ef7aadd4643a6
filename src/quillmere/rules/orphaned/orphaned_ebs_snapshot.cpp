/*
 * Finds the account's own snapshots whose source volume is gone, turns them into findings and
 * renders the deletion script, Terraform block and runbook for one finding. The scan drops a
 * snapshot as soon as one test fails, in the order exemption tags, volume lookup, age, so
 * DescribeImages is asked just for the survivors. That image lookup fills one DependencyContext,
 * from which the impact scope, the reason text and the failed-probe evidence are all derived, so
 * the three agree. assess_impact_scope runs the same lookup without a scan. Remediation works from
 * the stored finding alone and leaves fresh checks to the script it writes.
 */
#include "quillmere/rules/orphaned/orphaned_ebs_snapshot.hpp"

#include <algorithm>
#include <stdexcept>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/orphaned/ec2_storage_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

// The api_calls list has to follow scan. describe_images is conditional because the code reaches
// it after the volume and age tests, while describe_volumes is asked for snapshots that carry a
// volume id and are neither exempt nor parked.
const RuleDeclaration OrphanedEBSSnapshot::kDeclaration{
    .rule_id = "AWS-SNAP-001",
    .resource_type = "ec2:snapshot",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-SNAP-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, ""),
                  ApiCallDescriptor("ec2", "describe_snapshots", "fixed", 1,
                                    "Paginated; filtered to self-owned snapshots"),
                  ApiCallDescriptor("ec2", "describe_volumes", "per_resource", 1,
                                    "1 call per snapshot to check whether source volume still exists"),
                  ApiCallDescriptor("ec2", "describe_images", "per_resource_conditional", 1,
                                    "1 call per orphaned snapshot candidate to check AMI references (blast radius)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.orphaned_ebs_snapshot"); }

// Compared with a strict less-than, so a snapshot aged exactly 14.0 days is reported and one aged
// 13.9 is not.
constexpr double kMinAgeDays = 14.0;
// Age at which the age signal reaches its full score of 1.0. At the 14-day minimum the score is
// 14/30, about 0.47, so a reported snapshot never scores below that.
constexpr double kAgeScoreDays = 30.0;
// Copied into the evidence as it stands; neither the age cut-off nor the score reads it, so
// changing it alters no selection.
constexpr int kLookbackDays = 30;
constexpr const char* kReferencedReason = "Snapshot referenced by AMI(s)";
constexpr const char* kOrphanedReason = "Source volume deleted and no AMI references";

// One loader for the life of the process, this rule's own; it loads its
// file on first use and tries again on the next look-up when that fails.
const SnapshotLoader& snap_snapshot() {
  // A function-local static is built on the first call, and C++ guarantees that concurrent first
  // calls build it once. Callers get a reference to the shared object, not a copy.
  static const SnapshotLoader loader;
  return loader;
}

// A found image outranks a failed probe. For contexts from snapshot_image_dependencies the two do
// not occur together, because the image list is stored after the last page has been read without
// error.
std::string impact_reason(const DependencyContext& context) {
  if (!context.referenced_by_resources.empty()) return kReferencedReason;
  if (!context.failed_probes.empty()) return dependents_unknown_reason("AMI references", context.failed_probes);
  return kOrphanedReason;
}

}  // namespace

bool ebs_volume_exists(aws::Client& ec2, const std::string& volume_id) {
  // A snapshot record without a VolumeId arrives here as an empty id. It is answered without a
  // call and goes on through the scan as one whose volume is gone.
  if (volume_id.empty()) return false;
  try {
    const auto reply = ec2.call("DescribeVolumes", {{"VolumeIds", nlohmann::json::array({volume_id})}});
    const auto volumes = reply.find("Volumes");
    // A missing or null list counts as no volume, but a value of another type throws. The caller
    // then treats the volume as unknown instead of reading a malformed reply as proof of deletion.
    if (volumes == reply.end() || volumes->is_null()) return false;
    if (!volumes->is_array()) throw std::runtime_error("DescribeVolumes reply: Volumes is not a list");
    return !volumes->empty();
  } catch (const aws::ServiceError& e) {
    // Other service errors, such as throttling or denied access, say nothing about the volume. The
    // bare throw passes on the original exception with its type and code intact, and scan's
    // run.attempt turns it into a skip.
    if (e.code() == "InvalidVolume.NotFound") return false;
    throw;
  }
}

DependencyContext snapshot_image_dependencies(aws::Client& ec2, const std::string& snapshot_id,
                                              const FailedProbe& failed) {
  DependencyContext context;
  // The filter makes EC2 do the matching, so the replies hold just own images with this snapshot
  // in their block device mappings and need no further test here.
  const nlohmann::json params = {
      {"Owners", nlohmann::json::array({"self"})},
      {"Filters", nlohmann::json::array({{{"Name", "block-device-mapping.snapshot-id"},
                                          {"Values", nlohmann::json::array({snapshot_id})}}})}};
  try {
    // Collected in a local list and moved into the context once all pages are read. If page three
    // fails, the images of pages one and two are dropped and the context carries the failed probe
    // instead of a partial list.
    std::vector<std::string> images;
    ec2.paginate_each("DescribeImages", params, [&](const nlohmann::json& page) {
      const auto found = page.find("Images");
      if (found == page.end() || found->is_null()) return true;
      if (!found->is_array()) throw std::runtime_error("DescribeImages reply: Images is not a list");
      // An image without an id is kept under a placeholder. Dropping it could leave the list empty
      // and make a referenced snapshot look unreferenced.
      for (const auto& image : *found) images.push_back(optional_text(image, "ImageId", "(unnamed image)"));
      return true;
    });
    context.referenced_by_resources = std::move(images);
  } catch (const std::exception& e) {
    logger()->debug("Failed to check AMI references for {}: {}", snapshot_id, e.what());
    // The handler also catches the runtime_error thrown by the page callback, so a malformed reply
    // is recorded like a failed call and does not end the scan.
    context.failed_probes.push_back(failed("DescribeImages", e));
  }
  return context;
}

std::vector<Finding> OrphanedEBSSnapshot::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ec2 = run.client("ec2");

  std::vector<Finding> findings;
  ec2->paginate_each("DescribeSnapshots", {{"OwnerIds", nlohmann::json::array({"self"})}},
                     [&](const nlohmann::json& page) {
    for (const auto& snapshot : list_member(page, "Snapshots")) {
      const std::string snapshot_id = required_text(snapshot, "SnapshotId", "DescribeSnapshots");
      const std::string volume_id = optional_text(snapshot, "VolumeId");
      const TagMap tags = tags_from_aws(list_member(snapshot, "Tags"));
      // Tested before any lookup, so exempt and parked snapshots cost no further API calls.
      if (run.exempt_or_parked(tags)) continue;

      // Only "not found" proves the volume gone; any other failure leaves it
      // unknown, and the snapshot is skipped rather than called orphaned.
      const std::optional<bool> volume_exists =
          run.attempt(snapshot_id, "DescribeVolumes", "skipped: source volume unknown",
                      [&] { return ebs_volume_exists(*ec2, volume_id); });
      // The empty optional (lookup failed) must be tested first, since dereferencing it would be
      // undefined behaviour. Past this line the volume is known to be gone.
      if (!volume_exists || *volume_exists) continue;

      const TimePoint started = required_time(snapshot, "StartTime", "DescribeSnapshots");
      // Measured against the run's scan time, not the current clock, so a long scan judges its
      // first and last snapshot by the same instant.
      const double age = days_since(started, run.scan_time());
      if (age < kMinAgeDays) continue;

      const std::string description = optional_text(snapshot, "Description");
      const bool has_description = !description.empty();
      // Rows hold name, observed value, weight and score; the weights 0.5, 0.3 and 0.2 add up to
      // 1. At 21 days the age score is 21/30 = 0.7, so the weighted sum is 0.5 + 0.21 + 0.2 = 0.91
      // without a description and 0.71 with one. The min keeps the age score at 1.0 beyond 30
      // days.
      const Confidence confidence = run.confidence({
          {"volume_deleted", true, 0.5, 1.0},
          {"age_days", age, 0.3, std::min(age / kAgeScoreDays, 1.0)},
          {"has_description", has_description, 0.2, has_description ? 0.0 : 1.0},
      });

      const DependencyContext dependents = snapshot_image_dependencies(
          *ec2, snapshot_id, [&](const std::string& operation, const std::exception& e) { return run.probe_failed(snapshot_id, operation, e); });
      const BlastRadiusLevel scope = BlastRadiusAssessor().assess(dependents);

      // The reply's value is kept as JSON for the evidence, and a missing or null size becomes 0.
      // contains has to come first, because operator[] on a const JSON object requires the key to
      // exist.
      const OrderedJson size_gb =
          snapshot.contains("VolumeSize") && !snapshot["VolumeSize"].is_null() ? snapshot["VolumeSize"] : nlohmann::json(0);
      // A size that is not a number is priced as 0 GB here, while the evidence still shows the
      // value as received.
      const double size = size_gb.is_number() ? size_gb.get<double>() : 0.0;
      const double monthly_waste = size * ebs_snapshot_price_per_gb(region, snap_snapshot(), *logger());

      OrderedJson evidence = OrderedJson::object();
      evidence["snapshot_id"] = snapshot_id;
      evidence["source_volume_id"] = volume_id;
      evidence["volume_deleted"] = true;
      evidence["size_gb"] = size_gb;
      evidence["age_days"] = py_round(age, 1);
      evidence["start_time"] = isoformat(started);
      evidence["description"] = description;
      evidence["lookback_days"] = kLookbackDays;
      evidence["impact_scope_reason"] = impact_reason(dependents);
      add_failed_probes(evidence, dependents);
      evidence["cost_estimate_quality"] = "approximate";
      run.flag_expired_exemption(evidence, tags);

      // The evidence is moved into the finding, so further keys have to be added above this point.
      findings.push_back(run.finding(Finding{.resource_id = snapshot_id,
                                             .confidence = confidence,
                                             .evidence = std::move(evidence),
                                             .tags = tags,
                                             .impact_scope = scope,
                                             .estimated_monthly_waste_usd = monthly_waste,
                                             .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                                             .ownership_signal = determine_ownership_non_blank(tags)}));
    }
    return true;
  });
  return findings;
}

// The script sets -e before its first AWS call, so a failed describe ends it at the assignment and
// the delete is not reached. Both counts are compared as text with "0"; any other output,
// including an empty one, aborts.
Remediation OrphanedEBSSnapshot::generate_remediation(const Finding& finding) const {
  // ShellValue offers two forms: quoted goes where a shell parses the value, safe goes into
  // comments, names and messages. Swapping them would put quotes into the text or an unquoted
  // value into a command.
  const ShellValue snapshot(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);

  // Right before the delete, and after the confirmation, the script checks
  // again that no image maps the snapshot and no volume is being restored
  // from it: anything that started to use it since the scan stops it.
  const std::string script =
      "#!/bin/bash\n"
      "# Quillmere Remediation \xe2\x80\x94 " + rule_id() + "\n"
      "# Finding: " + ShellValue(finding.finding_id).safe + "\n"
      "# Resource: " + snapshot.safe + "\n"
      "# Est. Monthly Waste: $" + waste + "\n"
      "# Confidence: " + to_string(finding.confidence) + "\n"
      "#\n"
      "set -euo pipefail\n"
      "\n"
      "SNAPSHOT_ID=" + snapshot.quoted + "\n"
      "REGION=" + region.quoted + "\n"
      "\n" +
      approval_gate("echo \"About to DELETE snapshot $SNAPSHOT_ID in $REGION\"\n") +
      "\n"
      "# Re-check right before deleting: abort if an AMI or a volume restore uses the snapshot\n"
      "AMI_REFS=$(aws ec2 describe-images --owners self "
      "--filters \"Name=block-device-mapping.snapshot-id,Values=$SNAPSHOT_ID\" --region \"$REGION\" "
      "--query 'length(Images)' --output text)\n"
      "if [ \"$AMI_REFS\" != \"0\" ]; then\n"
      "  echo \"Snapshot $SNAPSHOT_ID is referenced by $AMI_REFS AMI(s). Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "RESTORES=$(aws ec2 describe-volumes "
      "--filters \"Name=snapshot-id,Values=$SNAPSHOT_ID\" \"Name=status,Values=creating\" --region \"$REGION\" "
      "--query 'length(Volumes)' --output text)\n"
      "if [ \"$RESTORES\" != \"0\" ]; then\n"
      "  echo \"Snapshot $SNAPSHOT_ID is being restored to $RESTORES volume(s). Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "\n" +
      guarded_command("aws ec2 delete-snapshot --snapshot-id \"$SNAPSHOT_ID\" --region \"$REGION\"",
                      {&snapshot, &region}) +
      "\n" +
      guarded_line("echo \"Deleted snapshot $SNAPSHOT_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"", {&snapshot, &region}) +
      "\n";

  // The finding holds no Terraform address, so the resource name is derived from the snapshot id
  // with an "orphaned_" prefix.
  const std::string terraform =
      remediation_banner(rule_id(), snapshot.safe) + "\n" +
      guarded_removed_block("aws_ebs_snapshot." + terraform_name("orphaned_" + snapshot.safe), BlockLayout::SPACED,
                            {&snapshot});

  // The runbook has no shell variables to refer to, so the values stand in the command itself.
  // Shell quoting comes first and yaml_scalar wraps the result later: the YAML parser removes its
  // own layer and hands the shell an intact command.
  const std::string remove =
      "aws ec2 delete-snapshot --snapshot-id " + snapshot.quoted + " --region " + region.quoted;
  const std::string openops = slack_approval_runbook(
      "remediate-" + snapshot.safe,
      {"Orphaned EBS snapshot " + snapshot.safe + " in " + region.safe,
       "Source volume deleted. Monthly waste: $" + waste},
      "resource-owner", guarded_action_line("      ", yaml_scalar(remove), {&snapshot, &region}) + "\n");

  // The arguments are positional and several are plain bools, so swapping two of them still
  // compiles. Check the order against the constructor before editing.
  return Remediation(false, true, script, terraform, openops,
                     {"Snapshot is not referenced by any AMI", "No pending volume restores from this snapshot"}, 10,
                     {"Warning: snapshot deletion is irreversible", "No recovery path exists after deletion"}, false,
                     "Permanent data loss \xe2\x80\x94 snapshot cannot be recovered");
}

BlastRadiusLevel OrphanedEBSSnapshot::assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                                          const std::string& region) const {
  // A resource that is not a JSON object yields an empty id here, because looking up a member by
  // key needs an object.
  const std::string snapshot_id = resource.is_object() ? optional_text(resource, "SnapshotId") : std::string();
  auto ec2 = session.client("ec2", region);
  // There is no RuleRun here to record failures with, so failed_probe_text supplies the entry and
  // a failed lookup shows up just in the returned level.
  const DependencyContext dependents = snapshot_image_dependencies(
      *ec2, snapshot_id, failed_probe_text);
  return BlastRadiusAssessor().assess(dependents);
}

// Stands below kDeclaration because statics in one source file are initialised from top to bottom,
// and the rule's constructor hands that declaration to BaseRule.
QUILLMERE_REGISTER_RULE(OrphanedEBSSnapshot);

}  // namespace quillmere
