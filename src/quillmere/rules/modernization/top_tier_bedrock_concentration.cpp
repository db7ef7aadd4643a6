#include "quillmere/rules/modernization/top_tier_bedrock_concentration.hpp"

#include <cmath>

#include "quillmere/core/errors.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/providers/aws/foundation_model_index.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration TopTierBedrockConcentration::kDeclaration{
    .rule_id = "AWS-BEDROCK-005",
    .resource_type = "bedrock:usage-profile",
    .category = Category::MODERNIZATION,
    .required_permissions = permissions_at("AWS-BEDROCK-005"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ce", "get_cost_and_usage", "fixed", 1,
                                    "Billable: Bedrock cost grouped by USAGE_TYPE over 30 days")},
    .is_global = true,
};

namespace {

auto logger() { return get_logger("quillmere.rules.modernization.top_tier_bedrock_concentration"); }

constexpr int kLookbackDays = 30;
constexpr double kMediumThreshold = 0.6;
constexpr double kLowThreshold = 0.4;
constexpr const char* kImpactReason =
    "This finding does not propose any action. It flags an observation (cost concentration on top-tier models) "
    "for the customer to discuss with their AI engineering team. No resource is modified.";

// The catalogue id a usage type names, or "other".
std::string bucket_of(const std::string& usage_type) {
  for (const auto& id : top_tier_models()) {
    const auto dot = id.find('.');
    const std::string tail = dot == std::string::npos ? id : id.substr(dot + 1);
    if (usage_type.find(tail) != std::string::npos || usage_type.find(id) != std::string::npos) return id;
  }
  return "other";
}

OrderedJson sorted_list(const std::vector<std::string>& ids) {
  OrderedJson list = OrderedJson::array();
  for (const auto& id : ids) list.push_back(id);  // callers pass them sorted
  return list;
}

}  // namespace

BedrockSpend aggregate_by_model(const std::vector<CostGroup>& groups) {
  BedrockSpend spend;
  for (const auto& group : groups) {
    if (!group.amount || !(*group.amount > 0)) continue;
    const std::string usage_type = group.keys.empty() ? std::string() : group.keys.front();
    spend.per_model[bucket_of(usage_type)] += *group.amount;
    spend.total += *group.amount;
  }
  return spend;
}

std::vector<Finding> TopTierBedrockConcentration::scan(aws::Session& session, const std::string& region,
                                                       const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const std::string resource_id = "bedrock-usage-" + run.account_id();

  std::optional<CostExplorerClient> ce;
  try {
    ce.emplace(session, "us-east-1");
  } catch (const std::exception& e) {
    logger()->warn("AWS-BEDROCK-005: CE client not available ({})", error_code_of(e));
    run.record_failed_read(resource_id, "GetCostAndUsage", e, "not judged: Bedrock spend unknown");
    return {};
  }
  const auto [start, end] = CostExplorerClient::make_date_range(kLookbackDays, run.scan_time());
  const nlohmann::json filter = {{"Dimensions", {{"Key", "SERVICE"}, {"Values", {"Amazon Bedrock"}}}}};
  const nlohmann::json group_by = nlohmann::json::array({{{"Type", "DIMENSION"}, {"Key", "USAGE_TYPE"}}});
  GroupedCost cost;
  try {
    cost = ce->get_grouped_cost(start, end, filter, group_by);
  } catch (const std::exception& e) {
    logger()->warn("AWS-BEDROCK-005: CE get_cost_and_usage failed ({}). Required IAM: ce:GetCostAndUsage.",
                   error_code_of(e));
    run.record_failed_read(resource_id, "GetCostAndUsage", e, "not judged: Bedrock spend unknown");
    return {};
  }
  if (cost.access_denied) {
    logger()->warn("AWS-BEDROCK-005: CE get_cost_and_usage failed (AccessDeniedException). Required IAM: "
                   "ce:GetCostAndUsage.");
    run.record_failed_read(resource_id, "GetCostAndUsage", "AccessDeniedException",
                           "Cost Explorer refused access", "not judged: Bedrock spend unknown");
    return {};
  }

  const BedrockSpend spend = aggregate_by_model(cost.groups);
  if (!(spend.total > 0) || !std::isfinite(spend.total)) return {};
  double top_tier_cost = 0.0;
  std::vector<std::string> top_tier_seen, other_seen;
  for (const auto& [model, amount] : spend.per_model) {
    if (is_top_tier(model)) {
      top_tier_cost += amount;
      top_tier_seen.push_back(model);
    } else {
      other_seen.push_back(model);
    }
  }
  const double share = top_tier_cost / spend.total;
  if (share < kLowThreshold) return {};
  const Confidence confidence = share > kMediumThreshold ? Confidence::MEDIUM : Confidence::LOW;

  // Totals over the window, shown per month.
  const double to_month = CostExplorerClient::DAYS_PER_MONTH / cost.window_days;
  std::vector<std::string> catalogue(top_tier_models().begin(), top_tier_models().end());

  OrderedJson evidence = OrderedJson::object();
  evidence["top_tier_share_pct"] = py_round(share * 100, 1);
  evidence["top_tier_cost_usd"] = py_round(top_tier_cost * to_month, 2);
  evidence["total_bedrock_cost_usd"] = py_round(spend.total * to_month, 2);
  evidence["top_tier_models_observed"] = sorted_list(top_tier_seen);
  evidence["other_models_observed"] = sorted_list(other_seen);
  evidence["top_tier_catalog"] = sorted_list(catalogue);
  evidence["threshold_medium_pct"] = py_round(kMediumThreshold * 100, 1);
  evidence["threshold_low_pct"] = py_round(kLowThreshold * 100, 1);
  evidence["lookback_days"] = cost.window_days;
  evidence["impact_scope_reason"] = kImpactReason;
  evidence["cost_estimate_quality"] = "rough";

  Finding finding = run.finding(Finding{.resource_id = resource_id,
                                        .confidence = confidence,
                                        .evidence = std::move(evidence),
                                        .impact_scope = BlastRadiusLevel::LOW,
                                        .ownership_signal = OwnershipSignal::UNKNOWN,
                                        .pricing_basis = "ce-amortized"});
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return {finding};
}

Remediation TopTierBedrockConcentration::generate_remediation(const Finding& finding) const {
  const std::string share = evidence_number_text(finding.evidence, "top_tier_share_pct", "0");
  const std::string total = evidence_number_text(finding.evidence, "total_bedrock_cost_usd", "0");
  const std::string observation =
      "# Bedrock Top-Tier Concentration Observation\n"
      "# Top-tier share: " + share + "% of $" + total + "/mo Bedrock spend\n"
      "# This is NOT a recommendation to switch models \xe2\x80\x94 that\n"
      "# decision requires task-quality benchmarks Quillmere cannot\n"
      "# produce. It is a conversation starter:\n"
      "#   1. Which use cases run on top-tier models today?\n"
      "#   2. Have lower-tier models been evaluated for any of them?\n"
      "#   3. Is prompt caching enabled where viable?\n"
      "#   4. Is batch inference viable for any of these flows?\n";
  return Remediation(false, true, std::nullopt, std::nullopt, observation,
                     {"Review list of active use cases and their model selection rationale",
                      "Confirm whether eval harnesses exist for lower-tier comparison",
                      "Identify which workloads are latency-sensitive vs batch-compatible"},
                     45, {}, true,
                     "No execution risk \xe2\x80\x94 advisory only. This finding proposes no action; it surfaces a "
                     "data point for the AI engineering team to consider.");
}

BlastRadiusLevel TopTierBedrockConcentration::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                  const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(TopTierBedrockConcentration);

}  // namespace quillmere
