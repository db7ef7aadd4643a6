#include "quillmere/rules/redshift_support.hpp"

#include <map>
#include <stdexcept>

#include "quillmere/rules/rule_support.hpp"

namespace quillmere {

namespace {

constexpr double kHourlyPriceDefault = 1.0;

const std::map<std::string, double>& HOURLY_PRICES() {
  static const std::map<std::string, double> prices = {
      {"dc2.large", 0.25},   {"dc2.8xlarge", 4.8},   {"ra3.xlplus", 1.086},
      {"ra3.4xlarge", 3.26}, {"ra3.16xlarge", 13.04},
  };
  return prices;
}

}  // namespace

void for_each_active_redshift_cluster(
    const RuleRun& run, aws::Client& redshift,
    const std::function<void(const nlohmann::json& cluster, const std::string& cluster_id, const TagMap& tags)>&
        visit) {
  redshift.paginate_each("DescribeClusters", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& cluster : list_member(page, "Clusters")) {
      const std::string cluster_id = required_text(cluster, "ClusterIdentifier", "DescribeClusters");
      if (optional_text(cluster, "ClusterStatus") != "available") continue;
      const TagMap tags = tags_from_aws(list_member(cluster, "Tags"));
      if (run.exempt_or_parked(tags)) continue;
      visit(cluster, cluster_id, tags);
    }
    return true;
  });
}

RedshiftNodes redshift_nodes(const nlohmann::json& cluster) {
  RedshiftNodes nodes{cluster.value("NodeType", "unknown"), OrderedJson(1), 1.0};
  if (const auto it = cluster.find("NumberOfNodes"); it != cluster.end() && !it->is_null()) {
    if (!it->is_number()) throw std::runtime_error("NumberOfNodes is not a number: " + it->dump());
    nodes.number_of_nodes = *it;
    nodes.count = it->get<double>();
  }
  return nodes;
}

double redshift_node_hourly_price(const std::string& node_type) {
  const auto it = HOURLY_PRICES().find(node_type);
  return it == HOURLY_PRICES().end() ? kHourlyPriceDefault : it->second;
}

double redshift_monthly_cost(const RedshiftNodes& nodes) {
  return nodes.count * redshift_node_hourly_price(nodes.node_type) * HOURS_PER_MONTH;
}

OrderedJson redshift_cluster_evidence(const std::string& cluster_id, const RedshiftNodes& nodes) {
  OrderedJson evidence = OrderedJson::object();
  evidence["cluster_identifier"] = cluster_id;
  evidence["node_type"] = nodes.node_type;
  evidence["number_of_nodes"] = nodes.number_of_nodes;
  return evidence;
}

Finding redshift_cluster_finding(const RuleRun& run, const std::string& cluster_id, Confidence confidence,
                                 OrderedJson evidence, const TagMap& tags, BlastRadiusLevel impact_scope,
                                 double monthly_waste, OwnershipSignal ownership) {
  Finding finding = run.finding(Finding{.resource_id = cluster_id,
                                        .confidence = confidence,
                                        .evidence = std::move(evidence),
                                        .tags = tags,
                                        .impact_scope = impact_scope});
  finding.remediation = BaseRule::stamp_proposal_headers(run.rule().generate_remediation(finding));
  finding.estimated_monthly_waste_usd = monthly_waste;
  finding.ownership_signal = ownership;
  return finding;
}

ConfidenceSignal redshift_ownership_signal(bool owned) { return {"ownership", !owned, 0.2, owned ? 0.5 : 1.0}; }

}  // namespace quillmere
