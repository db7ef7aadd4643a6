// The compute modernization rules over the demo account, through the
// quillmere command and real HTTP against the fake AWS endpoint: what each
// rule must report there, and what it must leave alone.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/demo_scan_suite.hpp"

using quillmere::testing::DemoScanSuite;

namespace {

class ModernizationDemo : public DemoScanSuite<ModernizationDemo> {
 public:
  static inline const std::vector<std::string> kScanArgs = {
      "--rules", "AWS-ECS-002,AWS-EC2-004,AWS-EC2-005,AWS-EBS-003,AWS-LAMBDA-003"};
};

const std::string kTaskDef = "arn:aws:ecs:us-east-1:111122223333:task-definition/";
const std::string kUsFunction = "arn:aws:lambda:us-east-1:111122223333:function:";
const std::string kEuFunction = "arn:aws:lambda:eu-west-1:111122223333:function:";

}  // namespace

TEST_F(ModernizationDemo, ScanCompletesWithoutDegradedReads) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  EXPECT_TRUE((*scan_)["failed_rules"].empty());
  EXPECT_TRUE(scan_->value("degraded_reads", nlohmann::json::array()).empty()) << scan_->dump(1);
  for (const auto& call : account_->server().calls()) {
    EXPECT_NE(call.value("outcome", ""), "refused") << call.dump();
  }
}

TEST_F(ModernizationDemo, ReportsWhatMustBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  const struct {
    std::string key;
    const char* evidence_key;
    const char* value;
  } reported[] = {
      {"AWS-EC2-004|i-0a4b1c2d3e4f00401", "recommended_instance_type", "t3.medium"},
      {"AWS-EC2-004|i-0a4b1c2d3e4f00402", "recommended_instance_type", "m6i.xlarge"},
      {"AWS-EC2-004|i-07c4d5e6f7a800404", "recommended_instance_type", "r6i.2xlarge"},
      {"AWS-EC2-005|i-0a5b1c2d3e4f00501", "recommended_graviton_type", "m7g.xlarge"},
      {"AWS-EC2-005|i-07c5d6e7f8a900504", "recommended_graviton_type", "r7g.large"},
      {"AWS-EC2-005|i-07c4d5e6f7a800405", "recommended_graviton_type", "t4g.large"},
      {"AWS-EBS-003|vol-0f1e2d3c4b5a00301", "recommended_volume_type", "io2"},
      {"AWS-EBS-003|vol-07a8b9c0d1e2f0005", "recommended_volume_type", "io2"},
      {"AWS-LAMBDA-003|" + kEuFunction + "thumbnail-resizer-v1", "runtime", "python3.9"},
      {"AWS-LAMBDA-003|" + kUsFunction + "dr-failover-handler", "runtime", "python3.11"},
      {"AWS-ECS-002|" + kTaskDef + "checkout-web:14", "service_name", "checkout-web"},
      {"AWS-ECS-002|" + kTaskDef + "nightly-etl:3", "current_architecture", "X86_64"},
  };
  for (const auto& r : reported) {
    const auto it = found.find(r.key);
    ASSERT_NE(it, found.end()) << r.key;
    EXPECT_EQ(it->second["evidence"][r.evidence_key], r.value) << r.key;
    EXPECT_EQ(it->second["account_id"], "111122223333") << r.key;
    EXPECT_EQ(it->second["category"], "modernization") << r.key;
    EXPECT_TRUE(it->second["remediation"].is_object()) << r.key;
  }
  // Owned through the tags each rule read: the instance's listing, the
  // function's ListTags, the ECS service's tags.
  EXPECT_EQ(found.at("AWS-EC2-004|i-0a4b1c2d3e4f00402")["ownership_signal"], "OWNED");
  EXPECT_EQ(found.at("AWS-LAMBDA-003|" + kUsFunction + "dr-failover-handler")["ownership_signal"], "OWNED");
  EXPECT_EQ(found.at("AWS-LAMBDA-003|" + kEuFunction + "thumbnail-resizer-v1")["ownership_signal"], "UNOWNED");
  EXPECT_EQ(found.at("AWS-ECS-002|" + kTaskDef + "checkout-web:14")["ownership_signal"], "OWNED");
  // The upgrade proposal restarts the instance only when it was running.
  const std::string script = found.at("AWS-EC2-004|i-0a4b1c2d3e4f00401")["remediation"]["cli_script"];
  EXPECT_NE(script.find("PROPOSED REMEDIATION"), std::string::npos);
  EXPECT_NE(script.find("if [ \"$STATE\" = \"running\" ]; then\n  aws ec2 start-instances --instance-ids "
                        "'i-0a4b1c2d3e4f00401' --region 'us-east-1'\n"),
            std::string::npos)
      << script;
}

TEST_F(ModernizationDemo, LeavesAloneWhatMustNotBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  for (const std::string& key : {
           std::string("AWS-EC2-004|i-0a4b1c2d3e4f00403"),  // exempt until 2099
           std::string("AWS-EC2-004|i-07c4d5e6f7a800405"),  // t3: current generation
           std::string("AWS-EC2-004|i-0a5b1c2d3e4f00501"),  // m5: no older-generation row
           std::string("AWS-EC2-005|i-0a5b1c2d3e4f00502"),  // already arm64
           std::string("AWS-EC2-005|i-0a5b1c2d3e4f00503"),  // exempt until 2099
           std::string("AWS-EC2-005|i-07c5d6e7f8a900505"),  // c6a: no Graviton row
           std::string("AWS-EC2-005|i-0a4b1c2d3e4f00401"),  // t2: no Graviton row
           std::string("AWS-EBS-003|vol-0f1e2d3c4b5a00302"),  // exempt until 2099
           "AWS-LAMBDA-003|" + kEuFunction + "quarterly-close-export",  // exempt through its ListTags tags
           "AWS-LAMBDA-003|" + kUsFunction + "orders-legacy-webhook",   // nodejs16.x
           "AWS-LAMBDA-003|" + kUsFunction + "checkout-api",            // arm64
           "AWS-ECS-002|" + kTaskDef + "checkout-worker:9",             // ARM64
           "AWS-ECS-002|" + kTaskDef + "inventory-api:2",               // service parked
           "AWS-ECS-002|" + kTaskDef + "report-gen:5",                  // EC2 launch type
       }) {
    EXPECT_FALSE(found.count(key)) << key;
  }
  // One finding per task definition, however many services run it.
  int checkout_web = 0;
  for (const auto& [key, f] : found) checkout_web += key == "AWS-ECS-002|" + kTaskDef + "checkout-web:14";
  EXPECT_EQ(checkout_web, 1);
  EXPECT_EQ(found.at("AWS-ECS-002|" + kTaskDef + "checkout-web:14")["evidence"]["cluster_name"], "storefront");
}
