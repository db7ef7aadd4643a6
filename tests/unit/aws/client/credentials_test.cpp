/*
 * Tests how AWS credentials and regions are found: parsing of the shared config, the order of the
 * credential sources, role assumption, helper processes, refreshing, metadata endpoints and
 * session setup. Most tests fill a Fixture, a temporary home directory with a map as environment,
 * and resolve a chain from it; role calls go to FakeSts, which records them for later checks. The
 * metadata tests instead put a real HTTP transport into the context and talk to a local server.
 * Environment and files have to be set up before a context is built from them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "aws/credentials.hpp"
#include "aws/errors.hpp"
#include "aws/http_session.hpp"
#include "aws/transport.hpp"
#include "test_util.hpp"

namespace {

using aws::Credentials;
using aws::Json;
using aws_test::MapEnv;
using aws_test::TempDir;

// One recorded call. The signer's credentials are stored by value, so the record keeps what was in
// use at the time of the call.
struct StsCall {
  std::string operation;
  Json params;
  std::optional<Credentials> signed_with;  // nullopt: unsigned
};

// Answers AssumeRole* with credentials named after the role's last part,
// expiring in an hour, and records who signed each call.
class FakeSts {
 public:
  // Client handed out by factory(). It writes into its owner through a plain pointer, so the
  // FakeSts must outlive it; clients of one FakeSts share the same call list and fail flag. A null
  // signer stands for an unsigned call.
  class C : public aws::Client {
   public:
    C(FakeSts* owner, std::shared_ptr<aws::CredentialsProvider> signer) : owner_(owner), signer_(std::move(signer)) {}
    const std::string& service() const override { return s_; }
    const std::string& region() const override { return r_; }
    Json call(const std::string& op, const Json& params) override {
      // The signer's get() runs before the entry is appended, so a call it makes through the same
      // fake is listed earlier. Recording also comes before the failure check, so refused calls
      // are listed too.
      owner_->calls.push_back({op, params, signer_ ? std::optional<Credentials>(signer_->get()) : std::nullopt});
      if (owner_->fail) throw aws::ServiceError("AccessDenied", "not allowed to assume", op, 403);
      std::string arn = params.value("RoleArn", "");
      // "arn:aws:iam::111:role/hop1" gives "hop1", hence the key "ASIAhop1" that tests use to tell
      // which role was assumed. Without a slash, rfind gives npos, adding 1 wraps to 0 and the
      // whole string is used.
      std::string role = arn.substr(arn.rfind('/') + 1);
      return {{"Credentials",
               {{"AccessKeyId", "ASIA" + role},
                {"SecretAccessKey", "secret-of-" + role},
                {"SessionToken", "token-of-" + role},
                {"Expiration", "2099-01-01T00:00:00Z"}}}};
    }
    void paginate_each(const std::string&, const Json&, const std::function<bool(const Json&)>&) override {}

   private:
    FakeSts* owner_;
    std::shared_ptr<aws::CredentialsProvider> signer_;
    std::string s_ = "sts", r_ = "us-east-1";
  };

  aws::StsClientFactory factory() {
    // The lambda keeps this, so the FakeSts must stay where it is for as long as the factory may
    // be called.
    return [this](std::shared_ptr<aws::CredentialsProvider> signer) { return std::make_shared<C>(this, signer); };
  }
  std::vector<StsCall> calls;
  // While set, calls throw AccessDenied after being recorded.
  bool fail = false;
};

struct Fixture {
  TempDir home;
  MapEnv env;
  FakeSts sts;

  // Pointing HOME at the temporary directory keeps the developer's own AWS files out of the tests.
  Fixture() { env.vars["HOME"] = home.path(); }
  void config(const std::string& text) { home.write(".aws/config", text); }
  void credentials(const std::string& text) { home.write(".aws/credentials", text); }
  // Loads the shared config anew on each call, so a test writes its files and variables first and
  // asks for a new context after changing them. The transport is left as it is; tests that need
  // HTTP set it themselves.
  aws::CredentialChainContext context(const std::string& profile = "default", bool is_explicit = false) {
    aws::CredentialChainContext c;
    c.env = env.lookup();
    c.config = aws::load_shared_config(c.env);
    c.profile = profile;
    c.profile_explicit = is_explicit;
    c.sts = sts.factory();
    return c;
  }
  std::shared_ptr<aws::CredentialsProvider> resolve(const std::string& profile = "default", bool is_explicit = false) {
    return aws::resolve_credential_chain(context(profile, is_explicit));
  }
};

// The input mixes both comment signs, a key in mixed case, a nested block and a CRLF line end.
// Keys come out in lower case, section names keep their "profile " prefix, and an indented line is
// stored under its parent as "s3.addressing_style". The unindented region after it belongs to the
// profile again.
TEST(SharedConfig, ParsesProfilesNestedBlocksAndComments) {
  const auto f = aws::parse_ini(
      "# comment\n[default]\nregion = eu-west-1\n; other\n[profile dev]\nRole_Arn=arn:aws:iam::1:role/r\n"
      "s3 =\n  addressing_style = path\nregion=us-east-2\r\n");
  EXPECT_EQ(f.at("default").at("region"), "eu-west-1");
  EXPECT_EQ(f.at("profile dev").at("role_arn"), "arn:aws:iam::1:role/r");
  EXPECT_EQ(f.at("profile dev").at("s3.addressing_style"), "path");
  EXPECT_EQ(f.at("profile dev").at("region"), "us-east-2");
}

// Each source holds a different access key id, so the id shows which one was used, independently
// of what source() says.
TEST(CredentialChain, OrderOfSources) {
  Fixture fx;
  fx.credentials("[default]\naws_access_key_id = AKIAFILE\naws_secret_access_key = file-secret\n"
                 "[other]\naws_access_key_id = AKIAOTHER\naws_secret_access_key = other-secret\n");
  fx.config("[default]\naws_access_key_id = AKIACONFIG\naws_secret_access_key = config-secret\n"
            "[profile cfgonly]\naws_access_key_id = AKIACFG\naws_secret_access_key = cfg-secret\nregion = eu-west-3\n");
  // No environment keys: the credentials file wins over the config file.
  auto p = fx.resolve();
  EXPECT_EQ(p->source(), "shared-credentials-file");
  EXPECT_EQ(p->get().access_key_id, "AKIAFILE");
  // This profile is missing from the credentials file, so the search goes on to the config file.
  EXPECT_EQ(fx.resolve("cfgonly")->source(), "config-file");
  // The environment wins over files...
  fx.env.vars["AWS_ACCESS_KEY_ID"] = "AKIAENV";
  fx.env.vars["AWS_SECRET_ACCESS_KEY"] = "env-secret";
  fx.env.vars["AWS_SESSION_TOKEN"] = "env-token";
  p = fx.resolve();
  EXPECT_EQ(p->source(), "environment");
  EXPECT_EQ(p->get().session_token, "env-token");
  // ...unless a profile is chosen explicitly, as --profile does.
  p = fx.resolve("other", true);
  EXPECT_EQ(p->source(), "shared-credentials-file");
  EXPECT_EQ(p->get().access_key_id, "AKIAOTHER");
}

// Each row is a setup that cannot yield credentials, with a part of the message the user must see.
// The loop message has to spell out the path, a -> b -> a. The mfa row names itself as
// source_profile, yet the error must be about MFA.
TEST(CredentialChain, BrokenConfigurationGivesClearErrors) {
  struct Row {
    const char* name;
    std::string config;
    std::map<std::string, std::string> env;
    std::string profile;
    std::string message;
  } rows[] = {
      {"partial env", "", {{"AWS_ACCESS_KEY_ID", "AKIA"}}, "default", "missing: AWS_SECRET_ACCESS_KEY"},
      {"partial file", "[default]\naws_access_key_id = AKIA\n", {}, "default", "missing: aws_secret_access_key"},
      {"role without source", "[profile r]\nrole_arn = arn:aws:iam::1:role/x\n", {}, "r",
       "neither source_profile nor credential_source"},
      {"missing source", "[profile r]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = nope\n", {}, "r",
       "source_profile 'nope'"},
      {"loop",
       "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
       "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = a\n",
       {}, "a", "Infinite loop in profile chain: a -> b -> a"},
      {"mfa", "[profile m]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = m\nmfa_serial = arn:mfa\n", {}, "m",
       "MFA"},
      {"sso", "[profile s]\nsso_start_url = https://x.awsapps.com/start\n", {}, "s", "IAM Identity Center"},
      {"nothing", "", {{"AWS_EC2_METADATA_DISABLED", "true"}}, "default", "Unable to locate credentials"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new fixture per row keeps files and variables of one row from reaching the next.
    Fixture fx;
    fx.config(r.config);
    for (const auto& [k, v] : r.env) fx.env.vars[k] = v;
    // Set for all rows, so none of them goes on to ask an instance metadata service when the
    // configured sources give nothing.
    fx.env.vars["AWS_EC2_METADATA_DISABLED"] = "true";
    try {
      fx.resolve(r.profile);
      // Reached only when resolve() returns. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const aws::CredentialsError& e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
    }
  }
}

// Follows hop2 back through hop1 to the static keys of base, then a role whose source is the
// environment, then a refused call. The recorded calls show who signed what.
TEST(CredentialChain, AssumesRolesThroughSourceProfileChains) {
  Fixture fx;
  fx.credentials("[base]\naws_access_key_id = AKIABASE\naws_secret_access_key = base-secret\n");
  fx.config(
      "[profile hop1]\nrole_arn = arn:aws:iam::111:role/hop1\nsource_profile = base\nexternal_id = ext-1\n"
      "[profile hop2]\nrole_arn = arn:aws:iam::222:role/hop2\nsource_profile = hop1\n"
      "role_session_name = nightly\nduration_seconds = 1800\n"
      "[profile envsrc]\nrole_arn = arn:aws:iam::333:role/envsrc\ncredential_source = Environment\n");
  auto p = fx.resolve("hop2");
  EXPECT_EQ(p->source(), "assume-role");
  EXPECT_EQ(p->get().access_key_id, "ASIAhop2");
  // Two calls for two roles, although the provider has been resolved and then asked for its
  // credentials. Stops the test here if the count is off, since the lines below index the list.
  ASSERT_EQ(fx.sts.calls.size(), 2u);
  // hop1 is assumed with base's keys, hop2 with hop1's credentials.
  EXPECT_EQ(fx.sts.calls[0].params["RoleArn"], "arn:aws:iam::111:role/hop1");
  EXPECT_EQ(fx.sts.calls[0].params["ExternalId"], "ext-1");
  EXPECT_EQ(fx.sts.calls[0].signed_with->access_key_id, "AKIABASE");
  EXPECT_EQ(fx.sts.calls[1].params["RoleArn"], "arn:aws:iam::222:role/hop2");
  EXPECT_EQ(fx.sts.calls[1].params["RoleSessionName"], "nightly");
  EXPECT_EQ(fx.sts.calls[1].params["DurationSeconds"], 1800);
  // external_id is set on hop1 alone and must not carry over to the next role in the chain.
  EXPECT_FALSE(fx.sts.calls[1].params.contains("ExternalId"));
  EXPECT_EQ(fx.sts.calls[1].signed_with->access_key_id, "ASIAhop1");
  // Temporary keys are usable only with their session token, so it has to travel with them into
  // the next signature.
  EXPECT_EQ(fx.sts.calls[1].signed_with->session_token, "token-of-hop1");

  fx.env.vars["AWS_ACCESS_KEY_ID"] = "AKIAENV";
  fx.env.vars["AWS_SECRET_ACCESS_KEY"] = "env-secret";
  // Emptied so that index 0 below is the first call of the new chain.
  fx.sts.calls.clear();
  // The profile is passed as explicit because the environment keys just set would otherwise win,
  // and no role would be assumed.
  EXPECT_EQ(fx.resolve("envsrc", true)->get().access_key_id, "ASIAenvsrc");
  EXPECT_EQ(fx.sts.calls.at(0).signed_with->access_key_id, "AKIAENV");

  fx.sts.fail = true;
  try {
    // Resolving is itself expected to throw, without a get(). The service error has to arrive as a
    // CredentialsError that names both the role and the service's error code.
    fx.resolve("hop1", true);
    ADD_FAILURE() << "no error";
  } catch (const aws::CredentialsError& e) {
    EXPECT_NE(std::string(e.what()).find("arn:aws:iam::111:role/hop1"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("AccessDenied"), std::string::npos);
  }
}

TEST(CredentialChain, WebIdentityFromEnvironmentAndProfile) {
  Fixture fx;
  // The token ends in a newline here, and the request checked below must carry it without one.
  const auto token_file = fx.home.write("token", "eyJhbGciOiJSUzI1NiJ9.payload.sig\n");
  fx.env.vars["AWS_ROLE_ARN"] = "arn:aws:iam::444:role/pod";
  fx.env.vars["AWS_WEB_IDENTITY_TOKEN_FILE"] = token_file;
  fx.env.vars["AWS_ROLE_SESSION_NAME"] = "pod-session";
  auto p = fx.resolve();
  EXPECT_EQ(p->source(), "assume-role-with-web-identity");
  EXPECT_EQ(p->get().access_key_id, "ASIApod");
  ASSERT_EQ(fx.sts.calls.size(), 1u);
  EXPECT_EQ(fx.sts.calls[0].operation, "AssumeRoleWithWebIdentity");
  EXPECT_EQ(fx.sts.calls[0].params["WebIdentityToken"], "eyJhbGciOiJSUzI1NiJ9.payload.sig");
  EXPECT_EQ(fx.sts.calls[0].params["RoleSessionName"], "pod-session");
  // The token itself proves the identity, so the client must have been made with a null signer.
  EXPECT_FALSE(fx.sts.calls[0].signed_with) << "AssumeRoleWithWebIdentity is sent unsigned";

  // A second fixture, so the variables set above cannot supply the role in place of the profile.
  Fixture fp;
  const auto tf = fp.home.write("t2", "tok2");
  fp.config("[profile wi]\nrole_arn = arn:aws:iam::555:role/wi\nweb_identity_token_file = " + tf + "\n");
  EXPECT_EQ(fp.resolve("wi")->get().access_key_id, "ASIAwi");
  EXPECT_EQ(fp.sts.calls.at(0).params["WebIdentityToken"], "tok2");
}

TEST(CredentialChain, CredentialProcess) {
  Fixture fx;
  // The script also writes to standard error, so the credentials parse only if that stream is kept
  // apart from the JSON on standard output.
  const auto ok = fx.home.write("ok.sh",
                                "#!/bin/sh\necho \"args:$1|$2\" >&2\n"
                                "printf '{\"Version\": 1, \"AccessKeyId\": \"AKIAPROC\", \"SecretAccessKey\": "
                                "\"proc-secret\", \"SessionToken\": \"proc-token\", "
                                "\"Expiration\": \"2099-01-01T00:00:00Z\"}'\n",
                                true);
  // Prints a secret and then fails. The error has to give the exit status but must not quote the
  // output, or the secret would end up in logs.
  const auto fail = fx.home.write("fail.sh", "#!/bin/sh\necho '{\"SecretAccessKey\": \"leaky\"}'\nexit 3\n", true);
  // An output version other than 1 has to be refused.
  const auto v2 = fx.home.write("v2.sh", "#!/bin/sh\necho '{\"Version\": 2}'\n", true);
  // The command line carries a single-quoted argument with a blank and a double-quoted one with an
  // escaped quote, so resolving this profile also goes through the argument splitting checked at
  // the end.
  fx.config("[profile p]\ncredential_process = " + ok + " 'one arg' \"two\\\"s\"\n" +
            "[profile f]\ncredential_process = " + fail + "\n" + "[profile v]\ncredential_process = " + v2 + "\n");
  auto p = fx.resolve("p");
  EXPECT_EQ(p->source(), "custom-process");
  const auto c = p->get();
  EXPECT_EQ(c.access_key_id, "AKIAPROC");
  EXPECT_EQ(c.session_token, "proc-token");
  ASSERT_TRUE(c.expiration);
  try {
    fx.resolve("f");
    ADD_FAILURE();
  } catch (const aws::CredentialsError& e) {
    EXPECT_NE(std::string(e.what()).find("exit status 3"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("leaky"), std::string::npos);
  }
  EXPECT_THROW(fx.resolve("v"), aws::CredentialsError);
  // Covers the three ways of quoting: blanks inside single quotes, an escaped quote inside double
  // quotes and an escaped blank outside quotes.
  EXPECT_EQ(aws::split_command_line("a 'b c' \"d\\\"e\" f\\ g"),
            (std::vector<std::string>{"a", "b c", "d\"e", "f g"}));
}

// Expirations outside what the clock can hold read as its earliest or latest
// time, never as a wrapped-around one; NaN is no time at all.
TEST(CredentialChain, CredentialProcessExpirationsAtTheClocksLimits) {
  // The expiration is pasted into the JSON as it stands, so a row brings its own quotes for a
  // string and leaves them out for a number.
  const auto output = [](const std::string& expiration) {
    return R"({"Version":1,"AccessKeyId":"AKIA","SecretAccessKey":"s","Expiration":)" + expiration + "}";
  };
  const auto now = std::chrono::system_clock::now();
  struct Row {
    std::string expiration;
    bool in_future;
  };
  // With a clock that counts nanoseconds in 64 bits from 1970, the range is roughly the years 1677
  // to 2262. The end of the year 9999 is about 2.5e11 seconds, or 2.5e20 nanoseconds against a
  // limit of 9.2e18, and unchecked arithmetic could wrap it into the past.
  const Row rows[] = {
      {R"("1013-01-02T03:04:05Z")", false},
      {R"("9999-12-31T23:59:59+14:00")", true},
      {"-1e300", false},
      {"1e300", true},
      {"99999999999999", true},
  };
  for (const auto& r : rows) {
    const auto c = aws::credential_process_output(output(r.expiration), "helper");
    // Has to stop the test when empty, since the next line dereferences it.
    ASSERT_TRUE(c.expiration) << r.expiration;
    EXPECT_EQ(*c.expiration > now, r.in_future) << r.expiration;
  }
  EXPECT_THROW(aws::credential_process_output(output(R"("not a time")"), "helper"), aws::CredentialsError);
  // Valid JSON that is not an object has to be refused in the same way as a bad time.
  EXPECT_THROW(aws::credential_process_output("[1]", "helper"), aws::CredentialsError);
}

TEST(RefreshingCredentials, RefreshesBeforeExpiryAndIsThreadSafe) {
  using namespace std::chrono;
  // The provider's clock reads this variable by reference, so the test moves time by adding to it.
  // Credentials last an hour from the moment of the fetch.
  auto now = system_clock::now();
  // Atomic because the second provider below may run its fetch on any of the worker threads.
  std::atomic<int> fetches{0};
  bool failing = false;
  aws::RefreshingCredentialsProvider p(
      "assume-role",
      [&] {
        // Counted before the failure, so the number in the key id is the number of attempts so
        // far.
        ++fetches;
        if (failing) throw aws::CredentialsError("sts down");
        return Credentials{"AKIA" + std::to_string(fetches.load()), "s", "t", now + hours(1)};
      },
      [&] { return now; });
  EXPECT_EQ(p.get().access_key_id, "AKIA1");
  // An hour is left, so the second call is served without a fetch.
  EXPECT_EQ(p.get().access_key_id, "AKIA1");
  EXPECT_EQ(fetches, 1);
  // Inside the advisory window: refreshed.
  now += minutes(50);
  EXPECT_EQ(p.get().access_key_id, "AKIA2");
  // Advisory window again, the refresh fails: the old credentials serve.
  failing = true;
  // Minute 96, with 14 minutes left: early enough that a failed refresh is tolerated.
  now += minutes(46);
  EXPECT_EQ(p.get().access_key_id, "AKIA2");
  // Within the mandatory window a failed refresh is an error.
  now += minutes(10);
  EXPECT_THROW(p.get(), aws::CredentialsError);

  // Many threads, one fetch.
  failing = false;
  fetches = 0;
  aws::RefreshingCredentialsProvider q(
      "x",
      [&] {
        ++fetches;
        // Holds the first fetch open long enough for the other threads to arrive while it is under
        // way; a provider without locking would then fetch several times.
        std::this_thread::sleep_for(milliseconds(20));
        return Credentials{"AKIA", "s", "t", system_clock::now() + hours(1)};
      },
      {});
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { q.get(); });
  // Joined before the count is read and before q, which the threads use by reference, goes away.
  for (auto& t : ts) t.join();
  EXPECT_EQ(fetches, 1);
}

// Signing takes the credentials shared rather than copied: they must be
// what get() gives, from every kind of provider, and a refresh must not
// change credentials already handed out.
TEST(CredentialProviders, SharedCredentialsAreWhatGetGives) {
  using namespace std::chrono;
  // Compares all four fields, so a provider that drops the token or the expiration in one of its
  // two forms is noticed.
  auto same = [](const Credentials& a, const Credentials& b) {
    return a.access_key_id == b.access_key_id && a.secret_access_key == b.secret_access_key &&
           a.session_token == b.session_token && a.expiration == b.expiration;
  };
  Fixture fx;
  fx.env.vars["AWS_ACCESS_KEY_ID"] = "AKIAENV";
  fx.env.vars["AWS_SECRET_ACCESS_KEY"] = "env-secret";
  fx.env.vars["AWS_SESSION_TOKEN"] = "env-token";
  auto now = system_clock::now();
  int fetches = 0;
  // Kept in a variable of its own besides the list, because the second half of the test moves its
  // clock.
  auto refreshing = std::make_shared<aws::RefreshingCredentialsProvider>(
      "assume-role",
      [&] {
        ++fetches;
        return Credentials{"ASIA" + std::to_string(fetches), "s" + std::to_string(fetches), "t", now + hours(1)};
      },
      [&] { return now; });
  // The chain entry builds its context here, so the environment keys have to be set above.
  const std::vector<std::pair<std::string, std::shared_ptr<aws::CredentialsProvider>>> providers = {
      {"static", std::make_shared<aws::StaticCredentialsProvider>(Credentials{"AKIAX", "x-secret", "", std::nullopt},
                                                                  "explicit")},
      {"chain", std::make_shared<aws::DeferredChainProvider>(fx.context())},
      {"refreshing", refreshing},
  };
  for (const auto& [name, provider] : providers) {
    SCOPED_TRACE(name);
    const auto shared = provider->get_shared();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(same(*shared, provider->get()));
  }
  // Holds on to the first result across the refresh. It must still read ASIA1 afterwards, so a
  // refresh has to put a new object in place rather than write into the one already handed out.
  const auto before = refreshing->get_shared();
  now += minutes(50);  // inside the advisory window: fetched again
  const auto after = refreshing->get_shared();
  EXPECT_EQ(before->access_key_id, "ASIA1");
  EXPECT_EQ(after->access_key_id, "ASIA2");
  EXPECT_TRUE(same(*after, refreshing->get()));
  // One fetch served both calls in the loop and this first result; the second came from moving the
  // clock.
  EXPECT_EQ(fetches, 2);
}

TEST(MetadataCredentials, ContainerEndpointWithAuthorizationTokenFile) {
  // Answers 401 unless the header is exactly "Bearer abc". The token file ends in a newline, so
  // the test also needs that to be stripped.
  aws_test::RawServer server([](const aws_test::ReceivedRequest& r) {
    if (r.target != "/creds" || r.headers.count("authorization") == 0 || r.headers.at("authorization") != "Bearer abc")
      return aws_test::http_reply(401, "{}");
    return aws_test::http_reply(200, R"({"AccessKeyId":"ASIAECS","SecretAccessKey":"ecs-secret",)"
                                     R"("Token":"ecs-token","Expiration":"2099-01-01T00:00:00Z"})");
  });
  Fixture fx;
  fx.env.vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = server.url() + "/creds";
  fx.env.vars["AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"] = fx.home.write("tok", "Bearer abc\n");
  // Keeps the chain from turning to instance metadata if the container endpoint gives nothing.
  fx.env.vars["AWS_EC2_METADATA_DISABLED"] = "true";
  auto ctx = fx.context();
  ctx.transport = std::make_shared<aws::CurlTransport>();
  auto p = aws::resolve_credential_chain(ctx);
  EXPECT_EQ(p->source(), "container-role");
  EXPECT_EQ(p->get().session_token, "ecs-token");

  // Plain http to anything but loopback or the ECS/EKS addresses is refused.
  fx.env.vars["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://metadata.example.com/creds";
  // A new context, so that the changed address is taken in. The transport is the working one from
  // above, and the error has to come from resolving, before any get().
  auto bad = fx.context();
  bad.transport = ctx.transport;
  EXPECT_THROW(aws::resolve_credential_chain(bad), aws::CredentialsError);
}

TEST(MetadataCredentials, InstanceMetadataUsesIMDSv2Tokens) {
  // Plays the three steps of IMDSv2: a PUT with a lifetime header gives a session token, a GET
  // with that token gives the role's name, and another gives the role's credentials. Requests
  // without the token get 401, so a client that skips the first step fails.
  aws_test::RawServer server([](const aws_test::ReceivedRequest& r) {
    if (r.method == "PUT" && r.target == "/latest/api/token") {
      if (r.headers.count("x-aws-ec2-metadata-token-ttl-seconds") == 0) return aws_test::http_reply(400, "");
      return aws_test::http_reply(200, "imds-session-token");
    }
    if (r.headers.count("x-aws-ec2-metadata-token") == 0 || r.headers.at("x-aws-ec2-metadata-token") != "imds-session-token")
      return aws_test::http_reply(401, "");
    // The name comes with a newline, while the next path matches only without it, so the client
    // has to trim it.
    if (r.target == "/latest/meta-data/iam/security-credentials/") return aws_test::http_reply(200, "web-role\n");
    if (r.target == "/latest/meta-data/iam/security-credentials/web-role")
      return aws_test::http_reply(200, R"({"Code":"Success","AccessKeyId":"ASIAIMDS","SecretAccessKey":"imds-secret",)"
                                       R"("Token":"imds-token","Expiration":"2099-01-01T00:00:00Z"})");
    return aws_test::http_reply(404, "");
  });
  Fixture fx;
  fx.env.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = server.url();
  auto ctx = fx.context();
  ctx.transport = std::make_shared<aws::CurlTransport>();
  auto p = aws::resolve_credential_chain(ctx);
  EXPECT_EQ(p->source(), "iam-role");
  EXPECT_EQ(p->get().access_key_id, "ASIAIMDS");
  // Token, role name and credentials make at least three requests, the token first. The size of
  // this copy is also the baseline for the check at the end.
  const auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "PUT");

  // Turned off: the server is not asked.
  fx.env.vars["AWS_EC2_METADATA_DISABLED"] = "true";
  auto off = fx.context();
  off.transport = ctx.transport;
  // Being switched off is reported as null and not as an error, so a chain can go on to its own
  // message.
  EXPECT_EQ(aws::instance_metadata_credentials(off), nullptr);
  EXPECT_EQ(server.requests().size(), reqs.size());
}

// A machine outside EC2 has nothing at the endpoint. The lookup must then give null instead of
// throwing, and any retries have to fit into three seconds, or commands without credentials would
// seem to hang.
TEST(MetadataCredentials, UnreachableInstanceMetadataGivesUpQuickly) {
  Fixture fx;
  fx.env.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:9";  // discard port: refused
  auto ctx = fx.context();
  ctx.transport = std::make_shared<aws::CurlTransport>();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(aws::instance_metadata_credentials(ctx), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// Walks up the order of region sources: the profile's region, then AWS_DEFAULT_REGION, then
// AWS_REGION, then the option given in code. The values differ, so the result shows which one won.
TEST(HttpSessionSetup, ProfileAndRegionResolution) {
  TempDir home;
  home.write(".aws/config", "[default]\nregion = eu-west-1\n[profile dev]\nregion = ap-south-1\n");
  home.write(".aws/credentials", "[dev]\naws_access_key_id = AKIADEV\naws_secret_access_key = dev-secret\n");
  // Takes both arguments by value and fills in HOME and the environment, so a case lists only what
  // it is about and cannot affect the next one.
  auto session = [&](std::map<std::string, std::string> vars, aws::SessionOptions o = {}) {
    vars["HOME"] = home.path();
    o.env = MapEnv{vars}.lookup();
    return aws::HttpSession(o);
  };
  {
    auto s = session({});
    EXPECT_EQ(s.region_name(), "eu-west-1");
    EXPECT_EQ(s.region_source(), "profile");
  }
  {
    // The variable beats dev's own ap-south-1. The profile is "[profile dev]" in the config file
    // but plain "[dev]" in the credentials file, and both have to be found under the name dev.
    auto s = session({{"AWS_PROFILE", "dev"}, {"AWS_DEFAULT_REGION", "us-west-1"}});
    EXPECT_EQ(s.profile_name(), "dev");
    EXPECT_EQ(s.region_name(), "us-west-1");
    EXPECT_EQ(s.region_source(), "AWS_DEFAULT_REGION");
    EXPECT_EQ(s.credential_source(), "shared-credentials-file");
  }
  {
    aws::SessionOptions o;
    o.region = "ca-central-1";
    o.profile = "dev";
    auto s = session({{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "us-west-1"}}, o);
    EXPECT_EQ(s.region_name(), "ca-central-1");
    EXPECT_EQ(s.region_source(), "explicit");
  }
  {
    auto s = session({{"AWS_REGION", "us-east-2"}, {"AWS_DEFAULT_REGION", "us-west-1"}});
    EXPECT_EQ(s.region_name(), "us-east-2");
  }
  // A profile that exists in neither file fails when the session is made, whether its name comes
  // from the environment or, as below, from the options.
  EXPECT_THROW(session({{"AWS_PROFILE", "missing"}}), aws::CredentialsError);
  aws::SessionOptions o;
  o.profile = "missing";
  EXPECT_THROW(session({}, o), aws::CredentialsError);
  {
    // Alternative file locations.
    TempDir other;
    // Profile x exists in this file alone and not under HOME, so finding its region proves that
    // AWS_CONFIG_FILE was followed.
    const auto cfg = other.write("cfg", "[profile x]\nregion = sa-east-1\n");
    auto s = session({{"AWS_CONFIG_FILE", cfg}, {"AWS_PROFILE", "x"}});
    EXPECT_EQ(s.region_name(), "sa-east-1");
  }
}

}  // namespace
