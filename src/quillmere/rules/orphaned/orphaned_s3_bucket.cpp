#include "quillmere/rules/orphaned/orphaned_s3_bucket.hpp"

#include <algorithm>
#include <stdexcept>

#include "quillmere/core/impact_scope.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/rules/s3_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration OrphanedS3Bucket::kDeclaration{
    .rule_id = "AWS-S3-001",
    .resource_type = "s3:bucket",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-S3-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
                  ApiCallDescriptor("s3", "list_buckets", "fixed", 1),
                  ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1,
                                    "1 call per bucket to filter to target region"),
                  ApiCallDescriptor("s3", "list_objects_v2", "per_resource_conditional", 1,
                                    "1 call per in-region bucket to check emptiness"),
                  ApiCallDescriptor("s3", "list_object_versions", "per_resource_conditional", 1,
                                    "1 call per empty in-region bucket to check for noncurrent versions and delete "
                                    "markers"),
                  ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                    "1 call per empty in-region bucket"),
                  ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource_conditional", 1,
                                    "1 call per empty bucket without lifecycle"),
                  ApiCallDescriptor("s3", "get_bucket_notification_configuration", "per_resource_conditional", 1,
                                    "1 call per candidate bucket to assess blast radius")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.orphaned_s3_bucket"); }

constexpr double kAgeScoreDays = 60.0;
constexpr int kLookbackDays = 60;

// Key presence alone marks a bucket as owned, an empty value included.
const std::vector<std::string>& owner_keys() {
  static const std::vector<std::string> keys = {"Owner", "owner", "Team", "team", "Environment", "environment"};
  return keys;
}

// No page of the listing holds a key. Pages are followed only until one
// holds something, so a listing that starts with an empty page is not
// taken for an empty bucket.
bool holds_no_objects(aws::Client& s3, const std::string& bucket) {
  bool empty = true;
  s3.paginate_each("ListObjectsV2", {{"Bucket", bucket}, {"MaxKeys", 1}}, [&](const nlohmann::json& page) {
    if (page.value("KeyCount", 0LL) > 0 || !list_member(page, "Contents").empty()) empty = false;
    return empty;
  });
  return empty;
}

// No object version and no delete marker either: a versioned bucket whose
// current objects are gone still stores (and bills) its older versions.
bool holds_no_versions(aws::Client& s3, const std::string& bucket) {
  bool empty = true;
  s3.paginate_each("ListObjectVersions", {{"Bucket", bucket}, {"MaxKeys", 1}}, [&](const nlohmann::json& page) {
    for (const char* key : {"Versions", "DeleteMarkers"}) {
      if (!page.value(key, nlohmann::json::array()).empty()) empty = false;
    }
    return empty;
  });
  return empty;
}

}  // namespace

std::vector<Finding> OrphanedS3Bucket::scan(aws::Session& session, const std::string& region,
                                            const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto s3 = run.client("s3");

  std::vector<Finding> findings;
  for (const LocatedBucket& bucket : buckets_in_run_region(run, *s3)) {
    const std::string& name = bucket.name;
    const TimePoint created = required_time(bucket.listing, "CreationDate", "ListBuckets");

    const auto no_objects = run.attempt(name, "ListObjectsV2", "skipped: emptiness unknown",
                                        [&] { return holds_no_objects(*s3, name); });
    if (!no_objects) {
      logger()->debug("Cannot list objects in {}, skipping", name);
      continue;
    }
    if (!*no_objects) continue;
    const auto no_versions = run.attempt(name, "ListObjectVersions", "skipped: emptiness unknown",
                                         [&] { return holds_no_versions(*s3, name); });
    if (!no_versions) {
      logger()->debug("Cannot list object versions in {}, skipping", name);
      continue;
    }
    if (!*no_versions) continue;

    const auto lifecycle = s3_bucket_lifecycle(run, *s3, name);
    if (!lifecycle) {
      logger()->debug("Lifecycle check error for {}", name);
      continue;
    }
    if (lifecycle->configured) continue;

    const auto tags = s3_bucket_tags(run, *s3, name);
    if (!tags || run.exempt_or_parked(*tags)) continue;

    const bool untagged = !has_owner_tag(*tags, owner_keys(), OwnerTagTest::KEY_PRESENT);
    const double age_days = days_since(created, run.scan_time());

    std::vector<ConfidenceSignal> signals = {{"is_empty", true, 0.3, 1.0}, {"no_lifecycle", true, 0.2, 1.0}};
    if (untagged) signals.push_back({"untagged", true, 0.2, 1.0});
    signals.push_back({"age_days", age_days, 0.3, std::min(age_days / kAgeScoreDays, 1.0)});

    const DependencyContext dependents = s3_notification_dependencies(*s3, name, &run);
    const BlastRadiusLevel impact = BlastRadiusAssessor().assess(dependents);

    OrderedJson evidence = OrderedJson::object();
    evidence["is_empty"] = true;
    evidence["has_lifecycle"] = false;
    evidence["is_untagged"] = untagged;
    evidence["days_since_creation"] = py_round(age_days, 1);
    evidence["create_time"] = isoformat(created);
    evidence["lookback_days"] = kLookbackDays;
    evidence["impact_scope_reason"] = s3_notification_impact_reason(dependents);
    add_failed_probes(evidence, dependents);
    evidence["cost_estimate_quality"] = "exact";
    run.flag_expired_exemption(evidence, *tags);

    findings.push_back(run.finding(
        Finding{.resource_id = name,
                .confidence = run.confidence(signals),
                .evidence = std::move(evidence),
                .tags = *tags,
                .impact_scope = impact,
                .estimated_monthly_waste_usd = 0.0,
                .adjusted_monthly_waste_usd = run.discounted(0.0),
                .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED}));
  }
  return findings;
}

Remediation OrphanedS3Bucket::generate_remediation(const Finding& finding) const {
  const ShellValue bucket(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string remove = "aws s3 rb " + shell_single_quote("s3://" + bucket.safe) + " --region " + region.quoted;

  // The two checks only read; the removal is the one command that changes
  // anything, and S3 itself refuses to remove a bucket that is not empty.
  const std::string script =
      "#!/bin/bash\n"
      "# Quillmere Remediation \xe2\x80\x94 " + rule_id() + "\n"
      "# Bucket: " + bucket.safe + "\n"
      "set -euo pipefail\n"
      "\n"
      "# Check versioning \xe2\x80\x94 aws s3 rb fails on versioned buckets\n"
      "VERSIONING=$(aws s3api get-bucket-versioning --bucket " + bucket.quoted +
      " --query 'Status' --output text 2>/dev/null)\n"
      "if [ \"$VERSIONING\" = \"Enabled\" ] || [ \"$VERSIONING\" = \"Suspended\" ]; then\n"
      "  echo \"WARNING: Bucket " + bucket.safe + " has versioning ($VERSIONING).\"\n"
      "  echo \"Delete all object versions first, then re-run this script.\"\n"
      "  exit 1\n"
      "fi\n"
      "\n"
      "COUNT=$(aws s3api list-objects-v2 --bucket " + bucket.quoted +
      " --max-items 1 --query 'KeyCount' --output text 2>/dev/null)\n"
      "if [ \"$COUNT\" != \"0\" ]; then\n"
      "  echo \"Bucket " + bucket.safe + " is no longer empty. Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "\n" +
      typed_confirmation("Delete bucket " + bucket.safe) +
      "\n" +
      guarded_command(remove, {&bucket, &region}) + "\n" +
      guarded_line("echo \"Deleted bucket " + bucket.safe + "\"", {&bucket, &region}) + "\n";

  const std::string terraform =
      quillmere_comment_line(rule_id(), bucket.safe) +
      guarded_removed_block("aws_s3_bucket." + terraform_name("orphaned_" + bucket.safe), BlockLayout::COMPACT,
                            {&bucket});

  const std::string openops =
      "name: " + yaml_scalar("remediate-" + bucket.safe) + "\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"Orphaned S3 bucket " + bucket.safe + "\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      guarded_action_line("      ", yaml_scalar(remove), {&bucket, &region}) + "\n";

  return Remediation(false, true, script, terraform, openops,
                     {"Bucket is empty", "Bucket versioning is disabled, or all object versions have been deleted",
                      "Bucket has no event notifications"},
                     10, {"Recreate bucket with the same name and configuration"}, true,
                     "Bucket name may be claimed by another account after deletion");
}

BlastRadiusLevel OrphanedS3Bucket::assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                                       const std::string& region) const {
  const std::string bucket = resource.is_object() ? resource.value("Name", "") : "";
  auto s3 = session.client("s3", region);
  return BlastRadiusAssessor().assess(s3_notification_dependencies(*s3, bucket, nullptr));
}

QUILLMERE_REGISTER_RULE(OrphanedS3Bucket);

}  // namespace quillmere
