/*
 * Reports Redshift clusters whose CPU averages under 5 percent and whose connections average under
 * 1 over 14 days. A shared helper walks the active clusters and hands each one to a callback,
 * which reads CPU first and asks for connections only if CPU is low. What remains is priced from
 * its nodes, scored, and lowered from HIGH to MEDIUM confidence when samples are too sparse.
 * Impact is HIGH throughout, and the remediation is advice without any script.
 */
#include "quillmere/rules/idle/idle_redshift_cluster.hpp"

#include <algorithm>

#include "quillmere/core/registry.hpp"
#include "quillmere/core/signal_grading.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/rules/redshift_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration IdleRedshiftCluster::kDeclaration{
    .rule_id = "AWS-RS-002",
    .resource_type = "redshift:cluster",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-RS-002"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("redshift", "describe_clusters", "fixed", 1,
                                    "Paginated list of all Redshift clusters"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "CPUUtilization metric per cluster over 14-day lookback"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "DatabaseConnections metric per cluster over 14-day lookback")},
};

namespace {

constexpr int kLookbackDays = 14;
// Both limits are exclusive: an average of exactly 5.0 percent CPU, or exactly 1.0 connections, is
// not idle.
constexpr double kCpuIdleThreshold = 5.0;
constexpr double kConnectionsThreshold = 1.0;
constexpr const char* kImpactReason =
    "Redshift clusters hold analytical data. Deletion loses cluster configuration and requires data reload.";

// The values of one statistic over the datapoints that carry it.
std::vector<double> values_of(const Datapoints& points, const char* statistic) {
  // Missing or non-numeric values are dropped, so the result can be shorter than the input or
  // empty.
  std::vector<double> out;
  for (const auto& dp : points) {
    const auto it = dp.find(statistic);
    if (it != dp.end() && it->is_number()) out.push_back(it->get<double>());
  }
  return out;
}

// Needs at least one value. An empty list gives 0/0, a NaN, which compares false with the
// thresholds and would let a cluster pass as idle; callers therefore check for empty first.
double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

std::vector<Finding> IdleRedshiftCluster::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto redshift = run.client("redshift");

  std::vector<Finding> findings;
  // A return inside this callback skips one cluster and does not end the scan.
  for_each_active_redshift_cluster(run, *redshift, [&](const nlohmann::json& cluster, const std::string& cluster_id,
                                                        const TagMap& tags) {
    const MetricDimensions dims = {{"ClusterIdentifier", cluster_id}};
    const auto cpu = run.metric(cluster_id, "AWS/Redshift", "CPUUtilization", dims, {"Average", "Maximum"},
                                SECONDS_PER_DAY, kLookbackDays);
    // Missing CPU data is no evidence of idleness, so the cluster is skipped. Missing connection
    // data, further down, is read as zero instead.
    if (!cpu || cpu->empty()) return;
    const std::vector<double> cpu_averages = values_of(*cpu, "Average");
    if (cpu_averages.empty()) return;
    const std::vector<double> cpu_maximums = values_of(*cpu, "Maximum");
    const double avg_cpu = mean(cpu_averages);
    // Only shown in the evidence; a high peak does not stop a cluster with a low average from
    // being reported.
    const double max_cpu =
        cpu_maximums.empty() ? avg_cpu : *std::max_element(cpu_maximums.begin(), cpu_maximums.end());
    if (avg_cpu >= kCpuIdleThreshold) return;

    // A failed read is not "no connections"; an answer without datapoints is.
    const auto connections = run.metric(cluster_id, "AWS/Redshift", "DatabaseConnections", dims, {"Average"},
                                        SECONDS_PER_DAY, kLookbackDays);
    if (!connections) return;
    const std::vector<double> conn_averages = values_of(*connections, "Average");
    const double avg_connections = conn_averages.empty() ? 0.0 : mean(conn_averages);
    if (avg_connections >= kConnectionsThreshold) return;

    const RedshiftNodes nodes = redshift_nodes(cluster);
    // Rounded to cents before the discount, so the adjusted figure below starts from the rounded
    // one.
    const double monthly_waste = py_round(redshift_monthly_cost(nodes), 2);

    const OwnershipSignal ownership = determine_ownership_non_blank(tags);
    const bool owned = ownership == OwnershipSignal::OWNED;
    // Each metric has two grades: 1.5 percent CPU scores 1.0 and 3.2 percent scores 0.7; 0.2
    // connections score 1.0 and 0.8 score 0.7. Nothing scores lower, as the returns above have
    // removed busier clusters.
    const std::vector<ConfidenceSignal> signals = {
        {"low_cpu", avg_cpu, 0.5, avg_cpu < 2.0 ? 1.0 : 0.7},
        {"low_connections", avg_connections, 0.3, avg_connections < 0.5 ? 1.0 : 0.7},
        redshift_ownership_signal(owned),
    };
    Confidence confidence = run.confidence(signals);
    // The sparser metric decides: 14 CPU averages with no connection averages are judged as 0
    // samples, so a connection figure assumed to be zero does not pass as measured.
    const SignalQualityResult density = assess_sample_density(
        static_cast<long long>(std::min(cpu_averages.size(), conn_averages.size())), kLookbackDays, 1);
    // Only HIGH is lowered; any other confidence stays as scored.
    if (confidence == Confidence::HIGH && !density.is_sufficient) confidence = Confidence::MEDIUM;

    OrderedJson evidence = redshift_cluster_evidence(cluster_id, nodes);
    evidence["avg_cpu_pct"] = py_round(avg_cpu, 2);
    evidence["max_cpu_pct"] = py_round(max_cpu, 2);
    evidence["avg_connections"] = py_round(avg_connections, 2);
    evidence["cpu_datapoints"] = cpu_averages.size();
    evidence["connection_datapoints"] = conn_averages.size();
    evidence["sample_coverage_ratio"] = py_round(density.coverage_ratio, 3);
    evidence["sample_density_sufficient"] = density.is_sufficient;
    evidence["lookback_days"] = kLookbackDays;
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "approximate";
    if (!density.reason.empty()) evidence["confidence_downgrade_reason"] = density.reason;

    Finding finding = redshift_cluster_finding(run, cluster_id, confidence, std::move(evidence), tags,
                                               BlastRadiusLevel::HIGH, monthly_waste, ownership);
    // Set separately because the helper is given only the undiscounted figure.
    finding.adjusted_monthly_waste_usd = run.discounted(monthly_waste);
    findings.push_back(std::move(finding));
  });
  return findings;
}

// The advice does not depend on the finding, hence the unnamed parameter. The three empty values
// mean that no script, Terraform or runbook is offered.
Remediation IdleRedshiftCluster::generate_remediation(const Finding&) const {
  return Remediation(false, true, std::nullopt, std::nullopt, std::nullopt,
                     {"Review query history for periodic batch workloads",
                      "Check if cluster is used for DR/testing purposes",
                      "Consider Redshift Serverless as cost-effective alternative"},
                     60, {"Restore cluster from final snapshot if deleted in error"}, false,
                     "Cluster contains analytical data. Verify no active workloads before taking action.");
}

// Needs no AWS call, and must stay equal to the scope the scan puts into its findings.
BlastRadiusLevel IdleRedshiftCluster::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                          const std::string&) const {
  return BlastRadiusLevel::HIGH;
}

QUILLMERE_REGISTER_RULE(IdleRedshiftCluster);

}  // namespace quillmere
