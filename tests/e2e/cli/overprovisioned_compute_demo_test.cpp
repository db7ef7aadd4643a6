// The oversizing rules for compute and databases, end to end: the quillmere
// command scans the demo account over real HTTP against the fake endpoint,
// and reports the oversized instances and services while leaving the busy,
// exempt, parked, stopped and autoscaled ones alone.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/demo_account.hpp"
#include "support/operation_names.hpp"

using quillmere::testing::DemoAccount;
using quillmere::testing::read_file;
using quillmere::testing::snake_case;

namespace {

class OverprovisionedComputeDemo : public ::testing::Test {
 protected:
  // Runs `quillmere scan ARGS` against the fake endpoint; the exit status.
  int scan(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"scan"};
    all.insert(all.end(), args.begin(), args.end());
    const auto run = account_.quillmere(all);
    stderr_ = run.err;
    return run.status;
  }

  const DemoAccount account_;
  std::string stderr_;
};

}  // namespace

TEST_F(OverprovisionedComputeDemo, ReportsTheOversizedAndLeavesTheRest) {
  const auto out = account_.dir() / "scan.json";
  ASSERT_EQ(scan({"--rules", "AWS-EC2-002,AWS-RDS-001,AWS-ECS-001", "--regions", "us-east-1,eu-west-1", "--output",
                  out.string()}),
            0)
      << stderr_;
  const auto result = nlohmann::json::parse(read_file(out));
  EXPECT_TRUE(result["failed_rules"].empty()) << result["failed_rules"].dump();
  std::map<std::string, nlohmann::json> by_id;
  for (const auto& f : result["findings"]) {
    by_id[f["resource_id"].get<std::string>()] = f;
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_EQ(f["category"], "overprovisioned");
  }

  const std::string ecs = "arn:aws:ecs:us-east-1:111122223333:service/";
  const struct {
    std::string id, rule;
  } reported[] = {
      {"i-0a1b2c3d4e5f70201", "AWS-EC2-002"},  // m5.2xlarge at 3 % CPU
      {"i-0a1b2c3d4e5f70204", "AWS-EC2-002"},  // m5.large: the ladder's m5.medium does not exist
      {"i-0c9d8e7f6a5b70205", "AWS-EC2-002"},  // t3.nano: nothing smaller
      {"orders-db", "AWS-RDS-001"},
      {"eu-sessions-db", "AWS-RDS-001"},       // db.t3.micro: nothing smaller
      {ecs + "prod-cluster/checkout-api", "AWS-ECS-001"},
      {ecs + "batch-cluster/nightly-etl", "AWS-ECS-001"},  // on FARGATE_SPOT
  };
  for (const auto& r : reported) {
    ASSERT_TRUE(by_id.count(r.id)) << r.id;
    EXPECT_EQ(by_id[r.id]["rule_id"], r.rule) << r.id;
  }
  for (const std::string& id : std::vector<std::string>{"i-0a1b2c3d4e5f70202",  // busy
                               "i-0a1b2c3d4e5f70203",  // exempt until 2099
                               "i-0c9d8e7f6a5b70206",  // parked
                               "i-0c9d8e7f6a5b70207",  // no CPU data yet
                               "analytics-warehouse", "legacy-reporting", "orders-dr-replica", "eu-staging-db",
                               ecs + "prod-cluster/search-api",     // has a scalable target
                               ecs + "prod-cluster/legacy-worker",  // EC2 launch type
                               ecs + "batch-cluster/paused-ingest", ecs + "batch-cluster/partner-sync"}) {
    EXPECT_FALSE(by_id.count(id)) << id;
  }
  // Other rules' demo instances may be oversized too; these are this fragment's.

  // Prices and proposals: a real step is priced and scripted; no target, no commands.
  const auto& resize = by_id["i-0a1b2c3d4e5f70201"];
  EXPECT_EQ(resize["evidence"]["recommended_instance_type"], "m5.xlarge");
  EXPECT_EQ(resize["estimated_monthly_waste_usd"], 140.16);
  EXPECT_NE(resize["remediation"]["cli_script"].get<std::string>().find(
                "modify-instance-attribute --instance-id 'i-0a1b2c3d4e5f70201' --instance-type '{\"Value\": "
                "\"m5.xlarge\"}'"),
            std::string::npos);
  for (const char* id : {"i-0a1b2c3d4e5f70204", "i-0c9d8e7f6a5b70205", "eu-sessions-db"}) {
    const auto& remediation = by_id[id]["remediation"];
    for (const char* field : {"cli_script", "openops"}) {
      const std::string text = remediation[field].get<std::string>();
      EXPECT_NE(text.find("resize proposed"), std::string::npos) << id << " " << field;
      for (const char* verb : {"stop-instances", "modify-instance-attribute", "modify-db-instance"}) {
        EXPECT_EQ(text.find(verb), std::string::npos) << id << " " << field << " " << verb;
      }
    }
  }
  EXPECT_TRUE(by_id["i-0a1b2c3d4e5f70204"]["estimated_monthly_waste_usd"].is_null());
  EXPECT_EQ(by_id["orders-db"]["estimated_monthly_waste_usd"], 249.66);
  const std::string autoscale = by_id[ecs + "prod-cluster/checkout-api"]["remediation"]["cli_script"];
  EXPECT_NE(autoscale.find("  --min-capacity 4 \\\n  --max-capacity 12 \\\n"), std::string::npos);
  EXPECT_NE(autoscale.find("Type YES"), std::string::npos);
  EXPECT_EQ(by_id[ecs + "batch-cluster/nightly-etl"]["estimated_monthly_waste_usd"], 10.8);

  // Every AWS call the rules made is one they declare (beside the front
  // end's own check of the enabled regions).
  std::set<std::pair<std::string, std::string>> declared = {
      {"ec2", "describe_regions"},
      {"sts", "get_caller_identity"},        {"ec2", "describe_instances"},
      {"cloudwatch", "get_metric_statistics"}, {"rds", "describe_db_instances"},
      {"rds", "list_tags_for_resource"},     {"ecs", "list_clusters"},
      {"ecs", "list_services"},              {"ecs", "describe_services"},
      {"ecs", "list_tags_for_resource"},     {"application-autoscaling", "describe_scalable_targets"}};
  for (const auto& call : account_.server().calls()) {
    const std::pair<std::string, std::string> made = {call.value("service", ""),
                                                      snake_case(call.value("operation", ""))};
    EXPECT_TRUE(declared.count(made)) << call.dump();
    EXPECT_EQ(call.value("outcome", "ok"), "ok") << call.dump();
  }
}
