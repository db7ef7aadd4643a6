// What the Redshift cluster rules share: the listing of the available
// clusters that are neither exempt nor parked, the node count and type a
// cluster record gives, the on-demand node prices both rules price a month
// of nodes with, and the evidence and ownership signal they word alike.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/session.hpp"
#include "quillmere/core/confidence.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/model/schemas.hpp"

namespace quillmere {

class RuleRun;

// Every available cluster of the run's region, page after page, in listing
// order, with its identifier and the tags its record carries; clusters
// whose tags exempt or park them are passed over.
void for_each_active_redshift_cluster(
    const RuleRun& run, aws::Client& redshift,
    const std::function<void(const nlohmann::json& cluster, const std::string& cluster_id, const TagMap& tags)>&
        visit);

// A cluster's "NodeType" ("unknown" when absent) and "NumberOfNodes" (1
// when absent; kept as the record gives it for the evidence).
struct RedshiftNodes {
  std::string node_type;
  OrderedJson number_of_nodes;
  double count;
};
RedshiftNodes redshift_nodes(const nlohmann::json& cluster);

// USD per node-hour of a node type (exact text); 1.0 for a type the table
// does not list, "unknown" included.
double redshift_node_hourly_price(const std::string& node_type);

// A month of the cluster's nodes at their on-demand price, unrounded.
double redshift_monthly_cost(const RedshiftNodes& nodes);

// The evidence both rules open with: "cluster_identifier", "node_type",
// "number_of_nodes".
OrderedJson redshift_cluster_evidence(const std::string& cluster_id, const RedshiftNodes& nodes);

// The finding of a cluster, with the proposal stamped at scan time, the
// monthly waste and the ownership. The adjusted waste is left to the rule.
Finding redshift_cluster_finding(const RuleRun& run, const std::string& cluster_id, Confidence confidence,
                                 OrderedJson evidence, const TagMap& tags, BlastRadiusLevel impact_scope,
                                 double monthly_waste, OwnershipSignal ownership);

// The "ownership" signal, weight 0.2: true and score 1.0 without an owner,
// score 0.5 with one.
ConfidenceSignal redshift_ownership_signal(bool owned);

}  // namespace quillmere
