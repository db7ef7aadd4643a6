#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aws/operation_index.hpp"
#include "quillmere/pricing/cur/cur_query.hpp"
#include "quillmere/providers/aws/safe_session.hpp"
#include "support/fake_session.hpp"

using namespace quillmere;
using quillmere::testing::FakeSession;
using nlohmann::json;

namespace {

// A FakeSession that can take other credentials (as the HTTP session can).
class RotatingSession : public FakeSession {
 public:
  std::shared_ptr<aws::Session> with_credentials(const aws::Credentials& c) const override {
    auto s = std::make_shared<RotatingSession>();
    s->key = c.access_key_id;
    s->reply("sts", "*", "GetCallerIdentity", {{"Account", "222222222222"}});
    return s;
  }
  std::string key;
};

}  // namespace

TEST(SafeSession, AllowsReadsAndRefusesEverythingElse) {
  struct Case {
    const char* service;
    const char* operation;
    bool allowed;
  };
  const std::vector<Case> cases = {
      // Reads the rules, scanners and data clients make.
      {"ec2", "DescribeInstances", true},
      {"ec2", "DescribeRegions", true},
      {"s3", "ListBuckets", true},
      {"s3", "GetBucketLifecycleConfiguration", true},
      {"s3", "ListBucketMetricsConfigurations", true},
      {"s3", "HeadObject", true},
      {"s3", "GetObject", true},
      {"cloudwatch", "GetMetricStatistics", true},
      {"cloudwatch", "ListMetrics", true},
      {"ce", "GetCostAndUsage", true},
      {"ce", "GetSavingsPlansUtilizationDetails", true},
      {"pricing", "GetProducts", true},
      {"sts", "GetCallerIdentity", true},
      {"sts", "AssumeRole", true},
      {"organizations", "ListAccounts", true},
      {"cloudtrail", "DescribeTrails", true},
      {"athena", "GetQueryExecution", true},
      {"athena", "GetQueryResults", true},
      {"elbv2", "DescribeTargetHealth", true},
      {"lambda", "GetFunction", true},
      {"logs", "DescribeLogStreams", true},
      {"resourcegroupstaggingapi", "GetResources", true},
      {"cost-optimization-hub", "ListRecommendations", true},
      {"bedrock", "ListProvisionedModelThroughputs", true},
      // Changes, and reads that would hand out secrets or credentials.
      {"ec2", "TerminateInstances", false},
      {"ec2", "StopInstances", false},
      {"ec2", "DeleteVolume", false},
      {"ec2", "CreateTags", false},
      {"ec2", "ModifyInstanceAttribute", false},
      {"ec2", "GetPasswordData", false},
      {"s3", "PutObject", false},
      {"s3", "DeleteObject", false},
      {"s3", "PutBucketLifecycleConfiguration", false},
      {"athena", "StopQueryExecution", false},
      {"logs", "PutRetentionPolicy", false},
      {"logs", "StartQuery", false},
      {"secretsmanager", "GetSecretValue", false},
      {"ssm", "GetParameter", false},
      {"redshift", "GetClusterCredentials", false},
      {"ecr", "GetAuthorizationToken", false},
      {"sts", "AssumeRoleWithWebIdentity", false},
      {"dynamodb", "Query", false},
      {"lambda", "Invoke", false},
      // Reads the system never makes: off the list, so refused too.
      {"cloudtrail", "LookupEvents", false},
      {"cloudtrail", "GetEventSelectors", false},
      {"glue", "GetTable", false},
      {"logs", "FilterLogEvents", false},
      {"dynamodb", "BatchGetItem", false},
      {"ec2", "DescribeInstanceAttribute", false},
      // A listed read asked of another service, and names that only look like reads.
      {"ec2", "ListBuckets", false},
      {"ec2", "Get", false},
      {"ec2", "Listen", false},
      {"ec2", "describe_instances", false},
      {"ec2", "", false},
  };
  auto inner = std::make_shared<FakeSession>();
  for (const auto& c : cases) inner->reply(c.service, "*", c.operation, {{"ok", true}});
  SafeSession safe(inner);

  for (const auto& c : cases) {
    EXPECT_EQ(is_read_only_operation(c.service, c.operation), c.allowed) << c.service << " " << c.operation;
    auto client = safe.client(c.service, "eu-west-1");
    const int before = inner->count(c.service, c.operation);
    if (c.allowed) {
      EXPECT_EQ(client->call(c.operation, json::object())["ok"], true) << c.operation;
      EXPECT_EQ(inner->count(c.service, c.operation), before + 1);
    } else {
      try {
        client->call(c.operation, json::object());
        ADD_FAILURE() << c.service << " " << c.operation << " got through";
      } catch (const ReadOnlyViolation& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("read-only"), std::string::npos) << what;
        EXPECT_NE(what.find(std::string(c.service) + " " + c.operation), std::string::npos) << what;
        EXPECT_EQ(e.service(), c.service);
      }
      // Nothing reached the wrapped session.
      EXPECT_EQ(inner->count(c.service, c.operation), before) << c.operation;
    }
  }
}

TEST(SafeSession, OnlyTheReadsOfTheOperationListPass) {
  // A line taken for a read must be named like one: a call added without its
  // "writes" mark would otherwise pass the guard.
  const std::regex read_name("(Describe|List|Get|Head|Lookup|Search|BatchGet)[A-Z0-9].*");
  std::set<std::string> non_reads_through;
  for (const auto& op : aws::listed_operations()) {
    const std::string service(op.service), operation(op.operation);
    if (op.access == aws::Access::read) {
      EXPECT_TRUE(std::regex_match(operation, read_name)) << service << " " << operation << " is listed as a read";
      EXPECT_TRUE(is_read_only_operation(service, operation)) << service << " " << operation << " is on the deny-list";
    } else if (is_read_only_operation(service, operation)) {
      non_reads_through.insert(service + " " + operation);
    }
  }
  EXPECT_EQ(non_reads_through, (std::set<std::string>{"athena StartQueryExecution", "sts AssumeRole"}));
}

// The answer for one call must not carry over to the next one that shares
// only its service or only its operation name, on any thread.
TEST(SafeSession, EachCallIsJudgedByItsOwnServiceAndOperation) {
  struct Row {
    const char* service;
    const char* operation;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {"s3", "ListBuckets", true},       {"ec2", "ListBuckets", false},    {"s3", "ListBuckets", true},
      {"ec2", "DescribeVolumes", true},  {"ec2", "DeleteVolume", false},   {"ec2", "DescribeVolumes", true},
      {"ec2", "GetPasswordData", false}, {"ec2", "GetPasswordData", false}, {"ec2", "", false},
      {"", "DescribeVolumes", false},    {"ec2", "DescribeVolumes", true},
  };
  auto wrong_answers = [&rows] {
    std::vector<std::string> wrong;
    for (const auto& r : rows)
      if (is_read_only_operation(r.service, r.operation) != r.allowed)
        wrong.push_back(std::string(r.service) + " " + r.operation);
    return wrong;
  };
  EXPECT_EQ(wrong_answers(), std::vector<std::string>{});
  std::vector<std::string> on_other_thread{"not run"};
  std::thread([&] { on_other_thread = wrong_answers(); }).join();
  EXPECT_EQ(on_other_thread, std::vector<std::string>{});
}

TEST(SafeSession, AthenaRunsOneSelectStatementOnly) {
  struct Case {
    const char* sql;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"SELECT 1", true},
      {"select 1 from \"cur\" limit 1", true},
      {"\n        SELECT SUM(line_item_blended_cost) AS total\n        FROM \"cur\"\n        ", true},
      {"-- monthly spend\n/* lookup */ SELECT(1);", true},
      {"SELECT 1 ;  -- done\n", true},
      {"SELECT 'a;b', \"c;d\" FROM t WHERE id IN ('it''s; fine')", true},
      {"SELECT 'x'';DROP TABLE cur; --' FROM t", true},
      {"SELECT \"a\"\"; DROP\" FROM t", true},
      {"SELECT 1 -- ; DROP TABLE cur", true},
      {"SELECT 1 /* ; DROP TABLE cur */", true},
      // Not one SELECT.
      {"", false},
      {"  \n ", false},
      {"-- SELECT 1", false},
      {"DROP TABLE cur", false},
      {"/* SELECT */ DROP TABLE cur", false},
      {"INSERT INTO t SELECT 1", false},
      {"CREATE TABLE x AS SELECT * FROM cur", false},
      {"UNLOAD (SELECT * FROM cur) TO 's3://bucket/x/' WITH (format = 'JSON')", false},
      {"WITH a AS (SELECT 1) SELECT * FROM a", false},
      {"EXPLAIN SELECT 1", false},
      {"(SELECT 1)", false},
      {"SELECTED FROM t", false},
      {"SELECT_1", false},
      {"SELECT 1; DROP TABLE cur", false},
      {"SELECT 1;;", false},
      {"SELECT 'a'; DROP TABLE cur; --'", false},
      {"SELECT 1 FROM t WHERE id = 'open", false},
      {"SELECT \"open FROM t", false},
      {"SELECT 1 /* open", false},
      {"/* open SELECT 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_single_select_statement(c.sql), c.allowed) << c.sql;
}

TEST(SafeSession, AthenaQueriesAreCheckedBeforeTheyAreSent) {
  auto inner = std::make_shared<FakeSession>();
  inner->reply("athena", "*", "StartQueryExecution", {{"QueryExecutionId", "q-1"}});
  SafeSession safe(inner);
  // Every statement the CUR client builds passes.
  const AthenaClient cur(safe, "cur_db", "cur_table");
  for (const std::string& sql :
       {cur.build_validation_sql(), cur.build_total_spend_sql(30), cur.build_resource_cost_sql("'i-1', 'vol-2'", 30),
        cur.build_resource_cost_sql(AthenaClient::sql_string_literal("x'; DROP TABLE t; --"), 7, false)}) {
    EXPECT_TRUE(is_single_select_statement(sql)) << sql;
  }
  auto athena = safe.client("athena", "us-east-1");
  EXPECT_EQ(athena->call("StartQueryExecution", {{"QueryString", cur.build_validation_sql()}})["QueryExecutionId"],
            "q-1");

  for (const json& params : {json{{"QueryString", "DROP TABLE cur_table"}},
                             json{{"QueryString", "SELECT 1; DROP TABLE cur_table"}}, json::object(),
                             json{{"QueryString", 5}}, json::array()}) {
    try {
      athena->call("StartQueryExecution", params);
      ADD_FAILURE() << params.dump() << " got through";
    } catch (const ReadOnlyViolation& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("refused athena StartQueryExecution"), std::string::npos) << what;
      EXPECT_NE(what.find("single SELECT"), std::string::npos) << what;
    }
  }
  EXPECT_EQ(inner->count("athena", "StartQueryExecution"), 1);
}

TEST(SafeSession, GuardsPaginationAndPresignedLinks) {
  auto inner = std::make_shared<FakeSession>();
  inner->pages("ec2", "*", "DescribeVolumes", {{{"Volumes", json::array({1})}}, {{"Volumes", json::array({2})}}});
  inner->reply("ec2", "*", "DeleteVolume", json::object());
  SafeSession safe(inner);
  auto ec2 = safe.client("ec2", "us-east-1");
  EXPECT_EQ(ec2->paginate("DescribeVolumes").size(), 2u);
  EXPECT_THROW(ec2->paginate("DeleteVolume"), ReadOnlyViolation);
  EXPECT_EQ(inner->count("ec2", "DeleteVolume"), 0);

  auto s3 = safe.client("s3", "us-east-1");
  const json params = {{"Bucket", "b"}, {"Key", "k"}};
  EXPECT_NE(s3->generate_presigned_url("GetObject", params, 3600).find("GetObject"), std::string::npos);
  EXPECT_THROW(s3->generate_presigned_url("PutObject", params, 3600), ReadOnlyViolation);
  EXPECT_THROW(ec2->generate_presigned_url("DescribeInstances", params, 3600), ReadOnlyViolation);
  // A refusal is an AWS-layer error, so callers that catch those see it too.
  EXPECT_THROW(s3->call("PutObject", params), aws::Error);
}

TEST(SafeSession, PassesClientDetailsAndKeepsTheWrappedSession) {
  auto inner = std::make_shared<FakeSession>("eu-west-2");
  inner->reply("s3", "*", "PutObject", json::object());
  SafeSession safe(inner);
  EXPECT_EQ(safe.region_name(), "eu-west-2");
  auto c = safe.client("ec2");
  EXPECT_EQ(c->service(), "ec2");
  EXPECT_EQ(c->region(), "eu-west-2");
  auto r = safe.client("ec2", "ap-south-1");
  EXPECT_EQ(r->region(), "ap-south-1");

  // The scan archive writes its own objects through the wrapped session.
  EXPECT_EQ(safe.wrapped(), inner);
  EXPECT_NO_THROW(safe.wrapped()->client("s3", "us-east-1")->call("PutObject", {{"Bucket", "b"}}));
  EXPECT_THROW(SafeSession(nullptr), std::invalid_argument);
}

TEST(SafeSession, OtherCredentialsStayGuarded) {
  auto inner = std::make_shared<RotatingSession>();
  SafeSession safe(inner);
  aws::Credentials creds{"AKIDEXAMPLE", "secret", "token", std::nullopt};
  auto member = safe.with_credentials(creds);
  auto* guarded = dynamic_cast<SafeSession*>(member.get());
  ASSERT_NE(guarded, nullptr);
  auto* rotated = dynamic_cast<RotatingSession*>(guarded->wrapped().get());
  ASSERT_NE(rotated, nullptr);
  EXPECT_EQ(rotated->key, "AKIDEXAMPLE");
  EXPECT_EQ(member->client("sts", "us-east-1")->call("GetCallerIdentity", json::object())["Account"],
            "222222222222");
  EXPECT_THROW(member->client("ec2", "us-east-1")->call("TerminateInstances", json::object()), ReadOnlyViolation);
}
