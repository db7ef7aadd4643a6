// The HTTP client end to end against the local fake AWS endpoint: real
// sockets, real wire formats, signatures checked by the server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "aws/errors.hpp"
#include "aws/http_session.hpp"
#include "aws/log.hpp"
#include "aws/transport.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_aws_suite.hpp"

namespace {

using aws::Json;
using quillmere::testing::FakeAwsSuite;

constexpr const char* kKey = "AKIDE2EHTTPFAKE";
constexpr const char* kSecret = "e2e-http-fake-secret";

class AwsHttp : public FakeAwsSuite<AwsHttp> {
 public:
  static constexpr const char* kScenario = "tests/e2e/aws_http/scenario.json";

 protected:
  // A session reaching the fake endpoint through AWS_ENDPOINT_URL, with
  // back-off sleeps recorded instead of slept.
  std::shared_ptr<aws::HttpSession> session(std::map<std::string, std::string> extra = {},
                                            aws::SessionOptions o = {}) {
    std::map<std::string, std::string> vars;
    for (const auto& [k, v] : server_->client_environment(kKey, kSecret)) vars[k] = v;
    for (const auto& [k, v] : extra) vars[k] = v;
    o.env = [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    o.retry.sleeper = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    return std::make_shared<aws::HttpSession>(o);
  }

  void SetUp() override {
    FakeAwsSuite::SetUp();
    if (!server_) return;
    mark_ = server_->calls().size();
  }

  // This test's calls of an operation, in order.
  std::vector<Json> calls_of(const std::string& operation) const {
    std::vector<Json> out;
    const auto all = server_->calls();
    for (size_t i = mark_; i < all.size(); ++i) {
      if (all[i].value("operation", "") == operation) out.push_back(all[i]);
    }
    return out;
  }

  size_t mark_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(AwsHttp, PaginatesEc2AndElbv2ListingsToTheEnd) {
  auto s = session();
  std::vector<std::string> ids;
  for (const auto& page : s->client("ec2")->paginate("DescribeInstances")) {
    for (const auto& r : page.at("Reservations"))
      for (const auto& i : r.at("Instances")) ids.push_back(i.at("InstanceId"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"i-0000000000000001", "i-0000000000000002", "i-0000000000000003"}));

  std::vector<std::string> names;
  s->client("elbv2", "us-east-1")->paginate_each("DescribeLoadBalancers", Json::object(), [&](const Json& page) {
    for (const auto& lb : page.at("LoadBalancers")) names.push_back(lb.at("LoadBalancerName"));
    return true;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"web", "api"}));
}

TEST_F(AwsHttp, JsonAndRestJsonProtocols) {
  auto s = session();
  std::vector<std::string> groups;
  for (const auto& page : s->client("logs")->paginate("DescribeLogGroups"))
    for (const auto& g : page.at("logGroups")) groups.push_back(g.at("logGroupName"));
  EXPECT_EQ(groups, (std::vector<std::string>{"/aws/lambda/a", "/aws/lambda/b"}));

  std::vector<std::string> functions;
  for (const auto& page : s->client("lambda")->paginate("ListFunctions"))
    for (const auto& f : page.at("Functions")) functions.push_back(f.at("FunctionName"));
  EXPECT_EQ(functions, (std::vector<std::string>{"resize-images", "nightly-report"}));
}

TEST_F(AwsHttp, S3BucketInAnotherRegionIsFollowedOnce) {
  auto s = session();
  auto s3 = s->client("s3", "us-east-1");
  const Json tags = s3->call("GetBucketTagging", {{"Bucket", "logs-west"}});
  ASSERT_EQ(tags.at("TagSet").size(), 1u);
  EXPECT_EQ(tags["TagSet"][0]["Value"], "data-team");
  const auto tagging = calls_of("GetBucketTagging");
  ASSERT_EQ(tagging.size(), 2u);
  EXPECT_EQ(tagging[0]["outcome"], "redirect");
  EXPECT_EQ(tagging[1]["region"], "us-west-2");
  EXPECT_EQ(tagging[1]["outcome"], "ok");

  EXPECT_EQ(aws::normalize_bucket_location(s3->call("GetBucketLocation", {{"Bucket", "logs-west"}})["LocationConstraint"]),
            "us-west-2");
  EXPECT_EQ(aws::normalize_bucket_location(s3->call("GetBucketLocation", {{"Bucket", "archive-east"}})["LocationConstraint"]),
            "us-east-1");
}

TEST_F(AwsHttp, PresignedGetObjectUrlServesTheObject) {
  auto s = session();
  const std::string url = s->client("s3", "us-east-1")->generate_presigned_url(
      "GetObject", {{"Bucket", "archive-east"}, {"Key", "scans/acme/latest.json"}}, 600);
  EXPECT_NE(url.find("X-Amz-Expires=600"), std::string::npos);
  aws::CurlTransport plain;
  aws::WireRequest get;
  get.url = url;
  const auto resp = plain.send(get);
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(Json::parse(resp.body)["scan"], "acme");
}

TEST_F(AwsHttp, AccessDeniedIsAServiceErrorNotRetried) {
  auto s = session();
  try {
    s->client("ec2")->call("DescribeSnapshots", {{"OwnerIds", {"self"}}});
    FAIL() << "no error";
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "UnauthorizedOperation");
    EXPECT_TRUE(e.is_access_denied());
    EXPECT_EQ(e.http_status(), 403);
    EXPECT_EQ(e.operation(), "DescribeSnapshots");
    EXPECT_STREQ(e.what(),
                 "An error occurred (UnauthorizedOperation) when calling the DescribeSnapshots operation: "
                 "You are not authorized to perform this operation.");
  }
  EXPECT_EQ(calls_of("DescribeSnapshots").size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(AwsHttp, ThrottledThenAnswered) {
  auto s = session();
  const Json reply = s->client("ec2")->call("DescribeVolumes");
  ASSERT_EQ(reply.at("Volumes").size(), 1u);
  const auto calls = calls_of("DescribeVolumes");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["outcome"], "throttled");
  EXPECT_EQ(calls[1]["outcome"], "throttled");
  EXPECT_EQ(calls[2]["outcome"], "ok");
  ASSERT_EQ(sleeps_.size(), 2u);  // backed off before each retry
  EXPECT_LE(sleeps_[0].count(), 1000);
  EXPECT_LE(sleeps_[1].count(), 2000);
}

TEST_F(AwsHttp, TruncatedReplyIsAClearTransportError) {
  auto s = session();
  try {
    s->client("ec2")->call("DescribeAddresses");
    FAIL() << "no error";
  } catch (const aws::TransportError& e) {
    EXPECT_FALSE(e.timed_out());
    EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(server_->endpoint_url()), std::string::npos) << e.what();
  }
  EXPECT_EQ(calls_of("DescribeAddresses").size(), 3u);  // 3 attempts in all
}

TEST_F(AwsHttp, EmptyRepliesAreRetriedUntilTheRealOneComes) {
  auto s = session();
  const Json reply = s->client("ec2")->call("DescribeSecurityGroups");
  EXPECT_TRUE(reply.at("SecurityGroups").is_array());
  std::vector<std::string> outcomes;
  for (const auto& c : calls_of("DescribeSecurityGroups")) outcomes.push_back(c.at("outcome"));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"empty_body", "empty_body", "ok"}));
  EXPECT_EQ(sleeps_.size(), 2u);
}

// A successful status whose body is not the reply is retried, then raised;
// it never reads as an empty result.
TEST_F(AwsHttp, SpoiltRepliesAreRetriedThenRaised) {
  struct Row {
    const char* service;
    const char* operation;
    Json params;
    const char* fault;   // the fake endpoint's outcome
    const char* detail;  // a part of the error text
  };
  const Row rows[] = {
      {"ec2", "DescribeNatGateways", Json::object(), "html", "HTML page"},
      {"ec2", "DescribeRouteTables", Json::object(), "malformed", "&#0; refers to a character XML 1.0 does not allow"},
      {"elbv2", "DescribeTargetGroups", Json::object(), "invalid_utf8", "invalid UTF-8"},
      {"logs", "DescribeLogStreams", {{"logGroupName", "/aws/lambda/a"}}, "invalid_utf8", "invalid UTF-8"},
      {"lambda", "ListProvisionedConcurrencyConfigs", {{"FunctionName", "resize-images"}}, "malformed",
       "invalid JSON"},
      {"s3", "GetBucketVersioning", {{"Bucket", "archive-east"}}, "empty_body", "the body is empty"},
  };
  auto s = session();
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.service) + " " + r.operation);
    const size_t slept = sleeps_.size();
    try {
      const Json reply = s->client(r.service, "us-east-1")->call(r.operation, r.params);
      ADD_FAILURE() << "answered " << reply.dump();
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(e.code(), "MalformedResponse");
      EXPECT_EQ(e.http_status(), 200);
      EXPECT_EQ(e.operation(), r.operation);
      EXPECT_NE(e.message().find(std::string("The ") + r.service + " " + r.operation + " reply could not be parsed"),
                std::string::npos)
          << e.what();
      EXPECT_NE(e.message().find(r.detail), std::string::npos) << e.what();
    }
    const auto calls = calls_of(r.operation);
    ASSERT_EQ(calls.size(), 3u) << "retried like a 5xx";
    for (const auto& c : calls) EXPECT_EQ(c.at("outcome"), r.fault);
    EXPECT_EQ(sleeps_.size() - slept, 2u);
  }
}

TEST_F(AwsHttp, DebugLinesNameTheServiceAndTheOperation) {
  quillmere::LogCapture capture;
  session()->client("sts")->call("GetCallerIdentity");
  const std::string prefix = "sts GetCallerIdentity: POST " + server_->endpoint_url() + "/ -> 200 in ";
  bool found = false;
  for (const auto& r : capture.at(spdlog::level::debug, "aws.http")) found = found || r.message.rfind(prefix, 0) == 0;
  EXPECT_TRUE(found) << "no line starting with: " << prefix;
}

TEST_F(AwsHttp, SlowReplyTimesOut) {
  aws::SessionOptions o;
  o.total_timeout = std::chrono::milliseconds(300);
  o.retry.max_attempts = 1;
  auto s = session({}, o);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    s->client("ec2")->call("DescribeImages");
    FAIL() << "no error";
  } catch (const aws::TransportError& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
    EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(AwsHttp, AssumedRolesFromAProfileChainAndFromWithCredentials) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm_e2e_aws_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "credentials") << "[base]\naws_access_key_id = " << kKey << "\naws_secret_access_key = " << kSecret
                                     << "\n";
  std::ofstream(dir / "config") << "[profile member]\nrole_arn = arn:aws:iam::222222222222:role/scanner\n"
                                   "source_profile = base\nrole_session_name = e2e\n";
  aws::SessionOptions o;
  o.profile = "member";
  auto s = session({{"AWS_CONFIG_FILE", (dir / "config").string()},
                    {"AWS_SHARED_CREDENTIALS_FILE", (dir / "credentials").string()}},
                   o);
  const Json dbs = s->client("rds")->call("DescribeDBInstances");
  ASSERT_EQ(dbs.at("DBInstances").size(), 1u);
  EXPECT_EQ(dbs["DBInstances"][0]["DBInstanceIdentifier"], "orders-db");
  EXPECT_EQ(s->credential_source(), "assume-role");
  std::filesystem::remove_all(dir);

  // The organization scan's way: assume by hand, then sign with those.
  auto base = session();
  const Json assumed = base->client("sts")->call(
      "AssumeRole", {{"RoleArn", "arn:aws:iam::222222222222:role/scanner"}, {"RoleSessionName", "org-scan"}});
  const auto& c = assumed.at("Credentials");
  auto member = base->with_credentials({c.at("AccessKeyId"), c.at("SecretAccessKey"), c.at("SessionToken"), {}});
  EXPECT_EQ(member->region_name(), base->region_name());
  EXPECT_EQ(member->client("sts")->call("GetCallerIdentity").at("Account"), "222222222222");
}

TEST_F(AwsHttp, WebIdentityCredentialsComeFromAnUnsignedStsCall) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm_e2e_wi_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "token") << "eyJhbGciOiJSUzI1NiJ9.e2e.signature\n";
  auto s = session({{"AWS_ACCESS_KEY_ID", ""},
                    {"AWS_SECRET_ACCESS_KEY", ""},
                    {"AWS_ROLE_ARN", "arn:aws:iam::222222222222:role/pod-role"},
                    {"AWS_WEB_IDENTITY_TOKEN_FILE", (dir / "token").string()}});
  EXPECT_EQ(s->client("rds")->call("DescribeDBInstances").at("DBInstances").size(), 1u);
  EXPECT_EQ(s->credential_source(), "assume-role-with-web-identity");
  const auto calls = calls_of("AssumeRoleWithWebIdentity");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["outcome"], "ok");
  std::filesystem::remove_all(dir);
}

TEST_F(AwsHttp, KeptAliveConnectionsMakeCallsCheap) {
  // A stall per call (Nagle against delayed ACKs costs 40 ms each) shows
  // here; connection reuse itself is checked by the transport's unit test.
  auto s = session();
  auto elb = s->client("elbv2");
  elb->call("DescribeLoadBalancers");  // warm up: connect, load the model
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) elb->call("DescribeLoadBalancers");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(ms.count(), 1200) << "40 calls took " << ms.count() << " ms";
}

TEST_F(AwsHttp, OneSessionServesManyThreads) {
  auto s = session();
  auto shared_client = s->client("elbv2");
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      auto own = s->client(t % 2 ? "elbv2" : "ec2");
      for (int i = 0; i < 10; ++i) {
        if (!shared_client->call("DescribeLoadBalancers").at("LoadBalancers").empty()) ++ok;
        own->call(t % 2 ? "DescribeLoadBalancers" : "DescribeInstances");
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST_F(AwsHttp, NoSecretReachesTheLogs) {
  quillmere::LogCapture capture;
  auto base = session();
  const Json assumed = base->client("sts")->call(
      "AssumeRole", {{"RoleArn", "arn:aws:iam::222222222222:role/scanner"}, {"RoleSessionName", "log-check"}});
  const auto& c = assumed.at("Credentials");
  const std::string token = c.at("SessionToken");
  const std::string secret = c.at("SecretAccessKey");
  auto member = base->with_credentials({c.at("AccessKeyId"), secret, token, {}});
  member->client("rds")->call("DescribeDBInstances");
  // A failing, retried call logs its attempts.
  EXPECT_THROW(base->client("ec2")->call("DescribeAddresses"), aws::TransportError);
  ASSERT_FALSE(capture.records().empty());
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(kSecret), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("Signature="), std::string::npos) << r.message;
  }
}

}  // namespace
