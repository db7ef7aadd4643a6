// The client's own logic over a scripted transport: retries and back-off,
// retry quotas and modes, S3 region redirects, pagination, presigning, and
// what error texts carry.
#include <gtest/gtest.h>

#include "aws/errors.hpp"
#include "aws/http_session.hpp"
#include "aws/redact.hpp"
#include "aws/transport.hpp"
#include "quillmere/util/log.hpp"
#include "test_util.hpp"

namespace {

using aws::HttpResponse;
using aws::Json;
using aws::WireRequest;

class ScriptedTransport : public aws::Transport {
 public:
  using Step = std::function<HttpResponse(const WireRequest&)>;
  explicit ScriptedTransport(std::vector<Step> steps) : steps_(std::move(steps)) {}
  HttpResponse send(const WireRequest& r) override {
    seen.push_back(r);
    const auto& step = steps_[std::min(next_++, steps_.size() - 1)];
    return step(r);
  }
  std::vector<WireRequest> seen;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
};

ScriptedTransport::Step reply(int status, std::string body, std::map<std::string, std::string> headers = {}) {
  return [=](const WireRequest&) { return HttpResponse{status, headers, body}; };
}

std::string header(const WireRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (aws::text::iequals(k, name)) return v;
  }
  return {};
}

const std::string kEc2Throttled =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><Errors><Error><Code>RequestLimitExceeded</Code>"
    "<Message>Request limit exceeded.</Message></Error></Errors><RequestID>req-1</RequestID></Response>";
const std::string kEc2Internal =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><Errors><Error><Code>InternalError</Code>"
    "<Message>An internal error has occurred</Message></Error></Errors><RequestID>req-2</RequestID></Response>";
const std::string kEc2Denied =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response><Errors><Error><Code>UnauthorizedOperation</Code>"
    "<Message>You are not authorized to perform this operation.</Message></Error></Errors>"
    "<RequestID>req-3</RequestID></Response>";
const std::string kEc2Volumes =
    "<DescribeVolumesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"><requestId>req-4</requestId>"
    "<volumeSet><item><volumeId>vol-1</volumeId><size>8</size></item></volumeSet></DescribeVolumesResponse>";
const std::string kS3Redirect =
    "<Error><Code>PermanentRedirect</Code><Message>The bucket you are attempting to access must be addressed using "
    "the specified endpoint.</Message></Error>";
const std::string kS3Tagging =
    "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet><Tag><Key>owner</Key><Value>x</Value></Tag>"
    "</TagSet></Tagging>";

struct Harness {
  std::shared_ptr<ScriptedTransport> transport;
  std::vector<std::chrono::milliseconds> sleeps;
  double now = 0;  // the rate limiter's clock, moved on by the sleeps
  std::shared_ptr<aws::HttpSession> session;

  explicit Harness(std::vector<ScriptedTransport::Step> steps, std::map<std::string, std::string> env = {},
                   aws::Credentials creds = {"AKIDUNIT", "unit-secret-key", "", std::nullopt}) {
    transport = std::make_shared<ScriptedTransport>(std::move(steps));
    aws::SessionOptions o;
    o.region = "us-east-1";
    o.credentials = creds;
    o.transport = transport;
    o.env = aws_test::MapEnv{std::move(env)}.lookup();
    o.retry.random = [] { return 0.5; };
    o.retry.sleeper = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      now += d.count() / 1000.0;
    };
    o.retry.clock = [this] { return now; };
    session = std::make_shared<aws::HttpSession>(o);
  }
};

TEST(HttpClientRetries, ThrottlingAnd5xxAreRetriedWithBackoff) {
  Harness h({reply(503, kEc2Throttled), reply(500, kEc2Internal), reply(200, kEc2Volumes)});
  const Json out = h.session->client("ec2")->call("DescribeVolumes");
  EXPECT_EQ(out["Volumes"][0]["VolumeId"], "vol-1");
  EXPECT_EQ(h.transport->seen.size(), 3u);
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500),
                                                              std::chrono::milliseconds(1000)}));
  // Each attempt is signed afresh.
  EXPECT_FALSE(header(h.transport->seen[2], "Authorization").empty());
}

TEST(HttpClientRetries, ThreeAttemptsInAllAndClientErrorsNotRetried) {
  {
    Harness h({reply(500, kEc2Internal)});
    try {
      h.session->client("ec2")->call("DescribeVolumes");
      FAIL();
    } catch (const aws::ServiceError& e) {
      EXPECT_EQ(e.code(), "InternalError");
      EXPECT_EQ(e.http_status(), 500);
    }
    EXPECT_EQ(h.transport->seen.size(), 3u);
    EXPECT_EQ(h.sleeps.size(), 2u);
  }
  {
    Harness h({reply(403, kEc2Denied)});
    EXPECT_THROW(h.session->client("ec2")->call("DescribeVolumes"), aws::ServiceError);
    EXPECT_EQ(h.transport->seen.size(), 1u);
    EXPECT_TRUE(h.sleeps.empty());
  }
  {
    int failures = 0;
    Harness h({[&](const WireRequest&) -> HttpResponse {
                 ++failures;
                 throw aws::TransportError("Connection reset");
               },
               reply(200, kEc2Volumes)});
    EXPECT_EQ(h.session->client("ec2")->call("DescribeVolumes")["Volumes"].size(), 1u);
    EXPECT_EQ(failures, 1);
  }
}

// How many requests one call sent.
size_t attempts_of(Harness& h, const std::function<void()>& call) {
  const size_t before = h.transport->seen.size();
  call();
  return h.transport->seen.size() - before;
}

TEST(HttpClientRetries, EachServiceAndRegionHasItsOwnQuota) {
  quillmere::LogCapture logs;
  Harness h({reply(500, kEc2Internal)});
  auto ec2 = h.session->client("ec2", "us-east-1");
  // 50 calls of 3 attempts: 100 retries at 5 tokens each use the 500 up.
  for (int i = 0; i < 50; ++i) EXPECT_THROW(ec2->call("DescribeVolumes"), aws::ServiceError);
  EXPECT_EQ(h.transport->seen.size(), 150u);
  auto failing = [](const std::shared_ptr<aws::Client>& c) {
    return [c] { EXPECT_THROW(c->call("DescribeVolumes"), aws::ServiceError); };
  };
  EXPECT_EQ(attempts_of(h, failing(ec2)), 1u);
  EXPECT_EQ(attempts_of(h, failing(h.session->client("ec2", "us-east-1"))), 1u) << "one quota per service and region";
  EXPECT_EQ(attempts_of(h, failing(h.session->client("ec2", "eu-west-1"))), 3u);
  EXPECT_EQ(attempts_of(h, [&] { EXPECT_THROW(h.session->client("logs")->call("DescribeLogGroups"), aws::ServiceError); }),
            3u);
  auto other_account = h.session->with_credentials({"AKIDOTHER", "other-secret", "", std::nullopt});
  EXPECT_EQ(attempts_of(h, failing(other_account->client("ec2", "us-east-1"))), 3u);
  EXPECT_EQ(attempts_of(h, failing(ec2)), 1u);

  const auto warnings = logs.at(spdlog::level::warn, "aws");
  ASSERT_EQ(warnings.size(), 1u) << "once per client, not per call";
  EXPECT_NE(warnings[0].message.find("The retry quota of the ec2 client in us-east-1 is used up"), std::string::npos)
      << warnings[0].message;
}

TEST(HttpClientRetries, SuccessesRefillTheQuota) {
  bool down = true;
  int failures_left = 0;
  Harness h({[&](const WireRequest&) {
    if (down || failures_left-- > 0) return HttpResponse{500, {}, kEc2Internal};
    return HttpResponse{200, {}, kEc2Volumes};
  }});
  auto ec2 = h.session->client("ec2");
  for (int i = 0; i < 50; ++i) EXPECT_THROW(ec2->call("DescribeVolumes"), aws::ServiceError);
  down = false;
  // Five first-try successes give five tokens back: one retry's worth.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempts_of(h, [&] { ec2->call("DescribeVolumes"); }), 1u);
  // A retry that succeeds gives back what it took, so the next call may
  // retry as well.
  for (int i = 0; i < 3; ++i) {
    failures_left = 1;
    EXPECT_EQ(attempts_of(h, [&] { EXPECT_NO_THROW(ec2->call("DescribeVolumes")); }), 2u);
  }
  // A call that needs two retries gets one: the quota holds one retry.
  failures_left = 2;
  EXPECT_EQ(attempts_of(h, [&] { EXPECT_THROW(ec2->call("DescribeVolumes"), aws::ServiceError); }), 2u);
}

TEST(HttpClientRetries, AttemptsFromTheEnvironmentAndTheProfile) {
  aws_test::TempDir dir;
  struct Row {
    std::map<std::string, std::string> env;
    std::string config;
    size_t attempts;
  } rows[] = {
      {{{"AWS_MAX_ATTEMPTS", "5"}}, "", 5},
      {{{"AWS_MAX_ATTEMPTS", "1"}}, "", 1},
      {{}, "[default]\nmax_attempts = 2\n", 2},
      {{}, "[profile dev]\nmax_attempts = 4\n", 3},  // another profile's setting
      {{{"AWS_MAX_ATTEMPTS", "4"}}, "[default]\nmax_attempts = 2\n", 4},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.config);
    r.env["AWS_CONFIG_FILE"] = dir.write("config", r.config);
    r.env["AWS_SHARED_CREDENTIALS_FILE"] = dir.path() + "/none";
    Harness h({reply(500, kEc2Internal)}, r.env);
    EXPECT_EQ(attempts_of(h, [&] { EXPECT_THROW(h.session->client("ec2")->call("DescribeVolumes"), aws::ServiceError); }),
              r.attempts);
  }
  for (const auto& [name, value] : std::map<std::string, std::string>{{"AWS_MAX_ATTEMPTS", "0"},
                                                                      {"AWS_RETRY_MODE", "fast"}}) {
    try {
      Harness h({reply(200, kEc2Volumes)}, {{name, value}});
      ADD_FAILURE() << name << "=" << value << " accepted";
    } catch (const aws::Error& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(HttpClientRetries, AdaptiveModePacesAttemptsOnceThrottled) {
  const std::vector<ScriptedTransport::Step> steps = {reply(503, kEc2Throttled), reply(200, kEc2Volumes)};
  {
    Harness h(steps);
    h.session->client("ec2")->call("DescribeVolumes");
    h.session->client("ec2")->call("DescribeVolumes");
    EXPECT_EQ(h.sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}));
  }
  {
    Harness h(steps, {{"AWS_RETRY_MODE", "adaptive"}});
    h.session->client("ec2")->call("DescribeVolumes");
    // The back-off, then a wait for a send token: the throttle cut the rate
    // to the floor of one call per two seconds, half of it already passed.
    ASSERT_EQ(h.sleeps.size(), 2u);
    EXPECT_EQ(h.sleeps[0].count(), 500);
    EXPECT_EQ(h.sleeps[1].count(), 1500);
    h.session->client("ec2")->call("DescribeVolumes");
    EXPECT_GT(h.sleeps.size(), 2u) << "the next call of the client waits its turn too";
    // Another region's client has not been throttled.
    const size_t before = h.sleeps.size();
    h.session->client("ec2", "eu-west-1")->call("DescribeVolumes");
    EXPECT_EQ(h.sleeps.size(), before);
  }
}

TEST(HttpClientS3, FollowsTheBucketRegionOnceAndRemembersIt) {
  Harness h({reply(301, kS3Redirect, {{"x-amz-bucket-region", "eu-west-1"}}), reply(200, kS3Tagging)});
  auto s3 = h.session->client("s3", "us-east-1");
  EXPECT_EQ(s3->call("GetBucketTagging", {{"Bucket", "logs-west"}})["TagSet"][0]["Value"], "x");
  ASSERT_EQ(h.transport->seen.size(), 2u);
  EXPECT_EQ(h.transport->seen[0].url, "https://logs-west.s3.us-east-1.amazonaws.com/?tagging=");
  EXPECT_EQ(h.transport->seen[1].url, "https://logs-west.s3.eu-west-1.amazonaws.com/?tagging=");
  EXPECT_NE(header(h.transport->seen[1], "Authorization").find("/eu-west-1/s3/aws4_request"), std::string::npos);
  EXPECT_FALSE(header(h.transport->seen[1], "X-Amz-Content-SHA256").empty());
  EXPECT_TRUE(h.sleeps.empty()) << "a redirect is not a retry";

  // The next call (any client of the session) goes straight to the bucket's region.
  h.session->client("s3", "us-east-1")->call("GetBucketTagging", {{"Bucket", "logs-west"}});
  ASSERT_EQ(h.transport->seen.size(), 3u);
  EXPECT_EQ(h.transport->seen[2].url, "https://logs-west.s3.eu-west-1.amazonaws.com/?tagging=");
}

TEST(HttpClientS3, RedirectsAreFollowedOnlyOnce) {
  std::string region = "eu-west-1";
  Harness h({[&](const WireRequest&) {
    region = region == "eu-west-1" ? "eu-west-2" : "eu-west-1";  // a server that keeps sending us away
    return HttpResponse{301, {{"x-amz-bucket-region", region}}, kS3Redirect};
  }});
  try {
    h.session->client("s3")->call("GetBucketTagging", {{"Bucket", "pingpong"}});
    FAIL();
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "PermanentRedirect");
  }
  EXPECT_EQ(h.transport->seen.size(), 2u);
}

TEST(HttpClientS3, PathStyleForEndpointOverridesOnLocalhost) {
  Harness h({reply(200, kS3Tagging)}, {{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:4566"}});
  h.session->client("s3")->call("GetBucketTagging", {{"Bucket", "archive"}});
  EXPECT_EQ(h.transport->seen.at(0).url, "http://127.0.0.1:4566/archive?tagging=");
  EXPECT_EQ(header(h.transport->seen[0], "Host"), "127.0.0.1:4566");
}

// The endpoint variables are read for every call, not once per client.
TEST(HttpClientEndpoints, EveryCallGoesWhereTheEnvironmentSaysNow) {
  std::map<std::string, std::string> env;
  auto transport = std::make_shared<ScriptedTransport>(std::vector<ScriptedTransport::Step>{reply(200, kEc2Volumes)});
  aws::SessionOptions o;
  o.region = "us-east-1";
  o.credentials = aws::Credentials{"AKIDUNIT", "unit-secret-key", "", std::nullopt};
  o.transport = transport;
  o.env = [&env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  aws::HttpSession session(o);
  auto ec2 = session.client("ec2");
  struct Step {
    std::map<std::string, std::string> env;
    const char* url;  // nullptr: the call is refused
    const char* host;
  };
  const std::vector<Step> steps = {
      {{}, "https://ec2.us-east-1.amazonaws.com/", "ec2.us-east-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}}, "http://127.0.0.1:4566/", "127.0.0.1:4566"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}, {"AWS_ENDPOINT_URL_EC2", "http://localhost:1/base/"}},
       "http://localhost:1/base/", "localhost:1"},
      {{{"AWS_ENDPOINT_URL_EC2", "http://localhost:1/base"}, {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "https://ec2.us-east-1.amazonaws.com/", "ec2.us-east-1.amazonaws.com"},
      {{{"AWS_ENDPOINT_URL_EC2", "ftp://nowhere"}}, nullptr, nullptr},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:4567"}}, "http://127.0.0.1:4567/", "127.0.0.1:4567"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:4567"}}, "http://127.0.0.1:4567/", "127.0.0.1:4567"},
  };
  for (const auto& step : steps) {
    env = step.env;
    const std::size_t before = transport->seen.size();
    if (!step.url) {
      EXPECT_THROW(ec2->call("DescribeVolumes"), std::invalid_argument);
      EXPECT_EQ(transport->seen.size(), before);
      continue;
    }
    ec2->call("DescribeVolumes");
    ASSERT_EQ(transport->seen.size(), before + 1);
    EXPECT_EQ(transport->seen.back().url, step.url);
    EXPECT_EQ(header(transport->seen.back(), "Host"), step.host);
  }
}

TEST(HttpClientPagination, FollowsTokensToTheEndAndStopsOnARepeat) {
  auto page = [](const std::string& name, const std::string& token) {
    Json j = {{"logGroups", {{{"logGroupName", name}}}}};
    if (!token.empty()) j["nextToken"] = token;
    return reply(200, j.dump());
  };
  {
    Harness h({page("a", "t1"), page("b", "t2"), page("c", "")});
    std::vector<std::string> names;
    h.session->client("logs")->paginate_each("DescribeLogGroups", {{"limit", 1}}, [&](const Json& p) {
      names.push_back(p["logGroups"][0]["logGroupName"]);
      return true;
    });
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(h.transport->seen.size(), 3u);
    EXPECT_FALSE(Json::parse(h.transport->seen[0].body).contains("nextToken"));
    EXPECT_EQ(Json::parse(h.transport->seen[1].body)["nextToken"], "t1");
    EXPECT_EQ(Json::parse(h.transport->seen[2].body)["nextToken"], "t2");
    EXPECT_EQ(Json::parse(h.transport->seen[2].body)["limit"], 1);
  }
  {
    Harness h({page("a", "t1"), page("b", "t1")});
    try {
      h.session->client("logs")->paginate("DescribeLogGroups");
      FAIL() << "looped on a repeated token";
    } catch (const aws::Error& e) {
      EXPECT_NE(std::string(e.what()).find("same next token"), std::string::npos) << e.what();
    }
    EXPECT_EQ(h.transport->seen.size(), 2u);
  }
  {
    Harness h({page("a", "t1"), page("b", "t2")});
    int pages = 0;
    h.session->client("logs")->paginate_each("DescribeLogGroups", Json::object(), [&](const Json&) {
      ++pages;
      return false;  // the caller stops early
    });
    EXPECT_EQ(pages, 1);
  }
}

// Pages of log groups, each with a new token until the last; keeps no
// copy of the requests, as there are many.
class PageServer : public aws::Transport {
 public:
  explicit PageServer(int last) : last_(last) {}
  HttpResponse send(const WireRequest&) override {
    Json j = {{"logGroups", Json::array()}};
    if (++served < last_) j["nextToken"] = "t" + std::to_string(served);
    return HttpResponse{200, {}, j.dump()};
  }
  int served = 0;

 private:
  int last_;
};

TEST(HttpClientPagination, AListingStopsWithAnErrorAfterTheMostPages) {
  auto server = std::make_shared<PageServer>(aws::kMaxPages + 1);
  aws::SessionOptions o;
  o.region = "us-east-1";
  o.credentials = aws::Credentials{"AKIDUNIT", "unit-secret-key", "", std::nullopt};
  o.transport = server;
  o.env = aws_test::MapEnv{}.lookup();
  int pages = 0;
  try {
    aws::HttpSession(o).client("logs")->paginate_each("DescribeLogGroups", Json::object(), [&](const Json&) {
      ++pages;
      return true;
    });
    ADD_FAILURE() << "no error";
  } catch (const aws::Error& e) {
    EXPECT_NE(std::string(e.what()).find("logs DescribeLogGroups still had more after 10000 pages"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(pages, aws::kMaxPages);
  EXPECT_EQ(server->served, aws::kMaxPages) << "no page past the last one read";
}

TEST(HttpClientPresign, GetObjectUrlIsVirtualHostedAndScopedToTheClientRegion) {
  Harness h({reply(500, "")}, {}, {"AKIDUNIT", "unit-secret-key", "unit-session-token", std::nullopt});
  const std::string url = h.session->client("s3", "eu-west-2")->generate_presigned_url(
      "GetObject", {{"Bucket", "archive"}, {"Key", "scans/a b.json"}}, 3600);
  EXPECT_EQ(url.rfind("https://archive.s3.eu-west-2.amazonaws.com/scans/a%20b.json?", 0), 0u) << url;
  EXPECT_NE(url.find("X-Amz-Credential=AKIDUNIT%2F"), std::string::npos);
  EXPECT_NE(url.find("%2Feu-west-2%2Fs3%2Faws4_request"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Security-Token=unit-session-token"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Signature="), std::string::npos);
  EXPECT_TRUE(h.transport->seen.empty()) << "presigning sends nothing";
}

TEST(HttpClientErrors, ServiceErrorTextsAreRedactedAndClientsChecked) {
  Harness h({reply(400, R"({"__type":"ValidationException","message":"bad token unit-session-token-123"})")}, {},
            {"AKIDUNIT", "unit-secret-key", "unit-session-token-123", std::nullopt});
  try {
    h.session->client("logs")->call("DescribeLogGroups");
    FAIL();
  } catch (const aws::ServiceError& e) {
    EXPECT_EQ(e.code(), "ValidationException");
    EXPECT_EQ(std::string(e.what()).find("unit-session-token-123"), std::string::npos) << e.what();
  }
  EXPECT_THROW(h.session->client("ec2", "us-east-1.evil.example"), std::invalid_argument);
  EXPECT_THROW(h.session->client("no-such-service"), aws::Error);
  aws::SessionOptions o;
  o.env = aws_test::MapEnv{{{"HOME", "/nonexistent"}}}.lookup();
  o.credentials = aws::Credentials{"A", "B", "", std::nullopt};
  aws::HttpSession no_region(o);
  EXPECT_EQ(no_region.region_name(), "");
  EXPECT_THROW(no_region.client("ec2"), aws::Error);
  EXPECT_EQ(no_region.client("ce")->region(), "us-east-1");  // a global service needs none
}

}  // namespace
