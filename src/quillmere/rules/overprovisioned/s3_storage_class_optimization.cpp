#include "quillmere/rules/overprovisioned/s3_storage_class_optimization.hpp"

#include <algorithm>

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

const RuleDeclaration S3StorageClassOptimization::kDeclaration{
    .rule_id = "AWS-S3-002",
    .resource_type = "s3:bucket",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_at("AWS-S3-002"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all buckets (global)"),
                  ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1, "Region filter per bucket"),
                  ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource", 1, "Tag fetch per bucket"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "BucketSizeBytes per bucket (3-day window)"),
                  ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                    "Only for buckets >= 100 GB"),
                  ApiCallDescriptor("s3", "list_bucket_intelligent_tiering_configurations",
                                    "per_resource_conditional", 1, "Only for buckets >= 100 GB without lifecycle")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.overprovisioned.s3_storage_class_optimization"); }

constexpr double kEstimatedSavingsRatio = 0.3;
constexpr double kMinBucketSizeBytes = 107374182400.0;  // 100 GiB
constexpr double kFullScoreGb = 500.0;
constexpr int kLookbackDays = 3;  // storage metrics are daily; three days always hold one
constexpr const char* kLifecycleRuleId = "quillmere-intelligent-tiering";

bool evidence_flag(const OrderedJson& evidence, const char* key) {
  const auto it = evidence.find(key);
  return it != evidence.end() && it->is_boolean() && it->get<bool>();
}

// What the bucket lacks, in the runbook's words.
std::string missing_configuration_text(const OrderedJson& evidence) {
  if (evidence_flag(evidence, "has_lifecycle")) return "Has lifecycle rules but no Intelligent-Tiering configuration.";
  if (evidence_flag(evidence, "has_intelligent_tiering")) {
    return "No lifecycle policy; an Intelligent-Tiering configuration exists.";
  }
  return "No lifecycle policy.";
}

}  // namespace

std::vector<Finding> S3StorageClassOptimization::scan(aws::Session& session, const std::string& region,
                                                      const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto s3 = run.client("s3");

  std::vector<Finding> findings;
  for (const LocatedBucket& bucket : buckets_in_run_region(run, *s3)) {
    const std::string& name = bucket.name;
    const auto tags = s3_bucket_tags(run, *s3, name);
    if (!tags || run.exempt_or_parked(*tags)) continue;

    const auto size_bytes = s3_standard_storage_bytes(run, name, kLookbackDays);
    if (!size_bytes || *size_bytes < kMinBucketSizeBytes) continue;

    const auto has_lifecycle =
        run.attempt(name, "GetBucketLifecycleConfiguration", "skipped: lifecycle configuration unknown", [&] {
          try {
            return !s3_lifecycle_rules(*s3, name).empty();
          } catch (const std::exception&) {
            logger()->debug("Failed to check lifecycle for {}", name);
            throw;
          }
        });
    if (!has_lifecycle) continue;
    const auto has_tiering = run.attempt(
        name, "ListBucketIntelligentTieringConfigurations", "skipped: Intelligent-Tiering configuration unknown", [&] {
          try {
            return s3_first_configuration(*s3, "ListBucketIntelligentTieringConfigurations", name,
                                          "IntelligentTieringConfigurationList")
                .has_value();
          } catch (const std::exception&) {
            logger()->debug("Failed to check IT config for {}", name);
            throw;
          }
        });
    if (!has_tiering) continue;
    if (*has_lifecycle && *has_tiering) continue;

    const double size_gb = *size_bytes / BYTES_PER_GB;
    const std::vector<ConfidenceSignal> signals = {
        {"no_lifecycle", !*has_lifecycle, 0.4, *has_lifecycle ? 0.0 : 1.0},
        {"large_bucket", size_gb, 0.3, std::min(size_gb / kFullScoreGb, 1.0)},
        {"no_intelligent_tiering", !*has_tiering, 0.3, *has_tiering ? 0.0 : 1.0},
    };
    const double monthly_waste = py_round(size_gb * kS3StandardPricePerGb * kEstimatedSavingsRatio, 2);

    OrderedJson evidence = OrderedJson::object();
    evidence["bucket_name"] = name;
    evidence["bucket_size_gb"] = py_round(size_gb, 1);
    evidence["has_lifecycle"] = *has_lifecycle;
    evidence["has_intelligent_tiering"] = *has_tiering;
    evidence["estimated_savings_pct"] = 30;
    evidence["storage_class"] = "STANDARD";
    evidence["impact_scope_reason"] = "Lifecycle policy change does not affect bucket consumers";
    evidence["cost_estimate_quality"] = "rough";
    evidence["lookback_days"] = kLookbackDays;

    findings.push_back(
        s3_bucket_finding(run, name, *tags, signals, std::move(evidence), BlastRadiusLevel::LOW, monthly_waste));
  }
  return findings;
}

Remediation S3StorageClassOptimization::generate_remediation(const Finding& finding) const {
  const ShellValue bucket(finding.resource_id);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  const std::string size = sanitize_shell_arg(evidence_number_text(finding.evidence, "bucket_size_gb", "0"));

  const std::string script =
      s3_lifecycle_merge_script(rule_id(), bucket, waste,
                                "# Adds a lifecycle rule moving objects to Intelligent-Tiering after 30 days,\n"
                                "# beside the bucket's existing lifecycle rules; aborts if they cannot be read.\n",
                                kLifecycleRuleId,
                                "{\n"
                                "    \"ID\": rule_id,\n"
                                "    \"Status\": \"Enabled\",\n"
                                "    \"Filter\": {\"Prefix\": \"\"},\n"
                                "    \"Transitions\": [{\"Days\": 30, \"StorageClass\": \"INTELLIGENT_TIERING\"}],\n"
                                "}",
                                "About to apply lifecycle policy to $BUCKET", "Lifecycle policy applied to $BUCKET");

  const std::string terraform = s3_lifecycle_terraform(rule_id(), bucket, "quillmere_" + bucket.safe,
                                                       "  rule {\n"
                                                       "    id     = \"quillmere-intelligent-tiering\"\n"
                                                       "    status = \"Enabled\"\n"
                                                       "\n"
                                                       "    transition {\n"
                                                       "      days          = 30\n"
                                                       "      storage_class = \"INTELLIGENT_TIERING\"\n"
                                                       "    }\n"
                                                       "  }\n");

  const std::string openops = slack_approval_runbook(
      "optimise-" + bucket.safe,
      {"S3 bucket " + bucket.safe + " (" + size + " GB)",
       missing_configuration_text(finding.evidence) + " Est. savings: $" + waste + "/mo"},
      "data-team", "      action: apply lifecycle configuration\n");

  return Remediation(false, true, script, terraform, openops,
                     {"No existing lifecycle rules that would conflict",
                      "Application tolerates objects moving to Intelligent-Tiering"},
                     15, {"Remove the lifecycle rule from the bucket"}, true,
                     "None \xe2\x80\x94 lifecycle rules can be removed at any time");
}

BlastRadiusLevel S3StorageClassOptimization::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                 const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(S3StorageClassOptimization);

}  // namespace quillmere
