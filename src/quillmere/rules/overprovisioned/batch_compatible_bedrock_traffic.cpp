#include "quillmere/rules/overprovisioned/batch_compatible_bedrock_traffic.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/cost_explorer.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration BatchCompatibleBedrockTraffic::kDeclaration{
    .rule_id = "AWS-BEDROCK-004",
    .resource_type = "bedrock:on-demand-usage",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_at("AWS-BEDROCK-004"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("cloudwatch", "list_metrics", "fixed", 1,
                                    "Discover Bedrock Invocations metric dimensions"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", std::nullopt,
                                    "Invocations (Sum) at hourly granularity over 14 days"),
                  ApiCallDescriptor("ce", "get_cost_and_usage", "fixed", 1,
                                    "Billable: Bedrock on-demand spend over 30-day window")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.overprovisioned.batch_compatible_bedrock_traffic"); }

constexpr int kLookbackDays = 14;
constexpr int kSpendWindowDays = 30;
constexpr double kConcentrationThreshold = 0.95;
constexpr int kWindowHours = 4;
constexpr double kMinMediumSpendUsd = 100.0;
constexpr double kBatchSavingsRatio = 0.5;
constexpr const char* kDocsUrl = "https://docs.aws.amazon.com/bedrock/latest/userguide/batch-inference.html";
constexpr const char* kImpactReason =
    "Moving a workload from on-demand invoke to Batch Inference introduces asynchronous processing and "
    "latency-tolerance requirements the application may not currently handle. No data is destroyed. Cutover "
    "requires application-level changes, not infrastructure changes — hence MEDIUM rather than HIGH.";

// Model ids with an Invocations metric in the region, over every page.
std::set<std::string> discover_active_models(aws::Client& cw) {
  std::set<std::string> models;
  cw.paginate_each("ListMetrics", {{"Namespace", "AWS/Bedrock"}, {"MetricName", "Invocations"}},
                   [&](const nlohmann::json& page) {
                     for (const auto& metric : list_member(page, "Metrics")) {
                       for (const auto& dim : list_member(metric, "Dimensions")) {
                         const std::string value = optional_text(dim, "Value");
                         if (optional_text(dim, "Name") == "ModelId" && !value.empty()) models.insert(value);
                       }
                     }
                     return true;
                   });
  return models;
}

bool is_commitment_usage(const std::string& usage_type) {
  const std::string lower = lower_case(usage_type);
  return lower.find("commit") != std::string::npos || lower.find("provisionedthroughput") != std::string::npos;
}

// The account's on-demand Bedrock spend per month, from the 30 days before
// the scan day; none when Cost Explorer could not say (recorded).
std::optional<double> on_demand_monthly_spend(const RuleRun& run, const std::string& resource_id) {
  const char* action = "unpriced: on-demand spend unknown";
  try {
    CostExplorerClient ce(run.session(), "us-east-1");
    const auto [start, end] = CostExplorerClient::make_date_range(kSpendWindowDays, run.scan_time());
    const nlohmann::json filter = {{"Dimensions", {{"Key", "SERVICE"}, {"Values", {"Amazon Bedrock"}}}}};
    const nlohmann::json group_by = nlohmann::json::array({{{"Type", "DIMENSION"}, {"Key", "USAGE_TYPE"}}});
    const GroupedCost costs = ce.get_grouped_cost(start, end, filter, group_by);
    if (costs.access_denied) {
      run.record_failed_read(resource_id, "GetCostAndUsage", "AccessDeniedException", "Cost Explorer access denied",
                             action);
      return std::nullopt;
    }
    double total = 0.0;
    for (const auto& group : costs.groups) {
      const std::string usage_type = group.keys.empty() ? "" : group.keys.front();
      // An amount that is not a number is left out, as are commitments.
      if (!group.amount || is_commitment_usage(usage_type)) continue;
      total += *group.amount;
    }
    return total / costs.window_days * CostExplorerClient::DAYS_PER_MONTH;
  } catch (const std::exception& e) {
    logger()->debug("AWS-BEDROCK-004: CE get_cost_and_usage failed ({})", error_code_of(e));
    run.record_failed_read(resource_id, "GetCostAndUsage", e, action);
    return std::nullopt;
  }
}

// An evidence number as the advice writes it: shortest float text, whole
// numbers as digits, "0" when absent.
std::string advice_number(const OrderedJson& evidence, const char* key) {
  const auto it = evidence.find(key);
  if (it == evidence.end()) return "0";
  if (it->is_number_float()) return py_float_str(it->get<double>());
  if (it->is_number()) return it->dump();
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::pair<double, int> bedrock_traffic_concentration(const std::map<int, double>& hourly_totals) {
  std::array<double, 24> buckets{};
  double total = 0.0;
  for (const auto& [hour, value] : hourly_totals) {
    if (hour < 0 || hour > 23) throw std::invalid_argument("hour of the day out of range: " + std::to_string(hour));
    buckets[static_cast<std::size_t>(hour)] = value;
    total += value;
  }
  if (!(total > 0)) return {0.0, 24};
  for (int w = 1; w <= 24; ++w) {
    double best = 0.0;
    for (int s = 0; s < 24; ++s) {
      double run_sum = 0.0;
      for (int k = 0; k < w; ++k) run_sum += buckets[static_cast<std::size_t>((s + k) % 24)];
      if (run_sum > best) best = run_sum;
    }
    const double share = best / total;
    if (share >= kConcentrationThreshold) return {share, w};
  }
  return {1.0, 24};
}

std::optional<int> bedrock_timestamp_hour(const std::string& timestamp) {
  std::string text = timestamp;
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6)) {
    text.replace(at, 1, "+00:00");
  }
  const auto parsed = parse_iso_strict(text);
  if (!parsed) return std::nullopt;
  const long long hours = std::chrono::floor<std::chrono::hours>(parsed->wall).count();
  return static_cast<int>(floor_mod(hours, 24));
}

std::vector<Finding> BatchCompatibleBedrockTraffic::scan(aws::Session& session, const std::string& region,
                                                         const std::string& tenant_id,
                                                         const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const std::string resource_id = "bedrock-ondemand-" + region;
  std::shared_ptr<aws::Client> cw;
  try {
    cw = run.client("cloudwatch");
  } catch (const std::exception& e) {
    logger()->warn("AWS-BEDROCK-004: CloudWatch client not available in {} ({})", region, error_code_of(e));
    return {};
  }

  // The profile needs every model: a partial listing or series could show
  // a concentration the region's whole traffic does not have.
  std::set<std::string> models;
  try {
    models = discover_active_models(*cw);
  } catch (const std::exception& e) {
    logger()->debug("AWS-BEDROCK-004: list_metrics failed ({})", error_code_of(e));
    run.record_failed_read(resource_id, "ListMetrics", e, "skipped: invoked models unknown");
    return {};
  }
  if (models.empty()) return {};

  std::map<int, double> hourly_totals;
  double total = 0.0;
  for (const auto& model : models) {
    const auto points = run.metric(model, "AWS/Bedrock", "Invocations", {{"ModelId", model}}, {"Sum"}, 3600,
                                   kLookbackDays, "skipped: region's hourly profile incomplete");
    if (!points) return {};
    for (const auto& dp : *points) {
      const auto ts = dp.find("Timestamp");
      const auto sum = dp.find("Sum");
      const double value = sum != dp.end() && sum->is_number() ? sum->get<double>() : 0.0;
      if (!(value > 0) || ts == dp.end() || ts->is_null()) continue;
      std::optional<int> hour = ts->is_string() ? bedrock_timestamp_hour(ts->get<std::string>()) : std::nullopt;
      // A time without a written hour (epoch seconds) counts in its UTC hour.
      if (!hour && ts->is_string()) {
        if (const auto at = parse_timestamp(ts->get<std::string>())) {
          hour = static_cast<int>(floor_mod(std::chrono::floor<std::chrono::hours>(*at).time_since_epoch().count(), 24));
        }
      }
      if (!hour) {
        run.record_failed_read(model, "GetMetricStatistics", "MalformedResponse", "Timestamp " + ts->dump(),
                               "skipped: region's hourly profile incomplete");
        return {};
      }
      hourly_totals[*hour] += value;
      total += value;
    }
  }
  if (!(total > 0)) return {};

  const auto [concentration, window_hours] = bedrock_traffic_concentration(hourly_totals);
  if (concentration < kConcentrationThreshold || window_hours > kWindowHours) return {};

  const std::optional<double> spend = on_demand_monthly_spend(run, resource_id);
  const std::optional<double> savings =
      spend ? std::optional<double>(py_round(*spend * kBatchSavingsRatio, 2)) : std::nullopt;
  const Confidence confidence = spend && *spend >= kMinMediumSpendUsd ? Confidence::MEDIUM : Confidence::LOW;

  OrderedJson observed = OrderedJson::array();
  for (const auto& model : models) observed.push_back(model);
  OrderedJson evidence = OrderedJson::object();
  evidence["models_observed"] = std::move(observed);
  evidence["total_invocations_14d"] = static_cast<long long>(std::min(total, 9.0e18));
  evidence["concentration_pct"] = py_round(concentration * 100, 1);
  evidence["window_hours"] = window_hours;
  evidence["concentration_threshold_pct"] = py_round(kConcentrationThreshold * 100, 1);
  evidence["window_threshold_hours"] = kWindowHours;
  evidence["on_demand_monthly_spend_usd"] = json_number(spend ? std::optional<double>(py_round(*spend, 2)) : std::nullopt);
  evidence["potential_batch_savings_usd"] = json_number(savings);
  evidence["batch_savings_ratio"] = kBatchSavingsRatio;
  evidence["lookback_days"] = kLookbackDays;
  evidence["impact_scope_reason"] = kImpactReason;
  evidence["cost_estimate_quality"] = spend ? "rough" : "unknown";

  const TagMap tags;
  if (run.exempt(tags)) return {};
  Finding finding = run.finding(Finding{.resource_id = resource_id,
                                        .confidence = confidence,
                                        .evidence = std::move(evidence),
                                        .tags = tags,
                                        .impact_scope = BlastRadiusLevel::MEDIUM,
                                        .ownership_signal = OwnershipSignal::UNKNOWN,
                                        .pricing_basis = "ce-amortized"});
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return {finding};
}

Remediation BatchCompatibleBedrockTraffic::generate_remediation(const Finding& finding) const {
  const OrderedJson& ev = finding.evidence;
  const auto savings = ev.find("potential_batch_savings_usd");
  const bool unknown_savings = savings != ev.end() && savings->is_null();
  const std::string advice =
      "# Bedrock Batch Inference Opportunity\n"
      "# Observed concentration: " + advice_number(ev, "concentration_pct") + "% of invocations in " +
      advice_number(ev, "window_hours") + "h window\n" +
      (unknown_savings ? std::string("# Estimated savings (up to 50% of on-demand): unknown (spend could not be read)\n")
                       : "# Estimated savings (up to 50% of on-demand): ~$" +
                             advice_number(ev, "potential_batch_savings_usd") + "/mo\n") +
      "# Actions to evaluate:\n"
      "#   1. Identify which workloads can tolerate batch latency\n"
      "#   2. Review Bedrock Batch Inference prerequisites and limits\n"
      "#   3. Pilot batch mode on one workload, compare results + cost\n"
      "#   4. Migrate approved workloads; keep on-demand for interactive\n"
      "# Docs: " + std::string(kDocsUrl) + "\n";
  return Remediation(false, true, std::nullopt, std::nullopt, advice,
                     {"Confirm batch-compatible workloads exist (identify via app-level logs)",
                      "Validate latency tolerance with product stakeholders",
                      "Review Bedrock Batch Inference quotas and supported models",
                      "Plan input/output S3 bucket structure for batch jobs"},
                     60, {}, true,
                     "No execution risk — advisory only. Cutover requires application-level changes and "
                     "latency-tolerance validation.");
}

BlastRadiusLevel BatchCompatibleBedrockTraffic::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                    const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(BatchCompatibleBedrockTraffic);

}  // namespace quillmere
