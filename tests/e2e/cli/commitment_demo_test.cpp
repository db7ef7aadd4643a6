// The reserved-capacity and Savings Plans rules over the demo account,
// through the quillmere command and real HTTP against the fake AWS
// endpoint (Cost Explorer included): what each rule must report there, and
// what it must leave alone.
#include <gtest/gtest.h>

#include <map>

#include "support/demo_scan_suite.hpp"

using quillmere::testing::DemoScanSuite;

namespace {

class CommitmentDemo : public DemoScanSuite<CommitmentDemo> {
 public:
  static inline const std::vector<std::string> kScanArgs = {
      "--rules", "AWS-BEDROCK-001,AWS-ELASTICACHE-001,AWS-RI-002,AWS-RI-001,AWS-SP-001,AWS-SP-002"};
};

const std::string kPlan = "arn:aws:savingsplans::111122223333:savingsplan/";

}  // namespace

TEST_F(CommitmentDemo, ScanCompletesWithoutDegradedReads) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  EXPECT_TRUE((*scan_)["failed_rules"].empty()) << (*scan_)["failed_rules"].dump(1);
  EXPECT_TRUE(scan_->value("degraded_reads", nlohmann::json::array()).empty()) << scan_->dump(1);
  for (const auto& call : account_->server().calls()) {
    EXPECT_NE(call.value("outcome", ""), "refused") << call.dump();
  }
}

TEST_F(CommitmentDemo, ReportsWhatMustBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  const struct {
    std::string key;
    const char* region;       // global rules report from the first scanned region
    nlohmann::json waste;     // monthly
  } reported[] = {
      {"AWS-RI-001|ri-0c1d2e3f-batch-m5", "eu-west-1", 396.55},  // 390.82 over 30 days
      {"AWS-RI-001|ri-db-reporting-r5", "eu-west-1", 88.82},     // on the report's second page
      {"AWS-SP-001|" + kPlan + "3f2a1b0c-sp-compute", "eu-west-1", 1043.24},
      {"AWS-SP-002|arn:aws:ce:111122223333:savings-plan-coverage", "eu-west-1", 3695.57},
      {"AWS-RI-002|4b2c9e1a-0d3f-4e5a-8b6c-7d8e9f0a0201", "eu-west-1", 353.32},
      {"AWS-RI-002|7f0e1d2c-3b4a-4c5d-9e6f-0a1b2c3d0202", "eu-west-1", 307.8},
      {"AWS-ELASTICACHE-001|sessions-redis-prod-001", "us-east-1", 90.23},
      {"AWS-ELASTICACHE-001|catalog-memcached", "us-east-1", 101.18},
      {"AWS-BEDROCK-001|p4kq0x9m2v7a", "us-east-1", nullptr},  // the shipped Bedrock prices are stale
  };
  for (const auto& r : reported) {
    const auto it = found.find(r.key);
    ASSERT_NE(it, found.end()) << r.key;
    const auto& f = it->second;
    EXPECT_EQ(f["account_id"], "111122223333") << r.key;
    EXPECT_EQ(f["region"], r.region) << r.key;
    EXPECT_EQ(f["category"], "commitment_mismatch") << r.key;
    EXPECT_EQ(f["estimated_monthly_waste_usd"], r.waste) << r.key;
    EXPECT_TRUE(f["remediation"].is_object()) << r.key;
  }
  EXPECT_EQ(found.at("AWS-SP-002|arn:aws:ce:111122223333:savings-plan-coverage")["evidence"]["coverage_pct"], 33.4);
  EXPECT_EQ(found.at("AWS-SP-001|" + kPlan + "3f2a1b0c-sp-compute")["evidence"]["unused_usd"], 1028.16);
  EXPECT_EQ(found.at("AWS-ELASTICACHE-001|sessions-redis-prod-001")["ownership_signal"], "OWNED");
  EXPECT_EQ(found.at("AWS-ELASTICACHE-001|catalog-memcached")["ownership_signal"], "UNKNOWN");

  const auto& pt = found.at("AWS-BEDROCK-001|p4kq0x9m2v7a");
  EXPECT_EQ(pt["confidence"], "MEDIUM");
  EXPECT_EQ(pt["ownership_signal"], "OWNED");
  EXPECT_EQ(pt["evidence"]["pricing_snapshot_stale"], true);
  EXPECT_TRUE(pt["evidence"]["pricing_snapshot_note"].is_string());
  EXPECT_EQ(pt["evidence"]["utilization_datapoints"], 336);
  const std::string script = pt["remediation"]["cli_script"];
  EXPECT_NE(script.find("PROPOSED REMEDIATION"), std::string::npos);
  EXPECT_NE(script.find("\naws bedrock delete-provisioned-model-throughput \\\n"), std::string::npos) << script;
  EXPECT_NE(script.find("PT_ID='p4kq0x9m2v7a'\n"), std::string::npos) << script;
}

TEST_F(CommitmentDemo, LeavesAloneWhatMustNotBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  for (const std::string& key : {
           std::string("AWS-RI-001|ri-cache-sessions-r6g"),                 // exactly 80 %
           std::string("AWS-RI-001|ri-0a9b8c7d-web-c6i"),                   // 97.3 %
           "AWS-SP-001|" + kPlan + "7e6d5c4b-sp-ec2-r6g",                   // 96.1 %
           std::string("AWS-RI-002|2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b0203"),  // ends in 200 days
           std::string("AWS-RI-002|9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c0204"),  // ended 3 days ago
           std::string("AWS-ELASTICACHE-001|feature-flags-redis"),          // an active reservation covers it
           std::string("AWS-ELASTICACHE-001|search-cache-canary"),          // 31 days old
           std::string("AWS-ELASTICACHE-001|ratelimit-redis-old"),          // being deleted
           std::string("AWS-BEDROCK-001|t7rw3n5c1b8e"),                     // p95 above 80 %
           std::string("AWS-BEDROCK-001|l2hd6f0s9q4z"),                     // Failed, not InService
           std::string("AWS-BEDROCK-001|e9xk1m3p5r7t"),                     // exempt until 2099
       }) {
    EXPECT_FALSE(found.count(key)) << key;
  }
  // A global rule runs once per account: one coverage finding.
  int coverage = 0;
  for (const auto& [key, f] : found) coverage += f["rule_id"] == "AWS-SP-002";
  EXPECT_EQ(coverage, 1);
}
