// The schedule-blindness and idle analytics/ML rules over the demo account,
// through the quillmere command and real HTTP against the fake AWS
// endpoint: what each rule must report there, what it must leave alone, and
// how reads that fail are reported instead of being taken for idleness.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "quillmere/core/registry.hpp"
#include "support/demo_account.hpp"
#include "support/operation_names.hpp"

using quillmere::testing::CommandRun;
using quillmere::testing::DemoAccount;
using quillmere::testing::findings_by_rule_and_resource;
using quillmere::testing::read_file;
using quillmere::testing::snake_case;
using nlohmann::json;

namespace {

// Passed whole to --rules. The declared-calls test lists the same five ids again, so a rule added
// to one list has to be added to the other.
const char* const kRules = "AWS-EC2-003,AWS-RS-001,AWS-SM-002,AWS-SM-001,AWS-RS-002";

// One scan of the five rules; the findings as "RULE|resource id" -> finding.
struct Scan {
  CommandRun run;
  // An empty object when the command ended with a status other than 0 or 3.
  json result;
  std::map<std::string, json> found;
};

// Writes the report to scan.json in the account's own directory and reads it back, so a second
// scan of the same account would replace the first one's file. Nothing is asserted here; each test
// judges the status itself.
Scan scan(const DemoAccount& account) {
  Scan s;
  const auto out = account.dir() / "scan.json";
  s.run = account.quillmere({"scan", "--rules", kRules, "--tenant-id", "acme", "--output", out.string()});
  // Status 3 is a partial scan, which still writes a report. For other statuses the file may not
  // exist, so nothing is parsed and the tests' status assertion can fail with the command's stderr
  // instead of a JSON exception.
  s.result = (s.run.status == 0 || s.run.status == 3) ? json::parse(read_file(out)) : json::object();
  s.found = findings_by_rule_and_resource(s.result);
  return s;
}

class ScheduleAndMlDemo : public ::testing::Test {
 protected:
  // The account is started and scanned once for the whole suite, and the tests then only inspect
  // the result. A test that needs a different account has to build its own, as the faults test
  // does.
  static void SetUpTestSuite() {
    account_ = new DemoAccount();
    scan_ = new Scan(scan(*account_));
  }
  static void TearDownTestSuite() {
    delete scan_;
    delete account_;
  }

  static DemoAccount* account_;
  static Scan* scan_;
};

// Both stay null until SetUpTestSuite runs, and deleting a null pointer does nothing, so teardown
// copes with a setup that stopped halfway.
DemoAccount* ScheduleAndMlDemo::account_ = nullptr;
Scan* ScheduleAndMlDemo::scan_ = nullptr;

}  // namespace

TEST_F(ScheduleAndMlDemo, ScanCompletesWithOnlyDeclaredCalls) {
  // Only 0 will do here: status 3 would mean that some reads failed, and the undisturbed account
  // must answer them all.
  ASSERT_EQ(scan_->run.status, 0) << scan_->run.err;
  EXPECT_TRUE(scan_->result["failed_rules"].empty()) << scan_->result["failed_rules"].dump();
  // A report without the degraded_reads key passes just like one with an empty list.
  EXPECT_TRUE(scan_->result.value("degraded_reads", json::array()).empty()) << scan_->result["degraded_reads"].dump();

  // The scan ran through the command, so the rules have to be registered in this test process too
  // before find() can return their declarations.
  quillmere::ensure_rules_registered();
  // The union over all five rules: a call passes if one of them declares it, whichever rule made
  // it.
  std::set<std::pair<std::string, std::string>> declared;
  for (const char* id : {"AWS-EC2-003", "AWS-RS-001", "AWS-SM-002", "AWS-SM-001", "AWS-RS-002"}) {
    const auto* rule = quillmere::registry::find(id);
    ASSERT_NE(rule, nullptr) << id;
    for (const auto& call : rule->declaration->api_calls) declared.insert({call.service(), call.operation()});
  }
  for (const auto& call : account_->server().calls()) {
    // A logged call without an outcome compares as an empty string and so fails the check rather
    // than throwing.
    EXPECT_EQ(call.value("outcome", ""), "ok") << call.dump();
    const std::string service = call.value("service", ""), operation = call.value("operation", "");
    if (operation == "DescribeRegions") continue;  // the scanner's own
    // Declarations spell operations in snake case and the server logs them in AWS's spelling, so
    // DescribeClusters has to be looked up as describe_clusters.
    EXPECT_TRUE(declared.count({service, snake_case(operation)})) << service << " " << operation;
  }
}

TEST_F(ScheduleAndMlDemo, ReportsWhatMustBeReported) {
  ASSERT_EQ(scan_->run.status, 0) << scan_->run.err;
  // One row per expected finding, keyed as in Scan::found. A negative waste means the amount is
  // not compared, as for i-07e3a1b2c3d4f0306, whose other fields still are.
  const struct {
    const char* key;
    const char* region;
    const char* category;
    double waste;
    const char* confidence;
    const char* owner;
    const char* scope;
  } reported[] = {
      {"AWS-EC2-003|i-0e3a1b2c3d4f00301", "us-east-1", "schedule_blindness", 100.92, "HIGH", "UNKNOWN", "MEDIUM"},
      {"AWS-EC2-003|i-07e3a1b2c3d4f0306", "eu-west-1", "schedule_blindness", -1, "HIGH", "UNKNOWN", "MEDIUM"},
      {"AWS-RS-001|bi-warehouse", "us-east-1", "schedule_blindness", 792.78, "HIGH", "OWNED", "MEDIUM"},
      {"AWS-RS-002|marketing-sandbox", "us-east-1", "idle", 182.5, "HIGH", "UNOWNED", "HIGH"},
      {"AWS-RS-002|ds-experiments", "eu-west-1", "idle", 4759.6, "MEDIUM", "UNOWNED", "HIGH"},
      {"AWS-SM-002|churn-predictor-v1", "us-east-1", "idle", 186.88, "HIGH", "UNOWNED", "MEDIUM"},
      {"AWS-SM-002|recsys-canary", "us-east-1", "idle", 624.15, "HIGH", "OWNED", "MEDIUM"},
      {"AWS-SM-001|ml-research-alice", "us-east-1", "idle", 146.0, "HIGH", "UNOWNED", "LOW"},
      {"AWS-SM-001|forecasting-team-nb", "us-east-1", "idle", 336.53, "MEDIUM", "OWNED", "LOW"},
      {"AWS-SM-001|eu-ds-scratch", "eu-west-1", "idle", 537.28, "MEDIUM", "UNOWNED", "LOW"},
  };
  for (const auto& r : reported) {
    // Names the row in each failure message, since the checks below are the same for all rows.
    SCOPED_TRACE(r.key);
    const auto it = scan_->found.find(r.key);
    // Has to be fatal: the next line dereferences the iterator, which would be the end iterator
    // for a missing finding. The rows after it are then not checked.
    ASSERT_NE(it, scan_->found.end());
    const json& f = it->second;
    EXPECT_EQ(f["region"], r.region);
    EXPECT_EQ(f["category"], r.category);
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_EQ(f["tenant_id"], "acme");
    if (r.waste >= 0) {
      EXPECT_EQ(f["estimated_monthly_waste_usd"], r.waste);
    }
    EXPECT_EQ(f["confidence"], r.confidence);
    EXPECT_EQ(f["ownership_signal"], r.owner);
    EXPECT_EQ(f["impact_scope"], r.scope);
    EXPECT_TRUE(f["remediation"].is_object());
  }

  // Busy working days, idle nights: the office-hours split and the tag proposal.
  const json& office = scan_->found.at("AWS-EC2-003|i-0e3a1b2c3d4f00301");
  EXPECT_EQ(office["evidence"]["avg_business_cpu_pct"], 44.5);
  EXPECT_EQ(office["evidence"]["avg_offhours_cpu_pct"], 1.7);
  // The conversion to std::string throws if the script is null, so this finding must carry one.
  const std::string tag_script = office["remediation"]["cli_script"];
  EXPECT_NE(tag_script.find("PROPOSED REMEDIATION"), std::string::npos);
  // The instance id and region are expected in single quotes, and the match runs from the command
  // name through the tag value, so a change in argument order fails too.
  EXPECT_NE(tag_script.find("aws ec2 create-tags --resources 'i-0e3a1b2c3d4f00301' --region 'us-east-1' "
                            "--tags Key=Schedule,Value=office-hours"),
            std::string::npos)
      << tag_script;

  // Five days of history are too few for HIGH.
  EXPECT_TRUE(scan_->found.at("AWS-RS-002|ds-experiments")["evidence"].contains("confidence_downgrade_reason"));
  // The map is not const here, so operator[] yields null for an absent key as well: the check
  // holds whether cli_script is null or left out.
  EXPECT_EQ(scan_->found.at("AWS-RS-002|marketing-sandbox")["remediation"]["cli_script"], nullptr);

  // Both variants of the canary endpoint were read; it is priced from its configuration.
  const json& canary = scan_->found.at("AWS-SM-002|recsys-canary");
  // An endpoint counts as idle only if all its variants are. The next test has the opposite case,
  // fraud-scoring, where one busy variant keeps the endpoint out of the report.
  EXPECT_EQ(canary["evidence"]["production_variants"].size(), 2u);
  EXPECT_EQ(canary["evidence"]["cost_estimate_quality"], "approximate");
  const std::string delete_script = canary["remediation"]["cli_script"];
  EXPECT_NE(delete_script.find("aws sagemaker delete-endpoint --endpoint-name 'recsys-canary' --region 'us-east-1'"),
            std::string::npos)
      << delete_script;

  // The notebook proposal stops it, and its Terraform keeps it.
  const json& notebook = scan_->found.at("AWS-SM-001|ml-research-alice");
  EXPECT_NE(notebook["remediation"]["cli_script"].get<std::string>().find("aws sagemaker stop-notebook-instance"),
            std::string::npos);
  // In Terraform, destroy = false makes it drop the resource from its state without deleting the
  // real one.
  EXPECT_NE(notebook["remediation"]["terraform"].get<std::string>().find("lifecycle { destroy = false }"),
            std::string::npos);
}

TEST_F(ScheduleAndMlDemo, LeavesAloneWhatMustNotBeReported) {
  // Needed before checks for absence: a scan that failed leaves found empty, and every key below
  // would then pass.
  ASSERT_EQ(scan_->run.status, 0) << scan_->run.err;
  // Keys pair a rule with a resource, so the same cluster can be right under one rule and wrong
  // under another: bi-warehouse must be missing under AWS-RS-002 but is required under AWS-RS-001
  // above.
  for (const char* key : {
           "AWS-EC2-003|i-0e3a1b2c3d4f00302",  // tagged Schedule
           "AWS-EC2-003|i-0e3a1b2c3d4f00303",  // an Auto Scaling group member
           "AWS-EC2-003|i-0e3a1b2c3d4f00304",  // exempt until 2099
           "AWS-EC2-003|i-0e3a1b2c3d4f00305",  // busy day and night
           "AWS-RS-001|finance-dw",            // pauses every evening
           "AWS-RS-001|etl-staging",           // resumes every morning
           "AWS-RS-001|legacy-dc2",            // paused
           "AWS-RS-001|audit-archive-dw",      // exempt until 2099
           "AWS-RS-001|dr-warehouse",          // parked: backup=true
           "AWS-RS-002|reporting-prod",        // busy CPU
           "AWS-RS-002|ad-hoc-queries",        // low CPU, but three connections on average
           "AWS-RS-002|archive-dw",            // exempt until 2099
           "AWS-RS-002|replica-dw",            // parked: do-not-delete
           "AWS-RS-002|bi-warehouse",          // busy CPU
           "AWS-SM-002|fraud-scoring",         // idle blue variant, busy green one
           "AWS-SM-002|image-tagger",          // still being created
           "AWS-SM-002|legacy-nlp",            // exempt until 2099
           "AWS-SM-002|dr-standby-scorer",     // parked
           "AWS-SM-001|feature-prep",          // busy CPU
           "AWS-SM-001|old-experiments",       // stopped
           "AWS-SM-001|quarterly-model-review",  // exempt until 2099
           "AWS-SM-001|dr-notebook",           // parked: backup=preserve
       }) {
    EXPECT_FALSE(scan_->found.count(key)) << key;
  }
}

TEST(ScheduleAndMlDemoFaults, FailedReadsAreRecordedNotTakenForIdleness) {
  // Each fault breaks one read that a rule needs before it may report. lonely-dw shows 0.5% CPU
  // and looks idle, but its connection count is throttled; bi-warehouse's pause schedule, one
  // variant's invocations and the notebook's tags fail likewise. The other three resources are
  // reported in the undisturbed scan, so their absence here comes from the faults.
  const std::vector<std::pair<std::string, std::string>> faults = {{"zz-schedule-ml-faults.json", R"json({
    "accounts": {"111122223333": {"services": {
      "redshift": {"us-east-1": {
        "DescribeClusters": [{"reply": {"Clusters": [
          {"ClusterIdentifier": "lonely-dw", "ClusterStatus": "available", "NodeType": "dc2.large", "NumberOfNodes": 1}]}}],
        "DescribeScheduledActions": [
          {"match": {"TargetActionType": "PauseCluster",
                     "Filters": [{"Name": "cluster-identifier", "Values": ["bi-warehouse"]}]},
           "error": {"code": "UnauthorizedOperation", "message": "not allowed", "status": 400}}]}},
      "cloudwatch": {"us-east-1": {"GetMetricStatistics": [
        {"match": {"MetricName": "CPUUtilization", "Dimensions": [{"Name": "ClusterIdentifier", "Value": "lonely-dw"}]},
         "reply": {"Datapoints": [{"Timestamp": "@days_ago(1)", "Average": 0.5}]}},
        {"match": {"MetricName": "DatabaseConnections", "Dimensions": [{"Name": "ClusterIdentifier", "Value": "lonely-dw"}]},
         "error": {"code": "Throttling", "message": "slow down", "status": 400}},
        {"match": {"MetricName": "Invocations", "Dimensions": [{"Name": "EndpointName", "Value": "recsys-canary"},
                                                             {"Name": "VariantName", "Value": "canary"}]},
         "error": {"code": "InternalFailure", "message": "try again", "status": 500}}]}},
      "sagemaker": {"us-east-1": {"ListTags": [
        {"match": {"ResourceArn": "arn:aws:sagemaker:us-east-1:111122223333:notebook-instance/ml-research-alice"},
         "error": {"code": "AccessDeniedException", "message": "not allowed", "status": 400}}]}}
    }}}
  })json"}};
  // Built apart from the suite's shared account so that the faults cannot reach the other tests.
  const DemoAccount account(faults);
  const Scan s = scan(account);
  EXPECT_EQ(s.run.status, 3) << s.run.err;
  // A failed read costs the rule that one resource; the rule itself still counts as having run.
  EXPECT_TRUE(s.result["failed_rules"].empty()) << s.result["failed_rules"].dump();
  for (const char* key : {"AWS-RS-001|bi-warehouse", "AWS-RS-002|lonely-dw", "AWS-SM-002|recsys-canary",
                          "AWS-SM-001|ml-research-alice"}) {
    EXPECT_FALSE(s.found.count(key)) << key;
  }
  // Reads that worked are unaffected.
  EXPECT_TRUE(s.found.count("AWS-RS-002|marketing-sandbox"));
  // Belongs to the same rule as recsys-canary, as marketing-sandbox does to that of lonely-dw, so
  // a failed read must not silence the rule's other resources.
  EXPECT_TRUE(s.found.count("AWS-SM-002|churn-predictor-v1"));

  // A set, so a read recorded more than once for the same rule, resource and operation counts
  // once.
  std::set<std::tuple<std::string, std::string, std::string>> reads;
  for (const auto& r : s.result["degraded_reads"]) {
    reads.insert({r["rule_id"].get<std::string>(), r["resource_id"].get<std::string>(), r["operation"].get<std::string>()});
    EXPECT_EQ(r["account_id"], "111122223333");
  }
  const std::set<std::tuple<std::string, std::string, std::string>> expected = {
      {"AWS-RS-001", "bi-warehouse", "DescribeScheduledActions"},
      {"AWS-RS-002", "lonely-dw", "GetMetricStatistics"},
      {"AWS-SM-002", "recsys-canary", "GetMetricStatistics"},
      {"AWS-SM-001", "ml-research-alice", "ListTags"},
  };
  // Checks only that the expected entries are present; further degraded reads would not fail the
  // test.
  for (const auto& e : expected) EXPECT_TRUE(reads.count(e)) << std::get<0>(e) << " " << std::get<1>(e);
  // The person running the command must be told on stderr as well, not just in the JSON report.
  EXPECT_NE(s.run.err.find("Partial scan"), std::string::npos) << s.run.err;
}
