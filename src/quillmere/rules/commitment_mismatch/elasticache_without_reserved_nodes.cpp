#include "quillmere/rules/commitment_mismatch/elasticache_without_reserved_nodes.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/rules/commitment_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration ElastiCacheClustersWithoutReservedNodes::kDeclaration{
    .rule_id = "AWS-ELASTICACHE-001",
    .resource_type = "elasticache:cluster",
    .category = Category::COMMITMENT_MISMATCH,
    .required_permissions = permissions_at("AWS-ELASTICACHE-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("elasticache", "describe_reserved_cache_nodes", "fixed", 1,
                                    "Paginated list of active reserved cache nodes"),
                  ApiCallDescriptor("elasticache", "describe_cache_clusters", "fixed", 1,
                                    "Paginated list of all cache clusters"),
                  ApiCallDescriptor("elasticache", "list_tags_for_resource", "per_resource", 1,
                                    "Tag fetch per flagged cluster")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.commitment_mismatch.elasticache_without_reserved_nodes"); }

constexpr double kMinAgeDays = 90;
constexpr double kDefaultHourlyPrice = 0.1;
constexpr double kReservedSavingsFraction = 0.3;
constexpr const char* kImpactReason = "Purchasing reserved nodes is a commitment decision. No resource changes needed.";

const std::map<std::string, double>& hourly_prices() {
  static const std::map<std::string, double> prices = {
      {"cache.t3.micro", 0.017},  {"cache.t3.small", 0.034},  {"cache.t3.medium", 0.068},
      {"cache.m5.large", 0.154},  {"cache.m5.xlarge", 0.308}, {"cache.m5.2xlarge", 0.616},
      {"cache.r5.large", 0.206},  {"cache.r5.xlarge", 0.412}, {"cache.r5.2xlarge", 0.824},
  };
  return prices;
}

// "Owner", "owner" or "team" with a value; "Team" is not one of them here.
const std::vector<std::string>& cluster_owner_keys() {
  static const std::vector<std::string> keys = {"Owner", "owner", "team"};
  return keys;
}

std::set<std::string> active_reserved_node_types(aws::Client& elasticache) {
  std::set<std::string> types;
  elasticache.paginate_each("DescribeReservedCacheNodes", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& node : list_member(page, "ReservedCacheNodes")) {
      if (optional_text(node, "State") == "active") types.insert(optional_text(node, "CacheNodeType"));
    }
    return true;
  });
  return types;
}

std::vector<nlohmann::json> all_clusters(aws::Client& elasticache) {
  std::vector<nlohmann::json> clusters;
  elasticache.paginate_each("DescribeCacheClusters", {{"ShowCacheNodeInfo", false}}, [&](const nlohmann::json& page) {
    for (const auto& cluster : list_member(page, "CacheClusters")) clusters.push_back(cluster);
    return true;
  });
  return clusters;
}

TagMap cluster_tags(aws::Client& elasticache, const std::string& arn) {
  return tags_from_aws(elasticache.call("ListTagsForResource", {{"ResourceName", arn}}).value("TagList",
                                                                                               nlohmann::json::array()));
}

std::optional<TimePoint> created_at(const nlohmann::json& cluster) {
  const auto it = cluster.find("CacheClusterCreateTime");
  if (it == cluster.end() || it->is_null()) return std::nullopt;
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  auto t = parse_timestamp(text);
  if (!t) throw std::invalid_argument("CacheClusterCreateTime is not an ISO 8601 time: '" + text + "'");
  return t;
}

}  // namespace

double elasticache_node_hourly_price(const std::string& node_type) {
  const auto it = hourly_prices().find(node_type);
  return it == hourly_prices().end() ? kDefaultHourlyPrice : it->second;
}

std::vector<Finding> ElastiCacheClustersWithoutReservedNodes::scan(aws::Session& session, const std::string& region,
                                                                   const std::string& tenant_id,
                                                                   const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto elasticache = run.client("elasticache");

  std::set<std::string> reserved_types;
  try {
    reserved_types = active_reserved_node_types(*elasticache);
  } catch (const std::exception& e) {
    logger()->warn("AWS-ELASTICACHE-001: Could not describe reserved cache nodes \xe2\x80\x94 skipping reservation check");
    record_check_failed(run, "all reserved cache nodes", "DescribeReservedCacheNodes", e);
    return {};
  }
  std::vector<nlohmann::json> clusters;
  try {
    clusters = all_clusters(*elasticache);
  } catch (const std::exception& e) {
    logger()->warn("AWS-ELASTICACHE-001: Could not describe cache clusters \xe2\x80\x94 skipping");
    record_check_failed(run, "all cache clusters", "DescribeCacheClusters", e);
    return {};
  }

  std::vector<Finding> findings;
  for (const auto& cluster : clusters) {
    const std::string status = optional_text(cluster, "CacheClusterStatus");
    if (status != "available" && status != "modifying") continue;
    const std::optional<TimePoint> created = created_at(cluster);
    if (!created) continue;
    const double age_days = std::chrono::duration<double>(run.scan_time() - *created).count() / SECONDS_PER_DAY;
    if (age_days < kMinAgeDays) continue;
    const std::string node_type = optional_text(cluster, "CacheNodeType");
    if (reserved_types.count(node_type)) continue;

    const std::string cluster_id = optional_text(cluster, "CacheClusterId", "unknown");
    const long long nodes = cluster.contains("NumCacheNodes") && cluster["NumCacheNodes"].is_number()
                                ? cluster["NumCacheNodes"].get<long long>()
                                : 1;
    // The tags decide only ownership here: unreadable tags leave it UNKNOWN
    // (recorded) rather than drop a finding the listing already proves.
    const std::string arn = optional_text(cluster, "ARN");
    TagMap tags;
    if (!arn.empty()) {
      auto read = run.attempt(cluster_id, "ListTagsForResource", "ownership unknown",
                              [&] { return cluster_tags(*elasticache, arn); });
      if (read) tags = std::move(*read);
    }

    const double price = elasticache_node_hourly_price(node_type);
    const double on_demand_monthly = static_cast<double>(nodes) * price * HOURS_PER_MONTH;
    const double waste = on_demand_monthly * kReservedSavingsFraction;
    const bool owned = has_owner_tag(tags, cluster_owner_keys(), OwnerTagTest::NON_EMPTY_VALUE);
    const std::vector<ConfidenceSignal> signals = {
        {"no_reservation", 1, 0.5, 1.0},
        {"cluster_age_days", age_days, 0.3, age_days >= 180 ? 1.0 : 0.6},
        {"ownership", owned ? 1 : 0, 0.2, owned ? 1.0 : 0.5},
    };

    OrderedJson evidence = OrderedJson::object();
    evidence["cluster_id"] = cluster_id;
    evidence["cache_node_type"] = node_type;
    evidence["engine"] = optional_text(cluster, "Engine", "unknown");
    evidence["engine_version"] = optional_text(cluster, "EngineVersion", "unknown");
    evidence["num_cache_nodes"] = nodes;
    evidence["cluster_age_days"] = py_round(age_days, 1);
    evidence["has_reservation"] = false;
    evidence["hourly_price_per_node_usd"] = price;
    evidence["lookback_days"] = py_round(age_days, 0);
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "approximate";

    Finding finding = run.finding(Finding{.resource_id = cluster_id,
                                          .confidence = run.confidence(signals),
                                          .evidence = std::move(evidence),
                                          .tags = tags,
                                          .impact_scope = BlastRadiusLevel::MEDIUM,
                                          .estimated_monthly_waste_usd = py_round(waste, 2),
                                          .ownership_signal = owned ? OwnershipSignal::OWNED
                                                                    : OwnershipSignal::UNKNOWN});
    finding.remediation = stamp_proposal_headers(generate_remediation(finding));
    findings.push_back(std::move(finding));
  }
  return findings;
}

Remediation ElastiCacheClustersWithoutReservedNodes::generate_remediation(const Finding& finding) const {
  const ShellValue cluster(optional_text(finding.evidence, "cluster_id", "unknown"));
  const ShellValue node_type(optional_text(finding.evidence, "cache_node_type", "unknown"));
  const ShellValue engine(optional_text(finding.evidence, "engine", "unknown"));
  const std::string nodes = proposal_number(finding.evidence, "num_cache_nodes", "1");
  std::string age = "?";
  if (const auto it = finding.evidence.find("cluster_age_days"); it != finding.evidence.end()) {
    age = it->is_number() && std::isfinite(it->get<double>()) ? fixed(it->get<double>(), 1)
                                                              : proposal_number(finding.evidence, "cluster_age_days", "?");
  }

  const std::string advisory = "# ElastiCache Reserved Node Opportunity\n"
                               "# Cluster:    " + cluster.safe + "\n"
                               "# Node type:  " + node_type.safe + "  (" + nodes + " node(s))\n"
                               "# Engine:     " + engine.safe + "\n"
                               "# Cluster age: " + age + " days\n"
                               "#\n"
                               "# Actions to evaluate:\n"
                               "#   1. Purchase a 1-year reserved cache node for this node type\n"
                               "#      (approx. 30-40% savings over on-demand)\n"
                               "#   2. Consider a 3-year term for even greater savings if the\n"
                               "#      workload is expected to run long-term\n"
                               "#   3. Right-size the node type before committing\n";

  return Remediation(false, true, std::nullopt, std::nullopt, advisory,
                     {"Review workload forecast for 1-3 year commitment",
                      "Compare reserved node pricing across payment options (no-upfront, partial-upfront, all-upfront)",
                      "Check if cluster node type is still appropriate (right-size before reserving)"},
                     30, {}, true,
                     "Purchasing reserved nodes is a commitment decision. No resource changes. AWS offers 1-year and "
                     "3-year terms.");
}

BlastRadiusLevel ElastiCacheClustersWithoutReservedNodes::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                              const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(ElastiCacheClustersWithoutReservedNodes);

}  // namespace quillmere
