// Faults injected at the fake AWS endpoint: each is either retried to
// success or recorded, and then the scan says it is partial. No fault may
// make a resource appear that a clean scan does not report, or turn an
// unknown price into $0.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/demo_account.hpp"

using quillmere::testing::DemoAccount;
using quillmere::testing::read_file;
using json = nlohmann::json;

namespace {

const char* kIdleRules = "AWS-EC2-001,AWS-ELB-001,AWS-NGW-001,AWS-S3-005,AWS-LAMBDA-001,AWS-DDB-001,AWS-CWL-001";

struct Scan {
  int status = -1;
  json result;
  std::string err;
};

// Faults that last are asked once: retrying them (tested with the client)
// would only slow the table down.
Scan scan_with(const json& faults, bool retry = true) {
  if (retry) {
    unsetenv("AWS_MAX_ATTEMPTS");
  } else {
    setenv("AWS_MAX_ATTEMPTS", "1", 1);
  }
  const json fragment = {{"faults", faults}};
  DemoAccount demo({{"zz-faults.json", fragment.dump()}});
  const auto out = demo.dir() / "scan.json";
  const auto run = demo.quillmere({"scan", "--rules", kIdleRules, "--regions", "us-east-1,eu-west-1", "--output",
                                   out.string()});
  Scan s{run.status, json(), run.err};
  if (std::filesystem::exists(out)) s.result = json::parse(read_file(out));
  return s;
}

std::set<std::string> resources(const json& result) {
  std::set<std::string> ids;
  for (const auto& f : result["findings"]) ids.insert(f["resource_id"].get<std::string>());
  return ids;
}

std::set<std::string> degraded_operations(const json& result) {
  std::set<std::string> ops;
  for (const auto& r : result["degraded_reads"]) ops.insert(r["operation"].get<std::string>());
  return ops;
}

}  // namespace

TEST(FaultInjection, EveryFaultIsRetriedOrRecordedAndNeverChangesAFindingSilently) {
  const Scan clean = scan_with(json::array());
  ASSERT_EQ(clean.status, 0) << clean.err;
  ASSERT_TRUE(clean.result["degraded_reads"].empty()) << clean.result["degraded_reads"].dump();
  const std::set<std::string> baseline = resources(clean.result);
  ASSERT_FALSE(baseline.empty());

  const struct {
    const char* name;
    json faults;
    int status;
    std::string degraded_operation;  // empty: none expected
  } cases[] = {
      {"a short throttling burst is retried away",
       {{{"service", "cloudwatch"}, {"throttle", 2}}, {{"service", "lambda"}, {"operation", "GetFunction"}, {"throttle", 1}}},
       0, ""},
      {"refused tag reads skip the functions",
       {{{"service", "lambda"}, {"operation", "GetFunction"}, {"server_error", 1000}}}, 3, "GetFunction"},
      {"CloudWatch down",
       {{{"service", "cloudwatch"}, {"server_error", 10000}}}, 3, "GetMetricStatistics"},
      {"CloudWatch behind a proxy page",
       {{{"service", "cloudwatch"}, {"html", true}}}, 3, "GetMetricStatistics"},
      {"CloudWatch answering empty bodies",
       {{{"service", "cloudwatch"}, {"empty_body", true}}}, 3, "GetMetricStatistics"},
      {"DynamoDB DescribeTable spoilt",
       {{{"service", "dynamodb"}, {"operation", "DescribeTable"}, {"malformed", true}}}, 3, "DescribeTable"},
      {"target groups unreadable",
       {{{"service", "elbv2"}, {"operation", "DescribeTargetGroups"}, {"invalid_utf8", true}}}, 3,
       "DescribeTargetGroups"},
      {"bucket locations failing",
       {{{"service", "s3"}, {"operation", "GetBucketLocation"}, {"server_error", 10000}}}, 3, "GetBucketLocation"},
      {"provisioned concurrency unknown",
       {{{"service", "lambda"}, {"operation", "ListProvisionedConcurrencyConfigs"}, {"server_error", 10000}}}, 3,
       "ListProvisionedConcurrencyConfigs"},
      {"Price List down: shipped prices, each recorded",
       {{{"service", "pricing"}, {"server_error", 10000}}}, 3, "GetProducts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan s = scan_with(c.faults, c.degraded_operation.empty());
    EXPECT_EQ(s.status, c.status) << s.err;
    ASSERT_TRUE(s.result.is_object()) << s.err;
    // Nothing appears that the clean scan does not report.
    for (const auto& id : resources(s.result)) EXPECT_TRUE(baseline.count(id)) << id;
    if (c.degraded_operation.empty()) {
      EXPECT_EQ(resources(s.result), baseline);
      EXPECT_TRUE(s.result["degraded_reads"].empty()) << s.result["degraded_reads"].dump();
    } else {
      EXPECT_TRUE(degraded_operations(s.result).count(c.degraded_operation)) << s.result["degraded_reads"].dump();
      EXPECT_NE(s.err.find("Partial scan"), std::string::npos) << s.err;
      for (const auto& r : s.result["degraded_reads"]) {
        // Prices belong to no account.
        EXPECT_EQ(r["account_id"], r["operation"] == "GetProducts" ? "" : "111122223333") << r.dump();
        EXPECT_FALSE(r["resource_id"].get<std::string>().empty());
        EXPECT_FALSE(r["error_code"].get<std::string>().empty());
      }
    }
    // An unknown price is unpriced, never $0.
    for (const auto& f : s.result["findings"]) {
      if (f["rule_id"] != "AWS-LAMBDA-001" || c.degraded_operation != "ListProvisionedConcurrencyConfigs") continue;
      EXPECT_TRUE(f["estimated_monthly_waste_usd"].is_null()) << f.dump();
    }
  }
  unsetenv("AWS_MAX_ATTEMPTS");
}
