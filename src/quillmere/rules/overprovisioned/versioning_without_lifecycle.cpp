#include "quillmere/rules/overprovisioned/versioning_without_lifecycle.hpp"

#include <algorithm>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/rules/s3_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration VersioningWithoutLifecycle::kDeclaration{
    .rule_id = "AWS-S3-004",
    .resource_type = "s3:bucket",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_at("AWS-S3-004"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all buckets (global)"),
                  ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1, "Region filter per bucket"),
                  ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource", 1, "Tag fetch per bucket"),
                  ApiCallDescriptor("s3", "get_bucket_versioning", "per_resource", 1,
                                    "Check versioning status per bucket"),
                  ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                    "Only for versioned buckets"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                                    "BucketSizeBytes for versioned buckets without noncurrent expiration (3-day "
                                    "window)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.overprovisioned.versioning_without_lifecycle"); }

constexpr double kNoncurrentOverheadRatio = 0.2;
constexpr double kMinBucketSizeBytes = 10737418240.0;  // 10 GiB
constexpr double kFullScoreGb = 100.0;
constexpr int kLookbackDays = 3;  // storage metrics are daily; three days always hold one
constexpr const char* kLifecycleRuleId = "quillmere-noncurrent-expiration";

bool non_empty_member(const nlohmann::json& rule, const char* key, bool is_list) {
  const auto it = rule.find(key);
  if (it == rule.end() || it->is_null()) return false;
  if (is_list ? !it->is_array() : !it->is_object()) {
    throw std::runtime_error(std::string("lifecycle rule member ") + key + " has an unexpected shape: " + it->dump());
  }
  return !it->empty();
}

}  // namespace

bool has_noncurrent_expiration(const nlohmann::json& rules) {
  for (const auto& rule : rules) {
    if (!rule.is_object()) throw std::runtime_error("a lifecycle rule is not an object: " + rule.dump());
    if (optional_text(rule, "Status") != "Enabled") continue;
    if (non_empty_member(rule, "NoncurrentVersionExpiration", false) ||
        non_empty_member(rule, "NoncurrentVersionTransitions", true)) {
      return true;
    }
  }
  return false;
}

std::vector<Finding> VersioningWithoutLifecycle::scan(aws::Session& session, const std::string& region,
                                                      const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto s3 = run.client("s3");

  std::vector<Finding> findings;
  for (const LocatedBucket& bucket : buckets_in_run_region(run, *s3)) {
    const std::string& name = bucket.name;
    const auto tags = s3_bucket_tags(run, *s3, name);
    if (!tags || run.exempt_or_parked(*tags)) continue;

    const auto versioned = run.attempt(name, "GetBucketVersioning", "skipped: versioning unknown", [&] {
      try {
        return optional_text(s3->call("GetBucketVersioning", {{"Bucket", name}}), "Status") == "Enabled";
      } catch (const std::exception&) {
        logger()->debug("Cannot check versioning for {}", name);
        throw;
      }
    });
    if (!versioned || !*versioned) continue;

    const auto expires =
        run.attempt(name, "GetBucketLifecycleConfiguration", "skipped: lifecycle configuration unknown", [&] {
          try {
            return has_noncurrent_expiration(s3_lifecycle_rules(*s3, name));
          } catch (const std::exception&) {
            logger()->debug("Lifecycle check error for {}", name);
            throw;
          }
        });
    if (!expires || *expires) continue;

    const auto size_bytes = s3_standard_storage_bytes(run, name, kLookbackDays);
    if (!size_bytes || *size_bytes < kMinBucketSizeBytes) continue;

    const double size_gb = *size_bytes / BYTES_PER_GB;
    const std::vector<ConfidenceSignal> signals = {
        {"versioning_enabled", true, 0.3, 1.0},
        {"no_noncurrent_expiration", true, 0.4, 1.0},
        {"large_bucket", size_gb, 0.3, std::min(size_gb / kFullScoreGb, 1.0)},
    };
    const double monthly_waste = py_round(size_gb * kS3StandardPricePerGb * kNoncurrentOverheadRatio, 2);

    OrderedJson evidence = OrderedJson::object();
    evidence["bucket_name"] = name;
    evidence["bucket_size_gb"] = py_round(size_gb, 1);
    evidence["versioning_status"] = "Enabled";
    evidence["has_noncurrent_expiration"] = false;
    evidence["estimated_noncurrent_overhead_pct"] = 20;
    evidence["impact_scope_reason"] = "Adding noncurrent version expiration does not affect current objects";
    evidence["cost_estimate_quality"] = "rough";
    evidence["lookback_days"] = kLookbackDays;

    findings.push_back(
        s3_bucket_finding(run, name, *tags, signals, std::move(evidence), BlastRadiusLevel::LOW, monthly_waste));
  }
  return findings;
}

Remediation VersioningWithoutLifecycle::generate_remediation(const Finding& finding) const {
  const ShellValue bucket(finding.resource_id);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  const std::string size = sanitize_shell_arg(evidence_number_text(finding.evidence, "bucket_size_gb", "0"));

  const std::string script =
      s3_lifecycle_merge_script(rule_id(), bucket, waste,
                                "# Adds a NoncurrentVersionExpiration lifecycle rule (30 days), beside the\n"
                                "# bucket's existing lifecycle rules; aborts if they cannot be read.\n"
                                "# Noncurrent versions older than 30 days are then deleted for good.\n",
                                kLifecycleRuleId,
                                "{\n"
                                "    \"ID\": rule_id,\n"
                                "    \"Status\": \"Enabled\",\n"
                                "    \"Filter\": {\"Prefix\": \"\"},\n"
                                "    \"NoncurrentVersionExpiration\": {\"NoncurrentDays\": 30},\n"
                                "}",
                                "About to add noncurrent-version-expiration lifecycle rule to $BUCKET",
                                "Lifecycle rule applied to $BUCKET");

  const std::string terraform = s3_lifecycle_terraform(rule_id(), bucket, "quillmere_noncurrent_" + bucket.safe,
                                                       "  rule {\n"
                                                       "    id     = \"quillmere-noncurrent-expiration\"\n"
                                                       "    status = \"Enabled\"\n"
                                                       "\n"
                                                       "    noncurrent_version_expiration {\n"
                                                       "      noncurrent_days = 30\n"
                                                       "    }\n"
                                                       "  }\n");

  const std::string openops = slack_approval_runbook(
      "noncurrent-expiry-" + bucket.safe,
      {"S3 bucket " + bucket.safe + " (" + size + " GB) has versioning",
       "enabled without noncurrent version expiration.", "Est. savings: $" + waste + "/mo"},
      "data-team", "      action: apply noncurrent-version-expiration lifecycle rule\n");

  return Remediation(false, true, script, terraform, openops,
                     {"No existing lifecycle rules that would conflict",
                      "Team accepts 30-day noncurrent version retention period"},
                     15,
                     {"Remove the noncurrent-version-expiration lifecycle rule",
                      "Note: stops further expiry but does NOT recover versions already deleted"},
                     false, "Noncurrent object versions older than 30 days will be permanently deleted");
}

BlastRadiusLevel VersioningWithoutLifecycle::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                 const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(VersioningWithoutLifecycle);

}  // namespace quillmere
