// The capacity-mode, trail and AI rules over the demo account, through the
// quillmere command and real HTTP against the fake AWS endpoint: what each
// rule must report there, and what it must leave alone.
#include <gtest/gtest.h>

#include <map>

#include "support/demo_scan_suite.hpp"

using quillmere::testing::DemoScanSuite;

namespace {

class CapacityTrailAiDemo : public DemoScanSuite<CapacityTrailAiDemo> {
 public:
  static inline const std::vector<std::string> kScanArgs = {
      "--rules", "AWS-DDB-002,AWS-BEDROCK-004,AWS-CT-001,AWS-BEDROCK-002,AWS-SM-004"};
};

}  // namespace

TEST_F(CapacityTrailAiDemo, ScanCompletesWithoutDegradedReads) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  EXPECT_TRUE((*scan_)["failed_rules"].empty()) << (*scan_)["failed_rules"].dump(1);
  EXPECT_TRUE(scan_->value("degraded_reads", nlohmann::json::array()).empty()) << scan_->dump(1);
  for (const auto& call : account_->server().calls()) {
    EXPECT_NE(call.value("outcome", ""), "refused") << call.dump();
  }
}

TEST_F(CapacityTrailAiDemo, ReportsWhatMustBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  const struct {
    std::string key;
    const char* region;
    const char* category;
  } reported[] = {
      {"AWS-DDB-002|inventory-ledger", "us-east-1", "overprovisioned"},
      {"AWS-DDB-002|session-cache", "us-east-1", "overprovisioned"},
      {"AWS-BEDROCK-004|bedrock-ondemand-us-east-1", "us-east-1", "overprovisioned"},
      {"AWS-CT-001|security-team-trail", "eu-west-1", "overprovisioned"},
      {"AWS-CT-001|pci-eu-payments-trail", "eu-west-1", "overprovisioned"},
      {"AWS-CT-001|legacy-us-trail", "us-east-1", "overprovisioned"},
      {"AWS-BEDROCK-002|a1b2c3d4e5f6", "us-east-1", "modernization"},
      {"AWS-BEDROCK-002|c3d4e5f6a1b2", "us-east-1", "modernization"},
      {"AWS-SM-004|churn-model-2026-11", "us-east-1", "modernization"},
      {"AWS-SM-004|fraud-xgb-nightly", "us-east-1", "modernization"},
  };
  for (const auto& r : reported) {
    const auto it = found.find(r.key);
    ASSERT_NE(it, found.end()) << r.key;
    EXPECT_EQ(it->second["account_id"], "111122223333") << r.key;
    EXPECT_EQ(it->second["region"], r.region) << r.key;
    EXPECT_EQ(it->second["category"], r.category) << r.key;
    EXPECT_TRUE(it->second["remediation"].is_object()) << r.key;
  }

  // DynamoDB: the table without BillingModeSummary counts as provisioned;
  // its read target is there, so only the write dimension is proposed.
  const auto& ledger = found.at("AWS-DDB-002|inventory-ledger");
  EXPECT_EQ(ledger["estimated_monthly_waste_usd"], 78.2925);
  EXPECT_EQ(ledger["ownership_signal"], "UNOWNED");
  const auto& cache = found.at("AWS-DDB-002|session-cache");
  EXPECT_EQ(cache["evidence"]["has_read_autoscaling"], true);
  EXPECT_EQ(cache["evidence"]["has_write_autoscaling"], false);
  EXPECT_EQ(cache["ownership_signal"], "OWNED");
  const std::string script = cache["remediation"]["cli_script"];
  EXPECT_NE(script.find("dynamodb:table:WriteCapacityUnits"), std::string::npos) << script;
  EXPECT_EQ(script.find("dynamodb:table:ReadCapacityUnits"), std::string::npos) << script;
  EXPECT_NE(script.find("PROPOSED REMEDIATION"), std::string::npos) << script;

  // Bedrock traffic: three hours a day. The account's Bedrock spend (the
  // demo's one Cost Explorer answer, shared with the top-tier spend rule) is
  // scaled from 30 days to a month, and half of it is the saving.
  const auto& batch = found.at("AWS-BEDROCK-004|bedrock-ondemand-us-east-1")["evidence"];
  EXPECT_EQ(batch["window_hours"], 3);
  ASSERT_TRUE(batch["on_demand_monthly_spend_usd"].is_number()) << batch.dump();
  const double spend = batch["on_demand_monthly_spend_usd"];
  EXPECT_GE(spend, 100.0);
  EXPECT_NEAR(batch["potential_batch_savings_usd"].get<double>(), spend / 2, 0.01);
  EXPECT_EQ(found.at("AWS-BEDROCK-004|bedrock-ondemand-us-east-1")["confidence"], "MEDIUM");

  // Trails: the kept trail is the first by name among those that log.
  for (const char* key : {"AWS-CT-001|security-team-trail", "AWS-CT-001|pci-eu-payments-trail",
                          "AWS-CT-001|legacy-us-trail"}) {
    EXPECT_EQ(found.at(key)["evidence"]["retained_trail_arn"],
              "arn:aws:cloudtrail:us-east-1:111122223333:trail/acme-audit-all-regions")
        << key;
    EXPECT_EQ(found.at(key)["evidence"]["total_trails_in_account"], 6) << key;
    EXPECT_EQ(found.at(key)["estimated_monthly_waste_usd"], 2.0) << key;
  }
  EXPECT_EQ(found.at("AWS-CT-001|security-team-trail")["evidence"]["redundancy_reason"], "duplicate_multi_region");
  EXPECT_EQ(found.at("AWS-CT-001|legacy-us-trail")["evidence"]["redundancy_reason"], "covered_by_multi_region");

  // Superseded models: the newest offered version is recommended.
  EXPECT_EQ(found.at("AWS-BEDROCK-002|a1b2c3d4e5f6")["evidence"]["recommended_version"],
            "anthropic.claude-3-5-sonnet-20241022-v2:0");
  EXPECT_EQ(found.at("AWS-BEDROCK-002|a1b2c3d4e5f6")["ownership_signal"], "OWNED");
  EXPECT_EQ(found.at("AWS-BEDROCK-002|c3d4e5f6a1b2")["evidence"]["recommended_version"],
            "anthropic.claude-3-5-haiku-20241022-v1:0");
  EXPECT_EQ(found.at("AWS-BEDROCK-002|c3d4e5f6a1b2")["ownership_signal"], "UNOWNED");

  // Training jobs: tags from ListTags; the cost of the whole run.
  const auto& churn = found.at("AWS-SM-004|churn-model-2026-11");
  EXPECT_EQ(churn["ownership_signal"], "OWNED");
  EXPECT_EQ(churn["evidence"]["estimated_on_demand_cost_usd"], 17.14);
  EXPECT_TRUE(churn["estimated_monthly_waste_usd"].is_null());
}

TEST_F(CapacityTrailAiDemo, LeavesAloneWhatMustNotBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  for (const std::string key : {
           "AWS-DDB-002|payments-ledger",              // both dimensions autoscaled
           "AWS-DDB-002|analytics-events",             // on demand
           "AWS-DDB-002|feature-flags",                // exempt until 2099
           "AWS-DDB-002|audit-archive",                // parked
           "AWS-BEDROCK-004|bedrock-ondemand-eu-west-1",  // traffic spread over the day
           "AWS-CT-001|acme-audit-all-regions",        // the kept trail
           "AWS-CT-001|dr-standby-trail",              // not logging
           "AWS-CT-001|eu-app-trail",                  // exempt until 2099
           "AWS-BEDROCK-002|b2c3d4e5f6a1",             // newest version of its family
           "AWS-BEDROCK-002|d4e5f6a1b2c3",             // exempt until 2099
           "AWS-BEDROCK-002|e5f6a1b2c3d4",             // not in service
           "AWS-SM-004|recsys-spot-train",             // managed spot
           "AWS-SM-004|forecast-weekly",               // exempt until 2099
       }) {
    EXPECT_FALSE(found.count(key)) << key;
  }
  // The trail rule is global: one run, in the first region.
  int trail_listings = 0;
  for (const auto& call : account_->server().calls()) {
    if (call.value("operation", "") == "ListTrails") {
      ++trail_listings;
      EXPECT_EQ(call.value("region", ""), "eu-west-1");
    }
  }
  EXPECT_EQ(trail_listings, 1);
}
