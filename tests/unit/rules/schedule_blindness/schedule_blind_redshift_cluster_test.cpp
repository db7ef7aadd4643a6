#include <gtest/gtest.h>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/schedule_blindness/schedule_blind_redshift_cluster.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"
#include "support/fixed_pricing.hpp"

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::FakeSession;
using quillmere::testing::resource_ids;

namespace {

const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

// One cluster of the fake account. Defaults: available, one dc2.large
// node, untagged, no scheduled action.
struct Cluster {
  std::string id;
  json record = json::object();        // fields over the defaults; null removes one
  json actions = json::object();       // action type -> "yes", or an error code to fail with
};

json record_of(const Cluster& c) {
  json r = {{"ClusterIdentifier", c.id},
            {"ClusterStatus", "available"},
            {"NodeType", "dc2.large"},
            {"NumberOfNodes", 1},
            {"ClusterCreateTime", "2025-01-10T08:00:00Z"},
            {"Tags", json::array()}};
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
    json page = {{"Clusters", json::array()}};
    for (size_t j = i; j < std::min(clusters.size(), i + per_page); ++j) page["Clusters"].push_back(record_of(clusters[j]));
    pages.push_back(page);
  }
  s->pages("redshift", "*", "DescribeClusters", pages);
  s->handler("redshift", "*", "DescribeScheduledActions", [clusters](const json& p) -> json {
    const std::string id = p.at("Filters").at(0).at("Values").at(0);
    const std::string type = p.at("TargetActionType");
    for (const auto& c : clusters) {
      if (c.id != id || !c.actions.contains(type)) continue;
      const std::string answer = c.actions[type];
      if (answer != "yes") throw aws::ServiceError(answer, "no", "DescribeScheduledActions", 400);
      return {{"ScheduledActions",
               json::array({{{"ScheduledActionName", id + "-" + type}, {"State", "DISABLED"}}})}};
    }
    return {{"ScheduledActions", json::array()}};
  });
  return s;
}

ScanParams at_scan_time() {
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

int schedule_checks(const FakeSession& s, const std::string& cluster_id) {
  int n = 0;
  for (const auto& c : s.calls()) {
    if (c.operation == "DescribeScheduledActions" && c.params["Filters"][0]["Values"][0] == cluster_id) ++n;
  }
  return n;
}

}  // namespace

TEST(ScheduleBlindRedshiftCluster, DeclaresItselfAndRegisters) {
  const ScheduleBlindRedshiftCluster rule;
  EXPECT_EQ(rule.rule_id(), "AWS-RS-001");
  EXPECT_EQ(rule.resource_type(), "redshift:cluster");
  EXPECT_EQ(rule.category(), Category::SCHEDULE_BLINDNESS);
  EXPECT_FALSE(rule.is_global());
  EXPECT_TRUE(rule.thresholds().empty());
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"redshift:DescribeClusters", "redshift:DescribeScheduledActions"}));
  EXPECT_EQ(rule.api_calls(),
            (std::vector<ApiCallDescriptor>{
                ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                ApiCallDescriptor("redshift", "describe_clusters", "fixed", 1, "Paginated list of Redshift clusters"),
                ApiCallDescriptor("redshift", "describe_scheduled_actions", "per_resource", 1,
                                  "Two calls per available cluster (PauseCluster + ResumeCluster action types)")}));
  EXPECT_NE(registry::find("AWS-RS-001"), nullptr);
  FakeSession s;
  EXPECT_EQ(rule.assess_impact_scope(s, json::object(), "eu-west-1"), BlastRadiusLevel::MEDIUM);
  EXPECT_TRUE(s.calls().empty());
}

TEST(ScheduleBlindRedshiftCluster, ReportsAvailableClustersWithoutPauseOrResume) {
  const std::vector<Cluster> clusters = {
      {.id = "warehouse"},
      {.id = "paused", .record = {{"ClusterStatus", "paused"}}},
      {.id = "resizing", .record = {{"ClusterStatus", "resizing"}}},
      {.id = "upper-case", .record = {{"ClusterStatus", "Available"}}},
      {.id = "no-status", .record = {{"ClusterStatus", nullptr}}},
      {.id = "pauses", .actions = {{"PauseCluster", "yes"}}},
      {.id = "resumes", .actions = {{"ResumeCluster", "yes"}}},
      {.id = "not-found", .actions = {{"PauseCluster", "ScheduledActionNotFound"}}},
      {.id = "denied", .actions = {{"PauseCluster", "UnauthorizedOperation"}}},
      {.id = "resume-denied", .actions = {{"ResumeCluster", "AccessDenied"}}},
      {.id = "bare", .record = {{"NodeType", nullptr}, {"NumberOfNodes", nullptr}, {"ClusterCreateTime", nullptr}}},
  };
  auto s = account(clusters, 3);
  DegradedReadLog degraded;
  LogCapture logs;
  auto params = at_scan_time();
  params.degraded_reads = &degraded;
  params.account_id = "999999999999";
  const auto findings = ScheduleBlindRedshiftCluster().scan(*s, "eu-west-1", "tenant-a", params);
  EXPECT_EQ(resource_ids(findings), (std::vector<std::string>{"warehouse", "not-found", "bare"}));
  EXPECT_EQ(s->count("redshift", "DescribeClusters"), 4);

  const struct {
    const char* cluster;
    int checks;
  } checks[] = {{"warehouse", 2}, {"paused", 0}, {"resizing", 0}, {"upper-case", 0}, {"no-status", 0},
                {"pauses", 1},    {"resumes", 2}, {"not-found", 2}, {"denied", 1},   {"resume-denied", 2}};
  for (const auto& c : checks) EXPECT_EQ(schedule_checks(*s, c.cluster), c.checks) << c.cluster;

  // A check that failed proves nothing: skipped and recorded.
  std::vector<std::pair<std::string, std::string>> reads;
  for (const auto& r : degraded.take()) {
    EXPECT_EQ(r.operation, "DescribeScheduledActions");
    EXPECT_EQ(r.action, "skipped: schedule unknown");
    reads.emplace_back(r.resource_id, r.error_code);
  }
  EXPECT_EQ(reads, (std::vector<std::pair<std::string, std::string>>{{"denied", "UnauthorizedOperation"},
                                                                     {"resume-denied", "AccessDenied"}}));
  EXPECT_TRUE(logs.contains("Failed to check scheduled actions (PauseCluster) for denied"));

  const auto calls = s->calls();
  const auto check = std::find_if(calls.begin(), calls.end(),
                                  [](const auto& c) { return c.operation == "DescribeScheduledActions"; });
  EXPECT_EQ(check->params, (json{{"TargetActionType", "PauseCluster"},
                                 {"Filters", {{{"Name", "cluster-identifier"}, {"Values", {"warehouse"}}}}}}));

  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.tenant_id, "tenant-a");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.scanned_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(*f.estimated_monthly_waste_usd, 91.25);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  const OrderedJson expected = {
      {"cluster_identifier", "warehouse"},
      {"node_type", "dc2.large"},
      {"number_of_nodes", 1},
      {"cluster_status", "available"},
      {"has_scheduled_pause", false},
      {"cluster_create_time", "2025-01-10T08:00:00Z"},
      {"impact_scope_reason", "Pausing a Redshift cluster stops all queries. Schedule during known idle windows only."},
      {"cost_estimate_quality", "approximate"},
      {"lookback_days", 0}};
  EXPECT_EQ(f.evidence, expected);
  ASSERT_TRUE(f.remediation);
  EXPECT_EQ(*f.remediation, ScheduleBlindRedshiftCluster().generate_remediation(f));  // no banner: no texts

  const Finding& bare = findings[2];
  EXPECT_EQ(bare.evidence["node_type"], "unknown");
  EXPECT_EQ(bare.evidence["number_of_nodes"], 1);
  EXPECT_TRUE(bare.evidence["cluster_create_time"].is_null());
  EXPECT_EQ(*bare.estimated_monthly_waste_usd, 365.0);
}

TEST(ScheduleBlindRedshiftCluster, PricesHalfAMonthOfNodes) {
  const struct {
    json type;
    json nodes;
    double waste;
  } cases[] = {
      {"dc2.large", 1, 91.25},     {"ra3.xlplus", 2, 792.78},  {"ra3.4xlarge", 2, 2379.8},
      {"ra3.16xlarge", 1, 4759.6}, {"dc2.8xlarge", 3, 5256.0}, {"ds2.xlarge", 2, 730.0},
      {nullptr, 2, 730.0},         {"DC2.LARGE", 1, 365.0},
  };
  quillmere::testing::FixedPricing prices;
  const CostEstimator discounted(prices, 0.25);
  for (const auto& c : cases) {
    auto s = account({{.id = "c", .record = {{"NodeType", c.type}, {"NumberOfNodes", c.nodes}}}});
    auto params = at_scan_time();
    params.waste_pricing = &discounted;
    const auto f = ScheduleBlindRedshiftCluster().scan(*s, "eu-west-1", "t", params).at(0);
    EXPECT_EQ(*f.estimated_monthly_waste_usd, c.waste) << c.type;
    EXPECT_FALSE(f.adjusted_monthly_waste_usd) << "no discount is applied";
  }
}

TEST(ScheduleBlindRedshiftCluster, OwnershipNeedsANonBlankOwnerOrCreator) {
  const struct {
    json tags;
    OwnershipSignal owner;
  } cases[] = {
      {json::array(), OwnershipSignal::UNOWNED},
      {json::array({{{"Key", "Owner"}, {"Value", "   "}}}), OwnershipSignal::UNOWNED},
      {json::array({{{"Key", "OWNER"}, {"Value", "data"}}}), OwnershipSignal::UNOWNED},
      {json::array({{{"Key", "created-by"}, {"Value", "terraform"}}}), OwnershipSignal::OWNED},
      {json::array({{{"Key", "team"}, {"Value", "bi"}}}), OwnershipSignal::OWNED},
  };
  for (const auto& c : cases) {
    auto s = account({{.id = "c", .record = {{"Tags", c.tags}, {"NumberOfNodes", 3}}}});
    const auto f = ScheduleBlindRedshiftCluster().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.ownership_signal, c.owner) << c.tags.dump();
    EXPECT_EQ(f.evidence["number_of_nodes"], 3);
  }
}

TEST(ScheduleBlindRedshiftCluster, ExemptAndParkedClustersCostNoScheduleCheck) {
  const std::vector<Cluster> clusters = {
      {.id = "exempt", .record = {{"Tags", json::array({{{"Key", "quillmere:exempt"}, {"Value", "2099-01-01"}}})}}},
      {.id = "parked", .record = {{"Tags", json::array({{{"Key", "Backup"}, {"Value", "Manual"}}})}}},
      {.id = "lapsed", .record = {{"Tags", json::array({{{"Key", "quillmere:exempt"}, {"Value", "2026-01-01"}}})}}},
  };
  auto s = account(clusters);
  ExemptionChecker checker;
  auto params = at_scan_time();
  params.exemption_checker = &checker;
  const auto findings = ScheduleBlindRedshiftCluster().scan(*s, "eu-west-1", "t", params);
  EXPECT_EQ(resource_ids(findings), (std::vector<std::string>{"lapsed"}));
  EXPECT_FALSE(findings[0].evidence.contains("exempt_expired"));
  EXPECT_EQ(schedule_checks(*s, "exempt") + schedule_checks(*s, "parked"), 0);
  EXPECT_EQ(ScheduleBlindRedshiftCluster().scan(*s, "eu-west-1", "t", at_scan_time()).size(), 3u);
}

TEST(ScheduleBlindRedshiftCluster, FollowsEveryPageOfScheduledActions) {
  auto s = account({{.id = "warehouse"}});
  s->pages("redshift", "*", "DescribeScheduledActions",
           {{{"ScheduledActions", json::array()}},
            {{"ScheduledActions", json::array({{{"ScheduledActionName", "nightly-pause"}}})}}});
  EXPECT_TRUE(ScheduleBlindRedshiftCluster().scan(*s, "eu-west-1", "t", at_scan_time()).empty());
  EXPECT_EQ(s->count("redshift", "DescribeScheduledActions"), 2);  // both pages of the PauseCluster query
}

TEST(ScheduleBlindRedshiftCluster, MalformedListingsFailTheRegion) {
  EXPECT_TRUE(ScheduleBlindRedshiftCluster().scan(*account({}), "eu-west-1", "t", at_scan_time()).empty());
  for (const json& record : {json{{"ClusterIdentifier", nullptr}},
                             json{{"Tags", json::array({{{"Key", "Name"}}})}}}) {
    EXPECT_ANY_THROW(
        ScheduleBlindRedshiftCluster().scan(*account({{.id = "c", .record = record}}), "eu-west-1", "t", at_scan_time()))
        << record.dump();
  }
}

TEST(ScheduleBlindRedshiftCluster, AdvisesWithoutScripts) {
  const Remediation r = ScheduleBlindRedshiftCluster().generate_remediation(Finding{});
  EXPECT_FALSE(r.cli_script());
  EXPECT_FALSE(r.terraform());
  EXPECT_FALSE(r.openops());
  EXPECT_FALSE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 30);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"Identify idle periods (nights, weekends)",
                                                         "Verify no scheduled queries run during proposed pause windows",
                                                         "Check for Redshift Serverless as alternative"}));
  EXPECT_EQ(r.rollback_steps(), (std::vector<std::string>{"Remove the scheduled action to revert to 24/7 availability"}));
  EXPECT_EQ(r.risk_summary(), "Pausing Redshift stops all queries. Only pause during confirmed idle windows.");
  EXPECT_EQ(BaseRule::stamp_proposal_headers(r), r);
}
