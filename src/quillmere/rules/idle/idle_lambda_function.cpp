#include "quillmere/rules/idle/idle_lambda_function.hpp"

#include <cmath>
#include <stdexcept>

#include "quillmere/core/signal_grading.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/providers/aws/identity.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/services/confidence.hpp"
#include "quillmere/services/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration IdleLambdaFunction::kDeclaration{
    .rule_id = "AWS-LAMBDA-001",
    .resource_type = "lambda:function",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-LAMBDA-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("lambda", "list_functions", "fixed", 1, "Paginated list of all Lambda functions"),
                  ApiCallDescriptor("lambda", "get_function", "per_resource", 1, "Fetch tags per function"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "Invocations metric per function over 30-day lookback"),
                  ApiCallDescriptor("lambda", "list_provisioned_concurrency_configs", "per_resource_conditional", 1,
                                    "Check provisioned concurrency only for functions with zero invocations")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_lambda_function"); }

constexpr int kLookbackDays = 30;
constexpr double kProvisionedConcurrencyCostPerGbSecond = 4.646e-06;
constexpr int kSecondsPerMonth = 2592000;  // 30 days
constexpr const char* kImpactReason =
    "Function has not been invoked in 30+ days; likely safe to delete but verify no scheduled triggers";

// An unreadable tag reply leaves the function untagged: it is then judged
// as unowned and cannot be exempt or parked.
TagMap function_tags(aws::Client& lambda, const std::string& name) {
  try {
    const auto reply = lambda.call("GetFunction", {{"FunctionName", name}});
    return tags_from_aws(reply.value("Tags", nlohmann::json::object()));
  } catch (const std::exception& e) {
    logger()->debug("Failed to fetch tags for Lambda {}: {}", name, e.what());
    return {};
  }
}

// Invocations over the window, whole; none when CloudWatch could not be read.
std::optional<double> invocations(aws::Client& cloudwatch, const std::string& name, TimePoint scan_time) {
  try {
    nlohmann::json dimensions = nlohmann::json::array();
    dimensions.push_back({{"Name", "FunctionName"}, {"Value", name}});
    const nlohmann::json params = {
        {"Namespace", "AWS/Lambda"},
        {"MetricName", "Invocations"},
        {"Dimensions", dimensions},
        {"StartTime", isoformat(scan_time - std::chrono::hours(24) * kLookbackDays)},
        {"EndTime", isoformat(scan_time)},
        {"Period", kLookbackDays * SECONDS_PER_DAY},
        {"Statistics", std::vector<std::string>{"Sum"}},
    };
    const auto reply = cloudwatch.call("GetMetricStatistics", params);
    double total = 0;
    for (const auto& dp : reply.value("Datapoints", nlohmann::json::array())) {
      if (dp.contains("Sum")) total += dp["Sum"].get<double>();
    }
    return std::trunc(total);
  } catch (const std::exception& e) {
    logger()->debug("CloudWatch metrics unavailable for Lambda {}: {}", name, e.what());
    return std::nullopt;
  }
}

// Every page counts: each configuration is priced.
std::size_t provisioned_config_count(aws::Client& lambda, const std::string& name) {
  try {
    std::size_t count = 0;
    lambda.paginate_each("ListProvisionedConcurrencyConfigs", {{"FunctionName", name}},
                         [&](const nlohmann::json& page) {
                           const auto it = page.find("ProvisionedConcurrencyConfigs");
                           if (it == page.end() || it->is_null()) return true;
                           if (!it->is_array()) throw std::runtime_error("ProvisionedConcurrencyConfigs is not a list");
                           count += it->size();
                           return true;
                         });
    return count;
  } catch (const std::exception& e) {
    logger()->debug("Could not check provisioned concurrency for Lambda {}: {}", name, e.what());
    return 0;
  }
}

std::string commented_out(const std::string& lines) {
  std::string out;
  std::size_t start = 0;
  while (start < lines.size()) {
    const std::size_t end = lines.find('\n', start);
    const std::size_t stop = end == std::string::npos ? lines.size() : end + 1;
    out += "# " + lines.substr(start, stop - start);
    start = stop;
  }
  return out;
}

}  // namespace

std::optional<TimePoint> parse_lambda_last_modified(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string iso = text;
  for (std::size_t at = iso.find("+0000"); at != std::string::npos; at = iso.find("+0000", at + 6)) {
    iso.replace(at, 5, "+00:00");
  }
  return parse_timestamp(iso);
}

std::vector<Finding> IdleLambdaFunction::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, const ScanParams& params) const {
  const ExemptionChecker* exemptions = params.exemption_checker;
  const CostEstimator* pricing = params.waste_pricing;
  const TimePoint scan_time = params.scan_time;

  auto lambda = session.client("lambda", region);
  auto cloudwatch = session.client("cloudwatch", region);
  auto sts = session.client("sts", region);
  const std::string account_id = caller_account_id(*sts);

  std::vector<Finding> findings;
  lambda->paginate_each("ListFunctions", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& function : page.value("Functions", nlohmann::json::array())) {
      const std::string name = function.at("FunctionName").get<std::string>();
      const std::string arn = function.at("FunctionArn").get<std::string>();
      const OrderedJson runtime = function.contains("Runtime") ? function["Runtime"] : nlohmann::json("unknown");
      const OrderedJson memory_mb = function.contains("MemorySize") ? function["MemorySize"] : nlohmann::json(128);
      const OrderedJson code_size = function.contains("CodeSize") ? function["CodeSize"] : nlohmann::json(0);
      const std::string last_modified = optional_text(function, "LastModified");

      const TagMap tags = function_tags(*lambda, name);
      if (exempt_or_parked(exemptions, tags, scan_time)) continue;

      const std::optional<double> total_invocations = invocations(*cloudwatch, name, scan_time);
      if (!total_invocations || *total_invocations > 0) continue;

      const std::size_t configs = provisioned_config_count(*lambda, name);

      const bool untagged = !has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
      const std::vector<ConfidenceSignal> signals = {
          {"no_invocations", true, 0.7, 1.0},
          {"ownership", untagged, 0.3, untagged ? 1.0 : 0.3},
      };
      Confidence confidence = ConfidenceEngine().evaluate(signals);
      const SignalQualityResult age =
          assess_resource_age(parse_lambda_last_modified(last_modified), scan_time, kLookbackDays);
      if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

      double monthly_waste = 0.0;
      std::optional<double> adjusted_waste;
      if (configs > 0) {
        const double total_pc_cost = static_cast<double>(configs) * (memory_mb.get<double>() / 1024) *
                                     kProvisionedConcurrencyCostPerGbSecond * kSecondsPerMonth;
        monthly_waste = py_round(total_pc_cost, 4);
      }
      if (pricing && monthly_waste > 0) adjusted_waste = pricing->apply_discount(monthly_waste);

      OrderedJson evidence = OrderedJson::object();
      evidence["function_name"] = name;
      evidence["function_arn"] = arn;
      evidence["runtime"] = runtime;
      evidence["memory_mb"] = memory_mb;
      evidence["code_size_bytes"] = code_size;
      evidence["last_modified"] = last_modified;
      evidence["total_invocations_30d"] = 0;
      evidence["age_days_since_last_modified"] = py_round(age.observed, 1);
      evidence["age_coverage_ratio"] = py_round(age.coverage_ratio, 3);
      evidence["age_coverage_sufficient"] = age.is_sufficient;
      evidence["lookback_days"] = kLookbackDays;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "approximate";
      if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
      if (configs > 0) evidence["has_provisioned_concurrency"] = true;
      flag_expired_exemption(evidence, exemptions, tags, scan_time);

      findings.push_back(with_run_identity(
          *this, tenant_id, account_id, scan_time,
          Finding{.region = region,
                  .resource_id = arn,
                  .confidence = confidence,
                  .evidence = std::move(evidence),
                  .tags = tags,
                  .impact_scope = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = monthly_waste,
                  .adjusted_monthly_waste_usd = adjusted_waste,
                  .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED}));
    }
    return true;
  });
  return findings;
}

Remediation IdleLambdaFunction::generate_remediation(const Finding& finding) const {
  std::optional<std::string> raw_name = finding.resource_id;
  if (const auto entry = finding.evidence.find("function_name"); entry != finding.evidence.end()) {
    if (entry->is_null()) {
      raw_name = std::nullopt;
    } else if (entry->is_string()) {
      raw_name = entry->get<std::string>();
    } else {
      throw std::invalid_argument("function_name evidence is not text: " + entry->dump());
    }
  }
  const ShellValue name(raw_name);
  const ShellValue region(finding.region);
  const std::string resource = "aws_lambda_function." + terraform_name("idle_" + name.safe);
  const std::string remove = "aws lambda delete-function --function-name " + name.quoted + " --region " + region.quoted;

  // When sanitising altered the name or region, the delete and the line that
  // would report it done stay commented, behind the review note.
  const std::string script =
      "#!/bin/bash\n" +
      quillmere_comment_line(rule_id(), name.safe) +
      "set -euo pipefail\n"
      "\n" +
      typed_confirmation("Delete Lambda function " + name.safe) +
      "\n" +
      guarded_command(remove, {&name, &region}) + "\n" +
      guarded_line("echo \"Deleted Lambda function " + name.safe + "\"", {&name, &region}) + "\n";

  const std::string removed_block = terraform_removed_block(resource, BlockLayout::COMPACT);
  const std::string terraform =
      quillmere_comment_line(rule_id(), name.safe) +
      "# Import the function into state before destroying:\n" +
      (name.altered ? std::string(MANUAL_REVIEW_NOTE) + "\n" : "") +
      "# terraform import " + resource + " " + name.quoted + "\n" +
      (name.altered ? commented_out(removed_block) : removed_block);

  const std::string openops =
      "name: " + yaml_scalar("remediate-" + name.safe) + "\n"
      "trigger: manual\n"
      "steps:\n"
      "  - notify:\n"
      "      channel: slack\n"
      "      message: |\n"
      "        Idle Lambda function " + name.safe + " in " + region.safe + "\n"
      "        Zero invocations in last 30 days\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "      approvers: [resource-owner]\n"
      "  - execute:\n" +
      guarded_action_line("      ", yaml_scalar(remove), {&name, &region}) + "\n";

  return Remediation(false, true, script, terraform, openops,
                     {"Verify function is not triggered by CloudWatch Events/EventBridge rules",
                      "Check for API Gateway integrations", "Export function code if not in source control"},
                     20, {"Warning: function deletion is permanent",
                          "Recreate from source code if available in version control"},
                     false, "Function deletion is permanent. Verify no scheduled triggers or API integrations.");
}

BlastRadiusLevel IdleLambdaFunction::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                         const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(IdleLambdaFunction);

}  // namespace quillmere
