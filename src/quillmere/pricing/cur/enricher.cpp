/*
 * Joins findings to actual costs by resource id: ids are gathered, Athena is queried, then
 * matching findings are rewritten in place. With no ids, or an empty cost map, the findings go
 * back untouched; the client also returns an empty map when its query fails.
 */
#include "quillmere/pricing/cur/enricher.hpp"

#include "quillmere/util/log.hpp"

namespace quillmere {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = get_logger("quillmere.pricing.cur.enricher");
  return l;
}

// Findings whose waste is everything the resource costs.
bool waste_is_whole_cost(Category c) { return c == Category::IDLE || c == Category::ORPHANED; }

}  // namespace

std::vector<Finding>& enrich_findings_with_cur(std::vector<Finding>& findings, AthenaClient& cur_query,
                                               int lookback_days) {
  std::vector<std::string> resource_ids;
  for (const auto& f : findings) {
    // Repeated ids stay in, so the count logged below is of findings with an id, not of distinct
    // resources.
    if (!f.resource_id.empty()) resource_ids.push_back(f.resource_id);
  }
  if (resource_ids.empty()) return findings;

  const auto cur_costs = cur_query.get_resource_costs(resource_ids, lookback_days);
  if (cur_costs.empty()) {
    logger()->info("No CUR data found for {} resources", resource_ids.size());
    return findings;
  }
  // Feeds only the closing log line; a failed query gives 0.0 and does not stop the enrichment.
  const double total_spend = cur_query.get_total_spend(lookback_days);

  int enriched_count = 0;
  int repriced_count = 0;
  for (auto& f : findings) {
    const auto it = cur_costs.find(f.resource_id);
    if (it == cur_costs.end()) continue;
    const ResourceCost& cost = it->second;
    if (waste_is_whole_cost(f.category)) {
      // Both fields take the same figure, replacing any earlier adjustment: blended 100 and
      // amortized 72 give 72 in both, while the evidence keeps 100 and 72.
      f.estimated_monthly_waste_usd = cost.amortized_cost_monthly;
      f.adjusted_monthly_waste_usd = cost.amortized_cost_monthly;
      f.pricing_basis = "cur-amortized";
      ++repriced_count;
    }
    f.evidence["cur_blended_monthly"] = cost.blended_cost_monthly;
    f.evidence["cur_amortized_monthly"] = cost.amortized_cost_monthly;
    f.evidence["cur_pricing_term"] = cost.pricing_term;
    f.evidence["cur_usage_type"] = cost.usage_type;
    ++enriched_count;
  }

  logger()->info("CUR enrichment: {}/{} findings updated, total monthly spend ${:.2f}", enriched_count,
                 findings.size(), total_spend);
  logger()->debug("CUR enrichment: {} findings took the CUR cost as their waste", repriced_count);
  return findings;
}

}  // namespace quillmere
