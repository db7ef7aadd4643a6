// The quillmere command end to end: real HTTP against the local fake AWS
// endpoint serving the demo account.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "support/fake_aws_server.hpp"

using quillmere::testing::FakeAwsServer;
namespace fs = std::filesystem;

namespace {

// Runs the built quillmere binary as a child process and checks its exit status, its two output
// streams, the files it leaves and the AWS calls the fake endpoint recorded. A test normally calls
// start() to build a scenario and serve it, then scan(), which adds the endpoint's environment and
// hands over to run_quillmere(). Tests of dry runs and usage errors call run_quillmere() directly,
// with no server. The expected statuses are 0 for success, 1 for a failure, 2 for a usage error
// and 3 for a partial scan. Files live in a scratch folder made for each test.
struct ProcessRun {
  // Stays negative for a child that did not exit by itself. An exit status is never negative, so a
  // crash cannot match an expected status.
  int status = -1;
  std::string out, err;
};

// A file that does not exist reads as an empty string, so callers see a failed content check
// rather than an exception. Binary mode keeps PDF bytes unchanged.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the binary with a clean AWS environment plus `env`; a file_size_limit
// (bytes) makes every write past it fail as a full disk would.
ProcessRun run_quillmere(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                  const fs::path& dir, rlim_t file_size_limit = 0) {
  // The streams go to files, not pipes: the parent reads nothing until the child has ended, and a
  // full pipe would block both. A later run in the same folder overwrites them, after the earlier
  // result was copied into its ProcessRun.
  const fs::path out = dir / "stdout", err = dir / "stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    // The developer's own credentials, region or endpoint must not leak into the child. Removing
    // them comes before `env` is applied, so a test can still set one of them, such as AWS_REGION.
    for (const char* v : {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                          "AWS_ENDPOINT_URL", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
      unsetenv(v);
    }
    // Empty config files and no instance metadata leave the SDK no other place to find credentials
    // or a region.
    setenv("AWS_CONFIG_FILE", "/dev/null", 1);
    setenv("AWS_SHARED_CREDENTIALS_FILE", "/dev/null", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    setenv("NO_COLOR", "1", 1);
    // Applied last and with overwrite, so these values win over the defaults above, and a later
    // pair wins over an earlier one with the same name.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    // The limit and the ignored signal both survive execv, so they hold for the quillmere binary.
    // The limit counts for each file separately, including the captured stdout and stderr.
    if (file_size_limit > 0) {
      signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of killing the process
      const rlimit limit{file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    const std::string bin = std::string(QM_BINARY_DIR) + "/quillmere";
    // The pointers borrow from `bin` and `args`, which stay alive until execv replaces the
    // process. execv takes non-const pointers but does not change the strings.
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output inherited from
    // the test process, which would otherwise run or print twice. No test expects 127.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // The files are read after waitpid has returned, when the child has written all it is going to
  // write.
  return ProcessRun{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

// A local port with nothing listening: connections are refused at once.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the kernel to pick a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  // Reads back the port the kernel chose. The socket was never put into listening state, and it is
  // closed before the number is returned.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". The needle must not be empty.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// Used on NDJSON output, whose last line is the summary. getline drops the final newline, so it
// does not yield an empty last line; empty text makes parse throw, which fails the test.
nlohmann::json last_line(const std::string& text) {
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line)) last = line;
  return nlohmann::json::parse(last);
}

// Gives each test a scratch folder holding the scenario, the captured streams and the output
// files. The server is a local of the test body, so it is gone before TearDown removes the folder.
class ScanCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's files.
    dir_ = fs::temp_directory_path() / ("qm-cli-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed earlier run with the same process id may have left a folder behind, and its files
    // would mix with this test's.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "scenario");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The demo account, plus extra fragments written into the scenario folder.
  std::unique_ptr<FakeAwsServer> start(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    for (const auto& entry : fs::directory_iterator(fs::path(QM_SOURCE_DIR) / "demo" / "scenario")) {
      // Working on copies keeps extra fragments out of the source tree. copy_file throws when the
      // target exists, so start() can run once in a test.
      fs::copy_file(entry.path(), dir_ / "scenario" / entry.path().filename());
    }
    // The temporary stream is closed at the end of the statement, so the fragment is complete on
    // disk before the build script reads it.
    for (const auto& [name, text] : extra) std::ofstream(dir_ / "scenario" / name) << text;
    const std::string cmd = std::string(QM_PYTHON) + " " + QM_SOURCE_DIR + "/demo/build_scenario.py " +
                            (dir_ / "scenario").string() + " " + (dir_ / "merged.json").string();
    // Without the merged scenario there is nothing to serve; the exception fails the test at once.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("could not build the demo scenario");
    return std::make_unique<FakeAwsServer>((dir_ / "merged.json").string());
  }

  ProcessRun scan(FakeAwsServer& server, std::vector<std::string> args,
                  const std::vector<std::pair<std::string, std::string>>& extra_env = {}, rlim_t file_size_limit = 0) {
    auto env = server.client_environment("AKIAQUILLMEREDEMO01", "demo-secret-key-not-a-real-one");
    // Appended after the server's own variables, so a test can override one of them or add to
    // them.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // `args` is a copy, so callers can reuse their list for a second scan.
    args.insert(args.begin(), "scan");
    return run_quillmere(args, env, dir_, file_size_limit);
  }

  fs::path dir_;
};

}  // namespace

TEST_F(ScanCli, ScansTheDemoAccountOverHttp) {
  auto server = start();
  // No --regions here: the two regions expected below are those the demo account has enabled.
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
  // The two stopped instances found here and the one left alone below differ in how long they have
  // been stopped: 62 and 21 days are reported, 3 days are not.
  EXPECT_TRUE(ids.count("i-0d3f1a2b4c5e60001"));   // stopped 62 days
  EXPECT_TRUE(ids.count("i-07a8b9c0d1e2f0004"));   // stopped 21 days, owned
  EXPECT_FALSE(ids.count("i-0d3f1a2b4c5e60002"));  // stopped 3 days
  EXPECT_FALSE(ids.count("i-0d3f1a2b4c5e60003"));  // parked
  EXPECT_FALSE(ids.count("i-07a8b9c0d1e2f0006"));  // exempt until 2099
  // Every idle rule finds its demo resources, and leaves the busy, exempt and parked ones alone.
  std::set<std::string> rules;
  for (const auto& f : scan["findings"]) rules.insert(f["rule_id"].get<std::string>());
  // One finding from each rule is enough; the ids below name particular resources.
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
  // The audit profile also imports AWS's own recommendations; those that no
  // rule made carry AWS's advice in their evidence, not a proposal of ours.
  std::set<std::string> native_sources;
  for (const auto& f : scan["findings"]) {
    // A finding without a source in its evidence gets an empty string, so it falls through to the
    // checks for rule findings.
    const std::string source = f["evidence"].value("source", "");
    if (source == "compute-optimizer" || source == "cost-optimization-hub") {
      native_sources.insert(source);
      continue;
    }
    ASSERT_TRUE(f["remediation"].is_object()) << f["rule_id"];
    EXPECT_TRUE(f["remediation"]["explanation"].is_string());
    const auto script = f["remediation"]["cli_script"];
    // The script may be null, where a finding has an explanation but no commands. When there is
    // one, it must carry the heading that marks it as a proposal.
    if (script.is_string()) {
      EXPECT_NE(script.get<std::string>().find("PROPOSED REMEDIATION"), std::string::npos);
    }
  }
  // Without this the loop above would also pass if no recommendation had been imported.
  EXPECT_FALSE(native_sources.empty());
  EXPECT_NE(r.err.find("Scan complete:"), std::string::npos);
  for (const auto& call : server->calls()) {
    EXPECT_NE(call.value("outcome", ""), "refused") << call.dump();
    EXPECT_NE(call.value("outcome", ""), "auth_failed") << call.dump();
  }
}

TEST_F(ScanCli, DeniedRuleMakesAPartialScan) {
  // This fragment turns one operation in one region into a 403 and leaves the rest of the demo
  // account as it was.
  auto server = start({{"zz-deny.json", R"({"accounts": {"111122223333": {"services": {"elbv2": {"us-east-1": {
      "DescribeLoadBalancers": {"error": {"code": "AccessDenied", "message": "User is not authorized", "status": 403}}
  }}}}}})"}});
  // The second rule still succeeds, which makes the scan partial. If both rules failed it would be
  // a failed scan, with status 1.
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
  // The message must name the IAM action to allow. Its prefix is elasticloadbalancing, not elbv2
  // as in the service name the fragment uses.
  EXPECT_NE(error.find("elasticloadbalancing:DescribeLoadBalancers"), std::string::npos) << error;
}

TEST_F(ScanCli, DryRunPlansWithoutCallingAws) {
  // No endpoint and no credentials: a dry run must not need either.
  const ProcessRun r = run_quillmere({"scan", "--dry-run", "--estimate-cost", "--scan-profile", "quick", "--regions",
                               "us-east-1,eu-west-1"},
                              {}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  // Parsing the whole of stdout also proves that no note or warning was mixed into the plan; those
  // go to stderr.
  const auto plan = nlohmann::json::parse(r.out);
  EXPECT_EQ(plan["plan_only"], true);
  EXPECT_EQ(plan["profile"], "quick");
  // The plan keeps the order given on the command line, here us-east-1 first.
  EXPECT_EQ(plan["regions"], nlohmann::json({"us-east-1", "eu-west-1"}));
  EXPECT_GE(plan["rule_count"].get<int>(), 1);
  // No commitment rule in the quick profile: no word of Cost Explorer's bill.
  EXPECT_EQ(r.err.find("Cost Explorer API calls cost"), std::string::npos) << r.err;

  // The audit profile runs them: the caveat comes first, on standard error.
  const ProcessRun audit = run_quillmere({"scan", "--dry-run", "--scan-profile", "audit", "--regions", "us-east-1"}, {},
                                         dir_);
  ASSERT_EQ(audit.status, 0) << audit.err;
  EXPECT_NE(audit.err.find("Cost Explorer API calls cost $0.01 per request. Quillmere commitment mismatch rules "
                           "(AWS-SP-001, AWS-RI-001, AWS-SP-002) make 3-5 CE calls per scan."),
            std::string::npos)
      << audit.err;
  // The caveat would break the JSON for a program reading stdout.
  EXPECT_EQ(audit.out.find("Cost Explorer"), std::string::npos);
}

TEST_F(ScanCli, BadOptionsGetUsageErrors) {
  // A long region value once overflowed the stack of the region check (found by fuzzing).
  std::ifstream found(QM_SOURCE_DIR "/tests/fixtures/fuzz/options_long_region.txt");
  // If the fixture could not be read, the value would be empty and still give a usage error, so
  // the test would pass without trying the long input.
  ASSERT_TRUE(found);
  std::stringstream fuzz_input;
  fuzz_input << found.rdbuf();
  std::string long_region = "us";
  // 2 + 20000 * 5 makes 100002 characters: long enough to strain a recursive check, yet below the
  // 128 KiB that Linux allows for one argument.
  for (int i = 0; i < 20000; ++i) long_region += "-east";
  // The region values are near misses of the real shape: a digit run too long, a part missing or
  // empty, capitals, or a shell character after a valid name.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"scan", "--threshold", "AWS-EC2-001:idle_days"},
           {"scan", "--rules", "AWS-NOPE-999"},
           {"scan", "--regions", "us-east-1;rm"},
           {"scan", "--regions", "us-east-123"},
           {"scan", "--regions", "use-east-1"},
           {"scan", "--regions", "us--1"},
           {"scan", "--regions", "us-1"},
           {"scan", "--regions", "US-EAST-1"},
           {"scan", "--regions", fuzz_input.str()},
           {"scan", "--regions", long_region},
           {"scan", "--format", "xml"},
           {"scan", "--discount-factor", "1.5"},
       }) {
    const ProcessRun r = run_quillmere(args, {}, dir_);
    // A crash comes back as -1 from run_quillmere, so it cannot be taken for a usage error.
    EXPECT_EQ(r.status, 2) << args.back() << ": " << r.err;
  }
}

// Status 2 alone would not help the user: the message must quote what was typed and, for a near
// miss, suggest the right word.
TEST_F(ScanCli, UsageErrorsNameWhatWasNotUnderstood) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // The value " , " holds a separator and blanks but no region, so it must be treated like an
  // empty one. The numeric cases separate text that is no whole number from a number out of range.
  const std::vector<Case> cases = {
      {{"scna"}, "unknown command 'scna'; did you mean 'scan'?"},
      {{"--bogus"}, "unknown option '--bogus'. Commands: scan, archive, dashboard, iam-policy, doctor."},
      {{"--verbsoe", "scan"}, "did you mean '--verbose'?"},
      {{}, "a command is required. Commands: scan, archive, dashboard, iam-policy, doctor."},
      {{"scan", "--regoins", "us-east-1"}, "unknown option '--regoins' for `quillmere scan`; did you mean '--regions'?"},
      {{"scan", "--regions", ""}, "--regions was given no value"},
      {{"scan", "--regions", " , "}, "--regions was given no value"},
      {{"scan", "--rules", ""}, "--rules was given no value"},
      {{"scan", "--lookback-days", "abc"}, "'abc' is not a whole number"},
      {{"scan", "--lookback-days", "0"}, "'0' is not between 1 and 3650"},
      {{"scan", "--org-workers", "2.5"}, "'2.5' is not a whole number"},
  };
  for (const auto& c : cases) {
    const ProcessRun r = run_quillmere(c.args, {}, dir_);
    // front() on an empty vector is undefined, and one of the cases has no arguments at all.
    const std::string label = c.args.empty() ? "(no arguments)" : c.args.front() + " ...";
    EXPECT_EQ(r.status, 2) << label << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << label << ": " << r.err;
    EXPECT_EQ(r.err.find("A subcommand is required"), std::string::npos) << label;
  }
}

TEST_F(ScanCli, GlobalFlagsAndHelpWork) {
  struct Case {
    std::vector<std::string> args;
    std::string out_has;
    std::string out_lacks;
  };
  // -v is tried on both sides of the subcommand. The two help cases check that doctor and scan
  // each list their own exit statuses: each text must lack a phrase from the other.
  const std::vector<Case> cases = {
      {{"scan", "-v", "--dry-run", "--regions", "us-east-1"}, "\"plan_only\": true", ""},
      {{"scan", "--dry-run", "--debug", "--regions", "us-east-1"}, "\"plan_only\": true", ""},
      {{"-v", "scan", "--dry-run", "--regions", "us-east-1"}, "\"plan_only\": true", ""},
      {{"doctor", "--help"}, "Exit status: 0 every check passed", "partial scan"},
      {{"scan", "--help"}, "3 partial scan", "every check passed"},
      {{"--help"}, "doctor", ""},
  };
  for (const auto& c : cases) {
    const ProcessRun r = run_quillmere(c.args, {}, dir_);
    // The remainder keeps the index in range: for the single argument --help it is 1 % 1 = 0, so
    // that word is printed twice.
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1 % c.args.size()] << ": " << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    // An empty string is found at position 0 of any text, so the check has to be skipped when
    // there is nothing to look for.
    if (!c.out_lacks.empty()) {
      EXPECT_EQ(r.out.find(c.out_lacks), std::string::npos) << r.out;
    }
  }
}

TEST_F(ScanCli, DryRunSaysWhichRegionsItCovers) {
  // A dry run does not ask AWS which regions are enabled, so without --regions it falls back on
  // the configured one.
  const ProcessRun r = run_quillmere({"scan", "--dry-run", "--scan-profile", "quick"}, {{"AWS_REGION", "eu-west-1"}}, dir_);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto plan = nlohmann::json::parse(r.out);
  EXPECT_EQ(plan["regions"], nlohmann::json({"eu-west-1"}));
  // The plan has to admit that it covers less than a real scan might, both in the JSON and on
  // stderr.
  const std::string note = plan.value("regions_note", "");
  EXPECT_NE(note.find("eu-west-1 only"), std::string::npos) << note;
  EXPECT_NE(note.find("--regions"), std::string::npos) << note;
  EXPECT_NE(r.err.find("planned for eu-west-1 only"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("pass --regions"), std::string::npos) << r.err;

  const ProcessRun given =
      run_quillmere({"scan", "--dry-run", "--regions", "us-east-1,eu-west-1,us-gov-west-1"}, {}, dir_);
  ASSERT_EQ(given.status, 0) << given.err;
  // With regions given there is nothing to explain in the plan, though stderr still lists them in
  // the order given. The GovCloud name shows that a region with four parts is accepted.
  EXPECT_FALSE(nlohmann::json::parse(given.out).contains("regions_note"));
  EXPECT_NE(given.err.find("planned for us-east-1, eu-west-1, us-gov-west-1."), std::string::npos) << given.err;
}

TEST_F(ScanCli, AnUnusableOutputFailsBeforeAnyAwsCall) {
  auto server = start();
  const fs::path locked = dir_ / "locked";
  fs::create_directories(locked);
  // The owner may read and enter the folder but not create files in it.
  chmod(locked.c_str(), 0500);
  struct Case {
    std::string path;
    std::string reason;
    bool skip_as_root;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/dir/x.json", "No such file or directory", false},
      {dir_.string(), "Is a directory", false},
      {(locked / "x.json").string(), "Permission denied", true},  // root writes anywhere
  };
  for (const auto& c : cases) {
    // Permission bits do not stop root, so under root this case would write its file and the
    // expected error would never come.
    if (c.skip_as_root && geteuid() == 0) continue;
    const ProcessRun r = scan(*server, {"--output", c.path});
    EXPECT_EQ(r.status, 1) << c.path << ": " << r.err;
    // The reason is the system's own error text, and the path appears as it was typed.
    EXPECT_NE(r.err.find("cannot write " + c.path + ": " + c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Scanning"), std::string::npos) << r.err;
  }
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(server->calls().empty()) << server->calls().front().dump();
  // Gives back write permission before TearDown removes the tree.
  chmod(locked.c_str(), 0700);
}

TEST_F(ScanCli, AWriteFailingHalfwayLeavesTheOldFileWhole) {
  auto server = start();
  const fs::path out = dir_ / "scan.json";
  // Stands for the result of an earlier scan, which a failed write must not damage.
  std::ofstream(out) << "the previous scan\n";
  // Far below the size of the demo's scan file: the write fails part of the way through.
  const ProcessRun r = scan(*server, {"--output", out.string()}, {}, 8192);
  EXPECT_EQ(r.status, 1) << r.err;
  // This is the system's text for EFBIG, the error a write gets at the size limit.
  EXPECT_NE(r.err.find("cannot write " + out.string() + ": File too large"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Scan complete"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(out), "the previous scan\n");
  // The new content is expected to go to a hidden file beside the target first; a failed write
  // must not leave that one behind.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".scan.json")) << entry.path();
  }
}

TEST_F(ScanCli, OneScanWritesEveryFormatAskedFor) {
  auto server = start();
  const std::vector<std::string> rules = {"--rules", "AWS-EC2-001,AWS-EBS-001", "--regions", "us-east-1"};
  std::vector<std::string> one = rules;
  one.insert(one.end(), {"--output", (dir_ / "one.json").string()});
  ASSERT_EQ(scan(*server, one).status, 0);
  // The count of one ordinary scan is the yardstick for the second run, which uses the same rules
  // and region.
  const size_t calls_of_one_scan = server->calls().size();

  const fs::path out = dir_ / "out";  // made by the command
  std::vector<std::string> all = rules;
  // Eight names but seven files: formats may be repeated, given as lists and written in capitals,
  // so JSON is the same format as json.
  all.insert(all.end(), {"--format", "json,html,pdf,briefing,summary", "--format", "csv,ndjson,JSON", "--output-dir",
                         out.string()});
  const ProcessRun r = scan(*server, all);
  ASSERT_EQ(r.status, 0) << r.err;
  // The server's list keeps growing across runs. A second scan adds as many calls again; one scan
  // for each format would give eight times the first count.
  EXPECT_EQ(server->calls().size(), 2 * calls_of_one_scan) << "seven files from one scan";
  const auto scan_file = nlohmann::json::parse(slurp(out / "scan.json"));
  ASSERT_FALSE(scan_file["findings"].empty());
  const std::string first_id = scan_file["findings"][0]["resource_id"];
  struct Expect {
    const char* file;
    const char* starts_with;
  } files[] = {{"scan.json", "{"},          {"report.html", "<!DOCTYPE html>"},
               {"board.pdf", "%PDF-"},      {"briefing.html", "<!DOCTYPE html>"},
               {"scan.csv", "finding_id,"}, {"scan.ndjson", "{"},
               {"summary.pdf", "%PDF-"}};
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(out)) names.insert(entry.path().filename().string());
  // Comparing the number of names catches stray files, which the loop over the expected ones would
  // not notice.
  EXPECT_EQ(names.size(), std::size(files)) << "only the seven files, no temporary ones left";
  for (const auto& f : files) {
    const std::string body = slurp(out / f.file);
    EXPECT_TRUE(body.starts_with(f.starts_with)) << f.file << ": " << body.substr(0, 40);
    // Text inside a PDF need not appear as plain bytes, so a PDF is checked by its signature
    // alone.
    if (!std::string(f.file).ends_with(".pdf")) {
      EXPECT_NE(body.find(first_id), std::string::npos) << f.file;
    }
  }
  // The files are listed in the order the formats were asked for: json, then html.
  EXPECT_NE(r.err.find("written to " + (out / "scan.json").string() + ", " + (out / "report.html").string()),
            std::string::npos)
      << r.err;
}

// These are conflicts between options that are each valid alone. They must be found while the
// command line is checked, before the endpoint sees a request.
TEST_F(ScanCli, SeveralFormatsNeedAnOutputDirectory) {
  auto server = start();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--format", "json,pdf", "--output", (dir_ / "x.json").string()},
       "--output writes one format, but 2 were asked for (json,pdf); use --output-dir DIR"},
      {{"--format", "json,briefing"}, "several formats (json,briefing) cannot share standard output; use --output-dir"},
      {{"--output", "a.json", "--output-dir", "out"}, "--output and --output-dir do not go together"},
      {{"--dry-run", "--output-dir", "out"}, "--dry-run writes one plan: use --output FILE"},
      {{"--format", "json,xml", "--output-dir", "out"}, "--format"},
  };
  for (const auto& c : cases) {
    const ProcessRun r = scan(*server, c.args);
    EXPECT_EQ(r.status, 2) << c.args.back() << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // Checked once after the loop: the list covers the runs of all the cases.
  EXPECT_TRUE(server->calls().empty()) << server->calls().front().dump();
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(ScanCli, EachOutputFileIsWrittenWholeOrLeftAsItWas) {
  auto server = start();
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  std::ofstream(out / "scan.json") << "the previous scan\n";
  // The CSV of one finding fits under the limit; its JSON does not.
  const ProcessRun r =
      scan(*server,
           {"--rules", "AWS-EC2-001", "--regions", "us-east-1", "--format", "csv,json", "--output-dir", out.string()},
           {}, 2048);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot write " + (out / "scan.json").string() + ": File too large"), std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(out / "scan.json"), "the previous scan\n");
  // Each file is replaced as a whole, but the set is not: the CSV written before the failure
  // stays, although the command exits with 1.
  EXPECT_TRUE(slurp(out / "scan.csv").starts_with("finding_id,"));
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  // An output directory that cannot be made fails before AWS is called.
  std::ofstream(dir_ / "a-file") << "x";
  const size_t calls_before = server->calls().size();
  const ProcessRun blocked = scan(*server, {"--format", "json,pdf", "--output-dir", (dir_ / "a-file").string()});
  EXPECT_EQ(blocked.status, 1) << blocked.err;
  EXPECT_NE(blocked.err.find("cannot write " + (dir_ / "a-file").string()), std::string::npos) << blocked.err;
  // Compared with the earlier count, not with zero, because the first scan of this test did reach
  // the endpoint.
  EXPECT_EQ(server->calls().size(), calls_before);
}

TEST_F(ScanCli, EveryRuleRunFailingIsAFailedScan) {
  auto server = start();
  const fs::path out = dir_ / "scan.json";
  // STS answers; EC2, which both rules read first, is unreachable.
  const ProcessRun r =
      scan(*server, {"--rules", "AWS-EC2-001,AWS-NGW-001", "--regions", "us-east-1", "--output", out.string()},
           {{"AWS_ENDPOINT_URL_EC2", "http://127.0.0.1:" + std::to_string(closed_port())}, {"AWS_MAX_ATTEMPTS", "1"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("complete"), std::string::npos) << r.err;
  // Two rules in one region make two rule runs. With both failed there is no result worth keeping,
  // so this is status 1, not the partial scan's 3.
  EXPECT_NE(r.err.find("Scan failed: every rule run failed (2 of 2); nothing was written."), std::string::npos)
      << r.err;
  // Each failure is to be told once, not repeated in the summary.
  EXPECT_EQ(count_of(r.err, "AWS-EC2-001 failed"), 1u) << r.err;
  EXPECT_EQ(count_of(r.err, "AWS-NGW-001 failed"), 1u) << r.err;
  EXPECT_FALSE(fs::exists(out));
  const auto calls = server->calls();
  // Guards the loop: with an empty list it would pass and prove nothing.
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) EXPECT_EQ(call["service"], "sts") << call.dump();
}

TEST_F(ScanCli, RegionsNotEnabledAreSkippedWithAWarning) {
  auto server = start();
  const fs::path out = dir_ / "scan.json";
  const ProcessRun some =
      scan(*server, {"--rules", "AWS-EC2-001", "--regions", "ap-south-1,us-east-1", "--output", out.string()});
  // Skipping a region that is not enabled does not make the scan partial; the warning and the list
  // of regions in the output record it.
  EXPECT_EQ(some.status, 0) << some.err;
  EXPECT_NE(some.err.find("skipping 1 region(s) not enabled in this account: ap-south-1"), std::string::npos)
      << some.err;
  EXPECT_EQ(nlohmann::json::parse(slurp(out))["regions"], nlohmann::json({"us-east-1"}));

  const ProcessRun none = scan(*server, {"--rules", "AWS-EC2-001", "--regions", "ap-south-1,me-south-1"});
  // With no region left the command line itself is at fault, so this is a usage error. The message
  // lists the enabled regions for the user to choose from.
  EXPECT_EQ(none.status, 2) << none.err;
  EXPECT_NE(none.err.find("none of the regions given is enabled in this account: ap-south-1, me-south-1 (enabled: "
                          "eu-west-1, us-east-1)"),
            std::string::npos)
      << none.err;
  // Covers both scans: the regions dropped must not receive a single request.
  for (const auto& call : server->calls()) {
    EXPECT_NE(call["region"], "ap-south-1") << call.dump();
    EXPECT_NE(call["region"], "me-south-1") << call.dump();
  }
}

TEST_F(ScanCli, ACurTableThatCannotBeQueriedStopsTheScanFirst) {
  // Athena accepts a query first and reports its outcome later, so the failure is placed in the
  // status of the execution, not in an error reply.
  auto server = start({{"zz-cur.json", R"({"accounts": {"111122223333": {"services": {"athena": {"*": {
      "GetQueryExecution": {"QueryExecution": {"Status": {"State": "FAILED",
          "StateChangeReason": "TABLE_NOT_FOUND: line 1:15: Table awsdatacatalog.cur.no_such_table does not exist"}}}
  }}}}}})"}});
  const ProcessRun r = scan(*server, {"--rules", "AWS-EC2-001", "--regions", "us-east-1", "--cur-database", "cur",
                                      "--cur-table", "no_such_table", "--cur-output-location", "s3://results/q/"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("TABLE_NOT_FOUND"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: the Cost and Usage Report table cur.no_such_table cannot be queried"), std::string::npos)
      << r.err;
  // The rule asked for starts with EC2, so no EC2 call means that the scan stopped before any rule
  // ran.
  for (const auto& call : server->calls()) EXPECT_NE(call["service"], "ec2") << call.dump();
}

TEST_F(ScanCli, SkipEmptyRegionsKeepsTheRegionsWithResources) {
  // A third enabled region with nothing in it.
  auto server = start({{"zz-regions.json", R"({"accounts": {"111122223333": {"services": {"ec2": {"*": {
      "DescribeRegions": {"Regions": [{"RegionName": "eu-west-1"}, {"RegionName": "us-east-1"},
                                      {"RegionName": "us-west-2"}]}}}}}}})"}});
  const fs::path out = dir_ / "scan.json";
  // Without --regions the scan starts from the enabled ones, now three, and the option then
  // removes the empty one.
  const ProcessRun r = scan(*server, {"--skip-empty-regions", "--rules", "AWS-EC2-001", "--output", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Skipping 1 region(s) where the tagging API sees no resources"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("inventory): us-west-2"), std::string::npos) << r.err;
  const auto scan_file = nlohmann::json::parse(slurp(out));
  EXPECT_EQ(scan_file["regions"], nlohmann::json({"eu-west-1", "us-east-1"}));
  // Shows that the regions kept were really scanned and not just listed.
  EXPECT_FALSE(scan_file["findings"].empty());
}

TEST_F(ScanCli, OrganizationGapsReachEveryOutput) {
  // 222233334444 denies the load balancer listing; 333344445555 cannot be reached at all.
  auto server = start({{"zz-org.json", R"({"accounts": {
      "111122223333": {"services": {"organizations": {"*": {"ListAccounts": {"Accounts": [
          {"Id": "111122223333", "Name": "Management", "Status": "ACTIVE", "Email": "m@example.com",
           "Arn": "arn:aws:organizations::111122223333:account/o-demo/111122223333"},
          {"Id": "222233334444", "Name": "Sandbox", "Status": "ACTIVE", "Email": "s@example.com",
           "Arn": "arn:aws:organizations::111122223333:account/o-demo/222233334444"},
          {"Id": "333344445555", "Name": "Legacy", "Status": "ACTIVE", "Email": "l@example.com",
           "Arn": "arn:aws:organizations::111122223333:account/o-demo/333344445555"}]}}}}},
      "222233334444": {"services": {"elbv2": {"*": {"DescribeLoadBalancers": {
          "error": {"code": "AccessDenied", "message": "User is not authorized", "status": 403}}}}}},
      "333344445555": {"assume_role": "deny"}
  }})"}});
  struct Case {
    std::string format;
    // Each format is read in its own way. An ASSERT inside the function leaves that function only,
    // so the loop goes on to the next format.
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"json",
       [](const std::string& text) {
         const auto scan = nlohmann::json::parse(text);
         ASSERT_EQ(scan["failed_accounts"].size(), 1u);
         EXPECT_EQ(scan["failed_accounts"][0]["account_id"], "333344445555");
         EXPECT_NE(scan["failed_accounts"][0]["error"].get<std::string>().find("Cannot assume role"), std::string::npos);
         ASSERT_EQ(scan["failed_rules"].size(), 1u);
         EXPECT_EQ(scan["failed_rules"][0]["account_id"], "222233334444");
         std::map<std::string, int> failed_counts;
         for (const auto& a : scan["account_summaries"]) failed_counts[a["account_id"]] = a["failed_rule_count"];
         // Comparing the whole map also proves that the unreachable account has no summary: it
         // must not look like an account scanned with zero failures.
         EXPECT_EQ(failed_counts, (std::map<std::string, int>{{"111122223333", 0}, {"222233334444", 1}}));
       }},
      {"ndjson",
       [](const std::string& text) {
         const auto summary = last_line(text);
         EXPECT_EQ(summary["is_partial"], true);
         ASSERT_EQ(summary["failed_accounts"].size(), 1u);
         EXPECT_EQ(summary["failed_accounts"][0]["account_id"], "333344445555");
         EXPECT_EQ(summary["failed_rules"][0]["account_id"], "222233334444");
       }},
      {"html",
       [](const std::string& text) {
         for (const char* expected : {">Partial scan</h2>", "1 account could not be scanned.", "333344445555",
                                      "1 rule run failed.", "222233334444"}) {
           EXPECT_NE(text.find(expected), std::string::npos) << expected;
         }
       }},
  };
  for (const auto& c : cases) {
    const fs::path out = dir_ / ("org." + c.format);
    // Each format gets a scan of its own against the same server, so the status and the stderr
    // text are checked three times.
    const ProcessRun r = scan(*server, {"--org", "--org-workers", "1", "--rules", "AWS-ELB-001", "--regions",
                                        "us-east-1", "--format", c.format, "--output", out.string()});
    EXPECT_EQ(r.status, 3) << c.format << ": " << r.err;
    EXPECT_NE(r.err.find("Partial scan:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 rule run(s) failed, 1 account(s) failed"), std::string::npos) << r.err;
    c.check(slurp(out));
  }
}

TEST_F(ScanCli, AFailedReadOfOneResourceMakesAPartialScan) {
  // Every tag read of the Lambda functions fails: they are skipped, never taken as untagged.
  auto server = start({{"zz-fault.json", R"({"faults": [
      {"service": "lambda", "operation": "GetFunction", "server_error": 1000, "status": 500}]})"}});
  const ProcessRun r = scan(*server, {"--rules", "AWS-LAMBDA-001", "--regions", "us-east-1", "--format", "ndjson"});
  // One unreadable resource is enough for status 3, since a finding may be absent because of it.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("Read failed: AWS-LAMBDA-001 in us-east-1: GetFunction for "), std::string::npos) << r.err;
  const auto summary = last_line(r.out);
  EXPECT_EQ(summary["is_partial"], true);
  // The rule itself ran to its end, so the failed read is counted separately from failed rules.
  EXPECT_TRUE(summary["failed_rules"].empty());
  const int degraded = summary["degraded_read_count"];
  EXPECT_GE(degraded, 1);
  // The number on stderr must agree with the one in the summary line, and the two zeros show that
  // the failed reads alone made the scan partial.
  EXPECT_NE(r.err.find("0 rule run(s) failed, 0 account(s) failed, " + std::to_string(degraded) + " read(s) degraded"),
            std::string::npos)
      << r.err;
}
