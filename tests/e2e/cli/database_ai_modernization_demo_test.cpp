// The database and AI modernization rules over the demo account, through the
// quillmere command and real HTTP against the fake AWS endpoint: what each
// rule must report there, and what it must leave alone.
#include <gtest/gtest.h>

#include <map>

#include "support/demo_scan_suite.hpp"

using quillmere::testing::DemoScanSuite;

namespace {

class DatabaseAiModernizationDemo : public DemoScanSuite<DatabaseAiModernizationDemo> {
 public:
  static inline const std::vector<std::string> kScanArgs = {"--rules", "AWS-RDS-002,AWS-RDS-003,AWS-BEDROCK-005"};
};

}  // namespace

TEST_F(DatabaseAiModernizationDemo, ScanCompletesWithoutDegradedReads) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  EXPECT_TRUE((*scan_)["failed_rules"].empty()) << (*scan_)["failed_rules"].dump();
  EXPECT_TRUE(scan_->value("degraded_reads", nlohmann::json::array()).empty()) << scan_->dump(1);
  for (const auto& call : account_->server().calls()) {
    EXPECT_NE(call.value("outcome", ""), "refused") << call.dump();
  }
}

TEST_F(DatabaseAiModernizationDemo, ReportsWhatMustBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  const struct {
    std::string key;
    const char* region;
    const char* evidence_key;
    nlohmann::json value;
    const char* ownership;
  } reported[] = {
      {"AWS-RDS-002|legacy-billing-db", "us-east-1", "recommended_instance_class", "db.m6i.large", "OWNED"},
      {"AWS-RDS-002|reports-replica", "us-east-1", "recommended_instance_class", "db.r6i.xlarge", "UNOWNED"},
      // db.m6i has no medium size: reported, nothing recommended.
      {"AWS-RDS-002|metrics-archive-db", "us-east-1", "recommended_instance_class", nullptr, "UNOWNED"},
      // Parking keeps a resource from removal, not from advice.
      {"AWS-RDS-002|eu-sessions-legacy", "eu-west-1", "recommended_instance_class", "db.t3.small", "UNOWNED"},
      {"AWS-RDS-003|wiki-mysql57", "us-east-1", "upgrade_target", "8.0", "OWNED"},
      {"AWS-RDS-003|analytics-pg11", "us-east-1", "upgrade_target", "15", "UNOWNED"},
      {"AWS-BEDROCK-005|bedrock-usage-111122223333", "eu-west-1", "top_tier_share_pct", 79.0, "UNKNOWN"},
  };
  for (const auto& r : reported) {
    const auto it = found.find(r.key);
    ASSERT_NE(it, found.end()) << r.key;
    const nlohmann::json& f = it->second;
    EXPECT_EQ(f["evidence"][r.evidence_key], r.value) << r.key;
    EXPECT_EQ(f["region"], r.region) << r.key;
    EXPECT_EQ(f["ownership_signal"], r.ownership) << r.key;
    EXPECT_EQ(f["account_id"], "111122223333") << r.key;
    EXPECT_EQ(f["category"], "modernization") << r.key;
    EXPECT_TRUE(f["remediation"].is_object()) << r.key;
  }

  // The class change is scheduled only after the instance is found still
  // in the class the scan saw; without a valid target there is nothing to run.
  const std::string script = found.at("AWS-RDS-002|legacy-billing-db")["remediation"]["cli_script"];
  EXPECT_NE(script.find("PROPOSED REMEDIATION"), std::string::npos) << script;
  EXPECT_NE(script.find("if [ \"$CLASS\" != 'db.m4.large' ]; then"), std::string::npos) << script;
  EXPECT_NE(script.find("\naws rds modify-db-instance --db-instance-identifier 'legacy-billing-db' "
                        "--db-instance-class 'db.m6i.large' --no-apply-immediately --region 'us-east-1'\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(found.at("AWS-RDS-002|legacy-billing-db")["evidence"]["multi_az"], true);
  EXPECT_TRUE(found.at("AWS-RDS-002|metrics-archive-db")["remediation"]["cli_script"].is_null());
  EXPECT_EQ(found.at("AWS-RDS-002|reports-replica")["evidence"]["generation_gap"], 3);

  // Extended Support: $73 per vCPU a month, from the table or the size word.
  const auto& wiki = found.at("AWS-RDS-003|wiki-mysql57");
  EXPECT_EQ(wiki["estimated_monthly_waste_usd"], 146.0);
  EXPECT_EQ(wiki["evidence"]["vcpu_estimate_method"], "known");
  const auto& analytics = found.at("AWS-RDS-003|analytics-pg11");
  EXPECT_EQ(analytics["estimated_monthly_waste_usd"], 1168.0);
  EXPECT_EQ(analytics["evidence"]["engine"], "aurora-postgresql");
  EXPECT_EQ(analytics["evidence"]["vcpu_estimate_method"], "heuristic");
  EXPECT_TRUE(analytics["remediation"]["cli_script"].is_null());

  // 30 days of Bedrock spend from both periods, the credit left out, per month.
  const auto& bedrock = found.at("AWS-BEDROCK-005|bedrock-usage-111122223333");
  EXPECT_EQ(bedrock["confidence"], "MEDIUM");
  EXPECT_EQ(bedrock["evidence"]["total_bedrock_cost_usd"], 769.68);
  EXPECT_EQ(bedrock["evidence"]["top_tier_cost_usd"], 607.84);
  EXPECT_EQ(bedrock["evidence"]["top_tier_models_observed"],
            nlohmann::json({"anthropic.claude-3-5-sonnet-20241022-v2:0", "anthropic.claude-3-opus-20240229-v1:0"}));
  EXPECT_TRUE(bedrock["estimated_monthly_waste_usd"].is_null());
  const std::string observation = bedrock["remediation"]["openops"];
  EXPECT_NE(observation.find("# Top-tier share: 79.0% of $769.68/mo Bedrock spend\n"), std::string::npos)
      << observation;
}

TEST_F(DatabaseAiModernizationDemo, LeavesAloneWhatMustNotBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  for (const std::string key : {
           "AWS-RDS-002|payroll-db",     // exempt until 2099
           "AWS-RDS-002|catalog-db",     // db.m6i: current generation
           "AWS-RDS-002|wiki-mysql57",   // db.m5: no older-generation row
           "AWS-RDS-002|orders-db",      // db.m5
           "AWS-RDS-002|eu-sessions-db", // db.t3
           "AWS-RDS-003|ledger-pg11",    // exempt until 2099
           "AWS-RDS-003|wiki-mysql80",   // MySQL 8.0
           "AWS-RDS-003|cms-mariadb",    // MariaDB has no Extended Support row
           "AWS-RDS-003|legacy-billing-db",  // MySQL 8.0 on an old class
           "AWS-RDS-003|reports-replica",    // PostgreSQL 13
           "AWS-RDS-003|orders-db",          // no engine version listed
       }) {
    EXPECT_FALSE(found.count(key)) << key;
  }
  int bedrock = 0;
  for (const auto& [key, f] : found) bedrock += f["rule_id"] == "AWS-BEDROCK-005";
  EXPECT_EQ(bedrock, 1);  // one finding for the account, however many regions
}
