#include "quillmere/rules/schedule_blindness/schedule_blind_redshift_cluster.hpp"

#include "quillmere/core/errors.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/rules/redshift_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration ScheduleBlindRedshiftCluster::kDeclaration{
    .rule_id = "AWS-RS-001",
    .resource_type = "redshift:cluster",
    .category = Category::SCHEDULE_BLINDNESS,
    .required_permissions = permissions_at("AWS-RS-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("redshift", "describe_clusters", "fixed", 1, "Paginated list of Redshift clusters"),
                  ApiCallDescriptor("redshift", "describe_scheduled_actions", "per_resource", 1,
                                    "Two calls per available cluster (PauseCluster + ResumeCluster action types)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.schedule_blindness.schedule_blind_redshift_cluster"); }

constexpr double kPausableFraction = 0.5;
constexpr const char* kImpactReason =
    "Pausing a Redshift cluster stops all queries. Schedule during known idle windows only.";

// Whether any scheduled action of `action_type` targets the cluster, over
// every page. Redshift's "not found" answer is none; other errors reach
// the caller, since a failed check proves nothing.
bool has_scheduled_action(aws::Client& redshift, const std::string& cluster_id, const std::string& action_type) {
  bool found = false;
  const nlohmann::json params = {{"TargetActionType", action_type},
                                 {"Filters", {{{"Name", "cluster-identifier"}, {"Values", {cluster_id}}}}}};
  try {
    redshift.paginate_each("DescribeScheduledActions", params, [&](const nlohmann::json& page) {
      const auto it = page.find("ScheduledActions");
      found = it != page.end() && it->is_array() && !it->empty();
      return !found;
    });
  } catch (const std::exception& e) {
    if (error_code_of(e) == "ScheduledActionNotFound") return false;
    logger()->debug("Failed to check scheduled actions ({}) for {}: {}", action_type, cluster_id, e.what());
    throw;
  }
  return found;
}

std::string create_time_text(const nlohmann::json& cluster) {
  const auto it = cluster.find("ClusterCreateTime");
  if (it == cluster.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

std::vector<Finding> ScheduleBlindRedshiftCluster::scan(aws::Session& session, const std::string& region,
                                                        const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto redshift = run.client("redshift");

  std::vector<Finding> findings;
  for_each_active_redshift_cluster(run, *redshift, [&](const nlohmann::json& cluster, const std::string& cluster_id,
                                                        const TagMap& tags) {
    const auto scheduled = run.attempt(cluster_id, "DescribeScheduledActions", "skipped: schedule unknown", [&] {
      return has_scheduled_action(*redshift, cluster_id, "PauseCluster") ||
             has_scheduled_action(*redshift, cluster_id, "ResumeCluster");
    });
    if (!scheduled || *scheduled) return;

    const RedshiftNodes nodes = redshift_nodes(cluster);
    const double monthly_waste = py_round(redshift_monthly_cost(nodes) * kPausableFraction, 2);

    const OwnershipSignal ownership = determine_ownership_non_blank(tags);
    const bool owned = ownership == OwnershipSignal::OWNED;
    const std::vector<ConfidenceSignal> signals = {
        {"no_schedule", true, 0.5, 1.0},
        {"node_count", nodes.number_of_nodes, 0.3, nodes.count > 2 ? 1.0 : 0.6},
        redshift_ownership_signal(owned),
    };

    const std::string created = create_time_text(cluster);
    OrderedJson evidence = redshift_cluster_evidence(cluster_id, nodes);
    evidence["cluster_status"] = "available";
    evidence["has_scheduled_pause"] = false;
    evidence["cluster_create_time"] = created.empty() ? OrderedJson(nullptr) : OrderedJson(created);
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "approximate";
    evidence["lookback_days"] = 0;

    findings.push_back(redshift_cluster_finding(run, cluster_id, run.confidence(signals), std::move(evidence), tags,
                                                BlastRadiusLevel::MEDIUM, monthly_waste, ownership));
  });
  return findings;
}

Remediation ScheduleBlindRedshiftCluster::generate_remediation(const Finding&) const {
  return Remediation(false, true, std::nullopt, std::nullopt, std::nullopt,
                     {"Identify idle periods (nights, weekends)",
                      "Verify no scheduled queries run during proposed pause windows",
                      "Check for Redshift Serverless as alternative"},
                     30, {"Remove the scheduled action to revert to 24/7 availability"}, true,
                     "Pausing Redshift stops all queries. Only pause during confirmed idle windows.");
}

BlastRadiusLevel ScheduleBlindRedshiftCluster::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                   const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(ScheduleBlindRedshiftCluster);

}  // namespace quillmere
