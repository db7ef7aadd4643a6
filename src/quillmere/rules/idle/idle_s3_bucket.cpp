#include "quillmere/rules/idle/idle_s3_bucket.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "quillmere/core/impact_scope.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/rules/s3_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration IdleS3Bucket::kDeclaration{
    .rule_id = "AWS-S3-005",
    .resource_type = "s3:bucket",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-S3-005"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("s3", "list_buckets", "fixed", 1, "List all S3 buckets in account"),
                  ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1,
                                    "Determine bucket region for filtering"),
                  ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource", 1,
                                    "Fetch tags per bucket in target region"),
                  ApiCallDescriptor("s3", "list_bucket_metrics_configurations", "per_resource", 1,
                                    "Check if request metrics are enabled"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "NumberOfObjects, AllRequests, and BucketSizeBytes metrics per bucket"),
                  ApiCallDescriptor("s3", "get_bucket_notification_configuration", "per_resource_conditional", 1,
                                    "Check downstream event notification dependencies (blast radius assessment)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_s3_bucket"); }

constexpr int kLookbackDays = 60;
constexpr int kStorageLookbackDays = 3;  // storage metrics are daily; three days always hold one

struct RequestMetrics {
  bool enabled = false;
  std::optional<std::string> filter_id;
};

// The first request-metrics configuration; every page is read until one
// holds a configuration. Errors reach the caller: an unknown configuration
// is not "none".
RequestMetrics request_metrics(aws::Client& s3, const std::string& bucket) {
  const auto first = s3_first_configuration(s3, "ListBucketMetricsConfigurations", bucket, "MetricsConfigurationList");
  if (!first) return {};
  const auto id = first->find("Id");
  if (id == first->end() || id->is_null()) return {true, std::nullopt};
  return {true, id->get<std::string>()};
}

std::string size_text(const OrderedJson& evidence) {
  const auto it = evidence.find("bucket_size_gb");
  if (it == evidence.end()) return "0";
  if (it->is_number_float()) return py_float_str(it->get<double>());
  if (it->is_number()) return it->dump();
  return sanitize_shell_arg(it->is_string() ? it->get<std::string>() : it->dump());
}

}  // namespace

std::vector<Finding> IdleS3Bucket::scan(aws::Session& session, const std::string& region,
                                        const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto s3 = run.client("s3");

  std::vector<Finding> findings;
  for (const LocatedBucket& bucket : buckets_in_run_region(run, *s3)) {
    const std::string& name = bucket.name;
    const auto tags = s3_bucket_tags(run, *s3, name);
    if (!tags || run.exempt_or_parked(*tags)) continue;

    const auto metrics = run.attempt(name, "ListBucketMetricsConfigurations", "skipped: request metrics unknown",
                                     [&] { return request_metrics(*s3, name); });
    if (!metrics) {
      logger()->debug("Cannot check metrics config for {}", name);
      continue;
    }
    if (!metrics->enabled) continue;

    const auto objects = run.metric(name, "AWS/S3", "NumberOfObjects",
                                    {{"BucketName", name}, {"StorageType", "AllStorageTypes"}},
                                    {"Average", "Maximum"}, 3600, kStorageLookbackDays);
    if (!objects) {
      logger()->debug("Skipping {}: NumberOfObjects could not be read", name);
      continue;
    }
    const double object_count = max_of(*objects, "Maximum").value_or(0.0);
    if (object_count == 0) continue;

    MetricDimensions request_dims = {{"BucketName", name}};
    if (metrics->filter_id && !metrics->filter_id->empty()) request_dims.push_back({"FilterId", *metrics->filter_id});
    const auto requests =
        run.metric(name, "AWS/S3", "AllRequests", request_dims, {"Sum"}, SECONDS_PER_DAY, kLookbackDays);
    if (!requests) {
      logger()->debug("Skipping {}: AllRequests could not be read", name);
      continue;
    }
    if (RuleRun::sum_of(*requests, "Sum") > 0) continue;

    const auto size_bytes = s3_standard_storage_bytes(run, name, kStorageLookbackDays);
    if (!size_bytes) {
      logger()->debug("Skipping {}: BucketSizeBytes could not be read", name);
      continue;
    }
    const double size_gb = *size_bytes / BYTES_PER_GB;
    const double monthly_waste = py_round(size_gb * kS3StandardPricePerGb, 2);

    const std::vector<ConfidenceSignal> signals = {
        {"days_idle", kLookbackDays, 0.4, std::min(kLookbackDays / 60.0, 1.0)},
        {"has_objects", object_count, 0.3, 1.0},
        {"no_recent_requests", true, 0.3, 1.0},
    };

    const DependencyContext dependents = s3_notification_dependencies(*s3, name, &run);
    const BlastRadiusLevel impact = BlastRadiusAssessor().assess(dependents);

    OrderedJson evidence = OrderedJson::object();
    evidence["bucket_name"] = name;
    evidence["bucket_size_gb"] = py_round(size_gb, 1);
    evidence["object_count"] = static_cast<long long>(std::trunc(object_count));
    evidence["total_requests_60d"] = 0;
    evidence["has_request_metrics"] = true;
    evidence["metrics_filter_id"] = metrics->filter_id ? OrderedJson(*metrics->filter_id) : OrderedJson(nullptr);
    evidence["lookback_days"] = kLookbackDays;
    evidence["impact_scope_reason"] = s3_notification_impact_reason(dependents);
    add_failed_probes(evidence, dependents);
    evidence["cost_estimate_quality"] = "approximate";

    findings.push_back(
        s3_bucket_finding(run, name, *tags, signals, std::move(evidence), impact, monthly_waste));
  }
  return findings;
}

Remediation IdleS3Bucket::generate_remediation(const Finding& finding) const {
  // Real bucket names pass the sanitiser unchanged; anything else must not
  // reach the runbook's YAML as written.
  const std::string bucket = sanitize_shell_arg(finding.resource_id);
  const std::string openops = slack_approval_runbook(
      "review-idle-" + bucket,
      {"S3 bucket " + bucket + " (" + size_text(finding.evidence) + " GB) has had zero requests",
       "for 60+ days. Review for archival or deletion."},
      "", "");

  return Remediation(false, true, std::nullopt, std::nullopt, openops,
                     {"Confirm no external systems access this bucket",
                      "Verify bucket is not used for disaster recovery or compliance archives"},
                     30, {"No action taken \xe2\x80\x94 advisory only"}, true,
                     "Advisory \xe2\x80\x94 review bucket contents before taking action");
}

BlastRadiusLevel IdleS3Bucket::assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                                   const std::string& region) const {
  const std::string bucket = resource.is_object() ? resource.value("Name", "") : "";
  auto s3 = session.client("s3", region);
  return BlastRadiusAssessor().assess(s3_notification_dependencies(*s3, bucket, nullptr));
}

QUILLMERE_REGISTER_RULE(IdleS3Bucket);

}  // namespace quillmere
