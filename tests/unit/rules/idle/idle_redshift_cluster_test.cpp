#include <gtest/gtest.h>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/idle/idle_redshift_cluster.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"
#include "support/fixed_pricing.hpp"

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::FakeSession;
using quillmere::testing::resource_ids;

namespace {

const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

// One cluster of the fake account and its daily metrics. Defaults: an
// available single dc2.large node, untagged, no datapoints.
struct Cluster {
  std::string id;
  json cpu = json::array();          // daily datapoints; a text: the read fails with that code
  json connections = json::array();  // the same for DatabaseConnections
  json record = json::object();
};

json days_of(int days, const json& average, const json& maximum = nullptr) {
  json points = json::array();
  for (int d = 0; d < days; ++d) {
    json dp = {{"Timestamp", isoformat(kScan - std::chrono::days(days - d))}};
    if (!average.is_null()) dp["Average"] = average;
    if (!maximum.is_null()) dp["Maximum"] = maximum;
    points.push_back(dp);
  }
  return points;
}

json record_of(const Cluster& c) {
  json r = {{"ClusterIdentifier", c.id}, {"ClusterStatus", "available"}, {"NodeType", "dc2.large"},
            {"NumberOfNodes", 1},        {"Tags", json::array()}};
  for (auto& [k, v] : c.record.items()) {
    if (v.is_null()) {
      r.erase(k);
    } else {
      r[k] = v;
    }
  }
  return r;
}

std::shared_ptr<FakeSession> account(const std::vector<Cluster>& clusters, size_t per_page = 100) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  std::vector<json> pages;
  for (size_t i = 0; i < clusters.size() || pages.empty(); i += per_page) {
    json page = json::object();  // a page may carry no "Clusters" at all
    for (size_t j = i; j < std::min(clusters.size(), i + per_page); ++j) page["Clusters"].push_back(record_of(clusters[j]));
    pages.push_back(page);
  }
  s->pages("redshift", "*", "DescribeClusters", pages);
  s->handler("cloudwatch", "*", "GetMetricStatistics", [clusters](const json& p) -> json {
    for (const auto& c : clusters) {
      if (c.id != p.at("Dimensions").at(0).at("Value")) continue;
      const json& series = p.at("MetricName") == "CPUUtilization" ? c.cpu : c.connections;
      if (series.is_string()) throw aws::ServiceError(series.get<std::string>(), "no", "GetMetricStatistics", 400);
      return {{"Datapoints", series}};
    }
    throw std::logic_error("no such cluster");
  });
  return s;
}

ScanParams at_scan_time() {
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

int metric_reads(const FakeSession& s, const std::string& cluster, const std::string& metric) {
  int n = 0;
  for (const auto& c : s.calls()) {
    if (c.operation == "GetMetricStatistics" && c.params["Dimensions"][0]["Value"] == cluster &&
        c.params["MetricName"] == metric) {
      ++n;
    }
  }
  return n;
}

}  // namespace

TEST(IdleRedshiftCluster, DeclaresItselfAndRegisters) {
  const IdleRedshiftCluster rule;
  EXPECT_EQ(rule.rule_id(), "AWS-RS-002");
  EXPECT_EQ(rule.resource_type(), "redshift:cluster");
  EXPECT_EQ(rule.category(), Category::IDLE);
  EXPECT_FALSE(rule.is_global());
  EXPECT_TRUE(rule.thresholds().empty());
  EXPECT_EQ(rule.required_permissions(), (std::vector<std::string>{"redshift:DescribeClusters",
                                                                   "cloudwatch:GetMetricStatistics",
                                                                   "cloudwatch:ListMetrics"}));
  const std::vector<std::string> notes = {"Resolve account ID", "Paginated list of all Redshift clusters",
                                          "CPUUtilization metric per cluster over 14-day lookback",
                                          "DatabaseConnections metric per cluster over 14-day lookback"};
  ASSERT_EQ(rule.api_calls().size(), notes.size());
  for (size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(rule.api_calls()[i].note(), notes[i]);
  EXPECT_NE(registry::find("AWS-RS-002"), nullptr);
  FakeSession s;
  EXPECT_EQ(rule.assess_impact_scope(s, json::object(), "eu-west-1"), BlastRadiusLevel::HIGH);
  EXPECT_TRUE(s.calls().empty());
}

TEST(IdleRedshiftCluster, ReportsLowCpuAndNoConnectionsOnEveryPage) {
  json no_maximum = days_of(14, 1.5);
  const std::vector<Cluster> clusters = {
      {.id = "abandoned", .cpu = days_of(14, 1.0, 3.5), .connections = days_of(14, 0.0)},
      {.id = "cpu-at-five", .cpu = days_of(14, 5.0, 9.0), .connections = days_of(14, 0.0)},
      {.id = "one-connection", .cpu = days_of(14, 1.0), .connections = days_of(14, 1.0)},
      {.id = "maximums-only", .cpu = days_of(14, nullptr, 2.0), .connections = days_of(14, 0.0)},
      {.id = "no-cpu-data", .connections = days_of(14, 0.0)},
      {.id = "cpu-down", .cpu = "InternalFailure"},
      {.id = "connections-down", .cpu = days_of(14, 1.0), .connections = "Throttling"},
      {.id = "no-connection-data", .cpu = days_of(14, 1.0)},
      {.id = "no-maximum", .cpu = no_maximum, .connections = days_of(14, 0.2)},
      {.id = "paused", .cpu = days_of(14, 1.0), .record = {{"ClusterStatus", "paused"}}},
      {.id = "creating", .cpu = days_of(14, 1.0), .record = {{"ClusterStatus", "creating"}}},
      {.id = "no-status", .cpu = days_of(14, 1.0), .record = {{"ClusterStatus", nullptr}}},
  };
  auto s = account(clusters, 5);
  DegradedReadLog degraded;
  auto params = at_scan_time();
  params.degraded_reads = &degraded;
  params.account_id = "999999999999";
  const auto findings = IdleRedshiftCluster().scan(*s, "eu-west-1", "tenant-a", params);
  EXPECT_EQ(resource_ids(findings), (std::vector<std::string>{"abandoned", "no-connection-data", "no-maximum"}));
  EXPECT_EQ(s->count("redshift", "DescribeClusters"), 3);

  // Connections are read only once the CPU is low; clusters that are not
  // available cost no metric read.
  const struct {
    const char* cluster;
    int cpu, connections;
  } reads[] = {{"abandoned", 1, 1}, {"cpu-at-five", 1, 0}, {"maximums-only", 1, 0}, {"no-cpu-data", 1, 0},
               {"cpu-down", 1, 0},  {"paused", 0, 0},      {"creating", 0, 0},      {"no-status", 0, 0}};
  for (const auto& r : reads) {
    EXPECT_EQ(metric_reads(*s, r.cluster, "CPUUtilization"), r.cpu) << r.cluster;
    EXPECT_EQ(metric_reads(*s, r.cluster, "DatabaseConnections"), r.connections) << r.cluster;
  }
  // A failed read is unknown use, never no use.
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& r : degraded.take()) failed.emplace_back(r.resource_id, r.error_code);
  EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{{"cpu-down", "InternalFailure"},
                                                                      {"connections-down", "Throttling"}}));

  const auto calls = s->calls();
  const auto cpu = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.operation == "GetMetricStatistics"; });
  EXPECT_EQ(cpu->params, (json{{"Namespace", "AWS/Redshift"},
                               {"MetricName", "CPUUtilization"},
                               {"Dimensions", json::array({{{"Name", "ClusterIdentifier"}, {"Value", "abandoned"}}})},
                               {"StartTime", "2026-02-15T12:00:00+00:00"},
                               {"EndTime", "2026-03-01T12:00:00+00:00"},
                               {"Period", 86400},
                               {"Statistics", json::array({"Average", "Maximum"})}}));

  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.tenant_id, "tenant-a");
  EXPECT_EQ(f.scanned_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::HIGH);
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(*f.estimated_monthly_waste_usd, 182.5);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  const OrderedJson expected = {
      {"cluster_identifier", "abandoned"},
      {"node_type", "dc2.large"},
      {"number_of_nodes", 1},
      {"avg_cpu_pct", 1.0},
      {"max_cpu_pct", 3.5},
      {"avg_connections", 0.0},
      {"cpu_datapoints", 14},
      {"connection_datapoints", 14},
      {"sample_coverage_ratio", 1.0},
      {"sample_density_sufficient", true},
      {"lookback_days", 14},
      {"impact_scope_reason",
       "Redshift clusters hold analytical data. Deletion loses cluster configuration and requires data reload."},
      {"cost_estimate_quality", "approximate"}};
  EXPECT_EQ(f.evidence, expected);
  ASSERT_TRUE(f.remediation);
  EXPECT_EQ(*f.remediation, IdleRedshiftCluster().generate_remediation(f));

  // No connection datapoints: no connections, but too thin for HIGH.
  const Finding& thin = findings[1];
  EXPECT_EQ(thin.evidence["avg_connections"], 0.0);
  EXPECT_EQ(thin.evidence["connection_datapoints"], 0);
  EXPECT_EQ(thin.evidence["sample_coverage_ratio"], 0.0);
  EXPECT_EQ(thin.evidence["sample_density_sufficient"], false);
  EXPECT_TRUE(thin.evidence.contains("confidence_downgrade_reason"));
  EXPECT_EQ(thin.confidence, Confidence::MEDIUM);
  EXPECT_EQ(findings[2].evidence["max_cpu_pct"], findings[2].evidence["avg_cpu_pct"]);
}

TEST(IdleRedshiftCluster, SampleDensityGuardsHighConfidence) {
  const struct {
    int cpu_days, connection_days;
    double cpu, connections;
    bool owned;
    Confidence confidence;
    double ratio;
  } cases[] = {
      {7, 7, 1.0, 0.0, false, Confidence::HIGH, 0.5},
      {6, 14, 1.0, 0.0, false, Confidence::MEDIUM, 0.429},
      {14, 6, 1.0, 0.0, false, Confidence::MEDIUM, 0.429},
      {15, 15, 1.0, 0.0, false, Confidence::HIGH, 1.071},
      // The engine's own MEDIUM (0.35 + 0.21 + 0.1) stays, and the thin
      // coverage is still explained.
      {6, 6, 2.0, 0.5, true, Confidence::MEDIUM, 0.429},
      {14, 14, 2.0, 0.5, true, Confidence::MEDIUM, 1.0},
      {14, 14, 1.99, 0.5, true, Confidence::HIGH, 1.0},  // 0.5 + 0.21 + 0.1
  };
  for (const auto& c : cases) {
    json tags = json::array();
    if (c.owned) tags.push_back({{"Key", "Owner"}, {"Value", "analytics"}});
    auto s = account({{.id = "c",
                       .cpu = days_of(c.cpu_days, c.cpu),
                       .connections = days_of(c.connection_days, c.connections),
                       .record = {{"Tags", tags}}}});
    const auto f = IdleRedshiftCluster().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    SCOPED_TRACE(std::to_string(c.cpu_days) + "/" + std::to_string(c.connection_days) + " at " + py_float_str(c.cpu));
    const bool thin = c.ratio < 0.5;
    EXPECT_EQ(f.confidence, c.confidence);
    EXPECT_EQ(f.evidence["sample_coverage_ratio"], c.ratio);
    EXPECT_EQ(f.evidence["sample_density_sufficient"], !thin);
    EXPECT_EQ(f.evidence.contains("confidence_downgrade_reason"), thin);
    EXPECT_EQ(f.ownership_signal, c.owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED);
  }
  auto s = account({{.id = "c", .cpu = days_of(6, 1.0), .connections = days_of(14, 0.0)}});
  const std::string reason =
      IdleRedshiftCluster().scan(*s, "eu-west-1", "t", at_scan_time()).at(0).evidence["confidence_downgrade_reason"];
  for (const char* part : {"Only 6 CloudWatch datapoint(s) over a 14-day window", "Coverage 43%", "50% minimum",
                           "(7 datapoints)"}) {
    EXPECT_NE(reason.find(part), std::string::npos) << part << " in " << reason;
  }
}

TEST(IdleRedshiftCluster, PricesAMonthOfEveryNode) {
  const struct {
    json type;
    json nodes;
    double waste;
  } cases[] = {{"ra3.4xlarge", 2, 4759.6}, {"dc2.large", 1, 182.5}, {"ds2.xlarge", 2, 1460.0},
               {nullptr, 2, 1460.0},       {"ra3.xlplus", nullptr, 792.78}};
  quillmere::testing::FixedPricing prices;
  const CostEstimator discounted(prices, 0.25);
  for (const auto& c : cases) {
    auto s = account({{.id = "c",
                       .cpu = days_of(14, 1.0),
                       .connections = days_of(14, 0.0),
                       .record = {{"NodeType", c.type}, {"NumberOfNodes", c.nodes}}}});
    auto params = at_scan_time();
    params.waste_pricing = &discounted;
    const auto f = IdleRedshiftCluster().scan(*s, "eu-west-1", "t", params).at(0);
    EXPECT_EQ(*f.estimated_monthly_waste_usd, c.waste) << c.type;
    EXPECT_EQ(*f.adjusted_monthly_waste_usd, py_round(c.waste * 0.75, 4)) << c.type;
  }
}

TEST(IdleRedshiftCluster, OwnershipNeedsANonBlankOwnerOrCreator) {
  const struct {
    json tags;
    OwnershipSignal owner;
  } cases[] = {
      {json::array({{{"Key", "Owner"}, {"Value", "  "}}}), OwnershipSignal::UNOWNED},
      {json::array({{{"Key", "OWNER"}, {"Value", "bi"}}}), OwnershipSignal::UNOWNED},
      {json::array({{{"Key", "CreatedBy"}, {"Value", "ci"}}}), OwnershipSignal::OWNED},
  };
  for (const auto& c : cases) {
    auto s = account({{.id = "c", .cpu = days_of(14, 1.0), .connections = days_of(14, 0.0), .record = {{"Tags", c.tags}}}});
    EXPECT_EQ(IdleRedshiftCluster().scan(*s, "eu-west-1", "t", at_scan_time()).at(0).ownership_signal, c.owner)
        << c.tags.dump();
  }
}

TEST(IdleRedshiftCluster, ExemptAndParkedClustersCostNoMetricRead) {
  const std::vector<Cluster> clusters = {
      {.id = "exempt",
       .cpu = days_of(14, 1.0),
       .record = {{"Tags", json::array({{{"Key", "quillmere:exempt"}, {"Value", "2099-01-01"}}})}}},
      {.id = "parked",
       .cpu = days_of(14, 1.0),
       .record = {{"Tags", json::array({{{"Key", "do-not-delete"}, {"Value", "true"}}})}}},
  };
  auto s = account(clusters);
  ExemptionChecker checker;
  auto params = at_scan_time();
  params.exemption_checker = &checker;
  EXPECT_TRUE(IdleRedshiftCluster().scan(*s, "eu-west-1", "t", params).empty());
  EXPECT_EQ(s->count("cloudwatch", "GetMetricStatistics"), 0);
  EXPECT_EQ(IdleRedshiftCluster().scan(*s, "eu-west-1", "t", at_scan_time()).size(), 2u);
}

TEST(IdleRedshiftCluster, MalformedListingsFailTheRegion) {
  EXPECT_TRUE(IdleRedshiftCluster().scan(*account({}), "eu-west-1", "t", at_scan_time()).empty());
  for (const json& record : {json{{"ClusterIdentifier", nullptr}}, json{{"Tags", json::array({{{"Value", "x"}}})}},
                             json{{"Tags", "Name=x"}}}) {
    EXPECT_ANY_THROW(IdleRedshiftCluster().scan(*account({{.id = "c", .cpu = days_of(14, 1.0), .record = record}}),
                                                "eu-west-1", "t", at_scan_time()))
        << record.dump();
  }
}

TEST(IdleRedshiftCluster, AdvisesWithoutScripts) {
  const Remediation r = IdleRedshiftCluster().generate_remediation(Finding{});
  EXPECT_FALSE(r.cli_script());
  EXPECT_FALSE(r.terraform());
  EXPECT_FALSE(r.openops());
  EXPECT_FALSE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_FALSE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 60);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"Review query history for periodic batch workloads",
                                                         "Check if cluster is used for DR/testing purposes",
                                                         "Consider Redshift Serverless as cost-effective alternative"}));
  EXPECT_EQ(r.rollback_steps(), (std::vector<std::string>{"Restore cluster from final snapshot if deleted in error"}));
  EXPECT_EQ(r.risk_summary(), "Cluster contains analytical data. Verify no active workloads before taking action.");
}
