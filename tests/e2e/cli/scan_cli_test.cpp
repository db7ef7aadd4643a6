// The quillmere command end to end: real HTTP against the local fake AWS
// endpoint serving the demo account.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_aws_server.hpp"

using quillmere::testing::FakeAwsServer;
namespace fs = std::filesystem;

namespace {

struct ProcessRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the binary with a clean AWS environment plus `env`.
ProcessRun run_quillmere(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                  const fs::path& dir) {
  const fs::path out = dir / "stdout", err = dir / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    for (const char* v : {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                          "AWS_ENDPOINT_URL", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
      unsetenv(v);
    }
    setenv("AWS_CONFIG_FILE", "/dev/null", 1);
    setenv("AWS_SHARED_CREDENTIALS_FILE", "/dev/null", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    setenv("NO_COLOR", "1", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    const std::string bin = std::string(QM_BINARY_DIR) + "/quillmere";
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return ProcessRun{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

class ScanCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-cli-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "scenario");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The demo account, plus extra fragments written into the scenario folder.
  std::unique_ptr<FakeAwsServer> start(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    for (const auto& entry : fs::directory_iterator(fs::path(QM_SOURCE_DIR) / "demo" / "scenario")) {
      fs::copy_file(entry.path(), dir_ / "scenario" / entry.path().filename());
    }
    for (const auto& [name, text] : extra) std::ofstream(dir_ / "scenario" / name) << text;
    const std::string cmd = std::string(QM_PYTHON) + " " + QM_SOURCE_DIR + "/demo/build_scenario.py " +
                            (dir_ / "scenario").string() + " " + (dir_ / "merged.json").string();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not build the demo scenario");
    return std::make_unique<FakeAwsServer>((dir_ / "merged.json").string());
  }

  ProcessRun scan(FakeAwsServer& server, std::vector<std::string> args) {
    auto env = server.client_environment("AKIAQUILLMEREDEMO01", "demo-secret-key-not-a-real-one");
    args.insert(args.begin(), "scan");
    return run_quillmere(args, env, dir_);
  }

  fs::path dir_;
};

}  // namespace

TEST_F(ScanCli, ScansTheDemoAccountOverHttp) {
  auto server = start();
  const ProcessRun r = scan(*server, {"--scan-profile", "audit", "--tenant-id", "acme", "--output", (dir_ / "scan.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto scan = nlohmann::json::parse(slurp(dir_ / "scan.json"));
  EXPECT_EQ(scan["tenant_id"], "acme");
  EXPECT_EQ(scan["regions"], nlohmann::json({"eu-west-1", "us-east-1"}));
  EXPECT_TRUE(scan["failed_rules"].empty());
  std::set<std::string> ids;
  for (const auto& f : scan["findings"]) {
    ids.insert(f["resource_id"].get<std::string>());
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_FALSE(f["priority_label"].is_null());
  }
  EXPECT_TRUE(ids.count("i-0d3f1a2b4c5e60001"));   // stopped 62 days
  EXPECT_TRUE(ids.count("i-07a8b9c0d1e2f0004"));   // stopped 21 days, owned
  EXPECT_FALSE(ids.count("i-0d3f1a2b4c5e60002"));  // stopped 3 days
  EXPECT_FALSE(ids.count("i-0d3f1a2b4c5e60003"));  // parked
  EXPECT_FALSE(ids.count("i-07a8b9c0d1e2f0006"));  // exempt until 2099
  // Every idle rule finds its demo resources, and leaves the busy, exempt and parked ones alone.
  std::set<std::string> rules;
  for (const auto& f : scan["findings"]) rules.insert(f["rule_id"].get<std::string>());
  for (const char* rule : {"AWS-EC2-001", "AWS-ELB-001", "AWS-NGW-001", "AWS-S3-005", "AWS-LAMBDA-001", "AWS-DDB-001",
                           "AWS-CWL-001"}) {
    EXPECT_TRUE(rules.count(rule)) << rule;
  }
  for (const char* id : {"acme-clickstream-archive-euw1", "orders-archive-2023", "nat-0d1e2a3b4c5f60701",
                         "/ops/cron#nightly-reconcile"}) {
    EXPECT_TRUE(ids.count(id)) << id;
  }
  for (const char* id : {"/ecs/checkout-api", "/eks/eu-platform/cluster", "orders-dr-standby"}) {
    EXPECT_FALSE(ids.count(id)) << id;
  }
  for (const auto& f : scan["findings"]) {
    ASSERT_TRUE(f["remediation"].is_object()) << f["rule_id"];
    EXPECT_TRUE(f["remediation"]["explanation"].is_string());
    const auto script = f["remediation"]["cli_script"];
    if (script.is_string()) {
      EXPECT_NE(script.get<std::string>().find("PROPOSED REMEDIATION"), std::string::npos);
    }
  }
  EXPECT_NE(r.err.find("Scan complete:"), std::string::npos);
  for (const auto& call : server->calls()) {
    EXPECT_NE(call.value("outcome", ""), "refused") << call.dump();
    EXPECT_NE(call.value("outcome", ""), "auth_failed") << call.dump();
  }
}

TEST_F(ScanCli, DeniedRuleMakesAPartialScan) {
  auto server = start({{"zz-deny.json", R"({"accounts": {"111122223333": {"services": {"elbv2": {"us-east-1": {
      "DescribeLoadBalancers": {"error": {"code": "AccessDenied", "message": "User is not authorized", "status": 403}}
  }}}}}})"}});
  const ProcessRun r = scan(*server, {"--rules", "AWS-ELB-001,AWS-EC2-001", "--regions", "us-east-1", "--format", "ndjson"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("Partial scan"), std::string::npos) << r.err;
  std::istringstream lines(r.out);
  std::string line, last;
  while (std::getline(lines, line)) last = line;
  const auto summary = nlohmann::json::parse(last);
  EXPECT_EQ(summary["is_partial"], true);
  ASSERT_EQ(summary["failed_rules"].size(), 1u);
  EXPECT_EQ(summary["failed_rules"][0]["rule_id"], "AWS-ELB-001");
  const std::string error = summary["failed_rules"][0]["error"];
  EXPECT_NE(error.find("AccessDenied"), std::string::npos);
  EXPECT_NE(error.find("elasticloadbalancing:DescribeLoadBalancers"), std::string::npos) << error;
}

TEST_F(ScanCli, DryRunPlansWithoutCallingAws) {
  // No endpoint and no credentials: a dry run must not need either.
  const ProcessRun r = run_quillmere({"scan", "--dry-run", "--estimate-cost", "--scan-profile", "quick", "--regions",
                               "us-east-1,eu-west-1"},
                              {}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto plan = nlohmann::json::parse(r.out);
  EXPECT_EQ(plan["plan_only"], true);
  EXPECT_EQ(plan["profile"], "quick");
  EXPECT_EQ(plan["regions"], nlohmann::json({"us-east-1", "eu-west-1"}));
  EXPECT_GE(plan["rule_count"].get<int>(), 1);
}

TEST_F(ScanCli, BadOptionsGetUsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"scan", "--threshold", "AWS-EC2-001:idle_days"},
           {"scan", "--rules", "AWS-NOPE-999"},
           {"scan", "--regions", "us-east-1;rm"},
           {"scan", "--format", "xml"},
           {"scan", "--discount-factor", "1.5"},
       }) {
    const ProcessRun r = run_quillmere(args, {}, dir_);
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
  }
}
