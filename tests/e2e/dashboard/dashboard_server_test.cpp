// `quillmere dashboard` as a user runs it: the built command serving a scan
// file on 127.0.0.1, asked for by a local HTTP client, stopped with Ctrl+C.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "quillmere/model/manifest.hpp"
#include "quillmere/output/explanation.hpp"
#include "support/demo_account.hpp"

namespace fs = std::filesystem;

namespace {

// A port the system had free a moment ago.
int free_port() {
  httplib::Server probe;
  return probe.bind_to_any_port("127.0.0.1");
}

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-dashboard-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    std::ofstream(dir_ / "my scan.json") << R"({"tenant_id": "acme", "findings": []})";
    std::ofstream(dir_ / "secret.txt") << "outside";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts the command on a free port; returns the port.
  // The asked-for port is held by another listener, so the command must
  // move on to the next one.
  int start() {
    const int asked = free_port();
    if (!occupied_.bind_to_port("127.0.0.1", asked)) ADD_FAILURE() << "could not hold port " << asked;
    port_ = asked + 1;
    const std::string exe = exe_.empty() ? std::string(QM_BINARY_DIR) + "/quillmere" : exe_;
    const std::string err = (dir_ / "stderr.txt").string();
    std::vector<std::string> args = {exe, "dashboard"};
    if (with_file_) args.push_back((dir_ / "my scan.json").string());
    args.insert(args.end(), {"--port", std::to_string(asked), "--no-browser"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
      FILE* f = freopen(err.c_str(), "w", stderr);
      (void)f;
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      httplib::Client c("127.0.0.1", port_);
      if (c.Get("/")) return port_;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the dashboard never answered: " << quillmere::testing::read_file(err);
    return port_;
  }

  httplib::Server occupied_;
  std::string exe_;        // default: the built command
  bool with_file_ = true;  // false: the command's default, the demo scan
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(Dashboard, ServesTheStagedDirectoryToItsOwnOriginOnly) {
  const int port = start();
  httplib::Client c("127.0.0.1", port);

  auto index = c.Get("/?embedded=1&name=my%20scan.json");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("dashboard.js"), std::string::npos);
  auto route = c.Get("/some/app/route");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->body, index->body);

  auto scan = c.Get("/demo_output.json?x=1");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->body, R"({"tenant_id": "acme", "findings": []})");

  auto named = c.Get("/", {{"Host", "localhost:" + std::to_string(port)}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 200);
  for (const std::string& host : std::vector<std::string>{"evil.example:" + std::to_string(port), "127.0.0.1:1", "localhost"}) {
    auto foreign = c.Get("/demo_output.json", {{"Host", host}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403) << host;
    EXPECT_EQ(foreign->body.find("acme"), std::string::npos) << host;
  }

  // secret.txt lies two levels above the staged copy (dir/tmp/quillmere-browser-*/).
  std::string to_root;
  for (int i = 0; i < 12; ++i) to_root += "../";
  for (const std::string path : {"/../secret.txt", "/../../secret.txt", "/%2e%2e/%2e%2e/secret.txt",
                                 "/..%2f..%2fsecret.txt", "/%2E%2E%2F%2E%2E%2Fsecret.txt", "/x/../../../secret.txt"}) {
    auto out = c.Get(path);
    if (!out) continue;  // a refused connection is a refusal too
    EXPECT_EQ(out->body.find("outside"), std::string::npos) << path;
  }
  for (const std::string& path : {"/" + to_root + "etc/passwd", "/" + to_root + "proc/self/environ"}) {
    auto out = c.Get(path);
    if (!out) continue;
    EXPECT_EQ(out->body.find("root:"), std::string::npos) << path;
    EXPECT_EQ(out->body.find("PATH="), std::string::npos) << path;
    EXPECT_TRUE(out->status == 404 || out->body == index->body) << path << " -> " << out->status;
  }

  // Ctrl+C: a clean stop, and the staged copy is gone.
  ASSERT_FALSE(fs::is_empty(dir_ / "tmp"));
  kill(pid_, SIGINT);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  const std::string err = quillmere::testing::read_file(dir_ / "stderr.txt");
  EXPECT_NE(err.find("?embedded=1&name=my%20scan.json"), std::string::npos) << err;
  EXPECT_NE(err.find("Shutting down..."), std::string::npos) << err;
  EXPECT_NE(err.find(" is occupied, using " + std::to_string(port) + "."), std::string::npos) << err;
}

// Installed, the command finds the dashboard under <prefix>/share/quillmere,
// beside its own bin/, and shows the demo scan installed there.
TEST_F(Dashboard, FindsItsAssetsWhereTheyAreInstalled) {
  const fs::path prefix = dir_ / "prefix";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share" / "quillmere");
  std::error_code ec;
  fs::create_hard_link(fs::path(QM_BINARY_DIR) / "quillmere", prefix / "bin" / "quillmere", ec);
  if (ec) fs::copy_file(fs::path(QM_BINARY_DIR) / "quillmere", prefix / "bin" / "quillmere");
  fs::permissions(prefix / "bin" / "quillmere", fs::perms::owner_all, fs::perm_options::add);
  const fs::path dist = prefix / "share" / "quillmere" / "dashboard_dist";
  fs::copy(fs::path(QM_SOURCE_DIR) / "dashboard_dist", dist, fs::copy_options::recursive);
  std::ofstream(dist / "demo_output.json", std::ios::trunc) << R"({"installed": true})";
  exe_ = (prefix / "bin" / "quillmere").string();
  with_file_ = false;

  httplib::Client c("127.0.0.1", start());
  auto scan = c.Get("/demo_output.json");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->body, R"({"installed": true})");
}

// What `quillmere dashboard` shows without a file is a scan as the scanner
// writes it today: the same keys at every level the page reads.
TEST(ShippedDemoScan, HasTheShapeOfAScanEnvelope) {
  using Json = nlohmann::ordered_json;
  auto keys = [](const Json& j) {
    std::vector<std::string> k;
    for (const auto& [name, _] : j.items()) k.push_back(name);
    std::sort(k.begin(), k.end());
    return k;
  };
  quillmere::install_remediation_explanations();  // as the command does
  quillmere::Finding f;
  f.remediation = quillmere::Remediation(false, true, std::string("#!/bin/bash\n"), std::string("# tf"),
                                         std::string("steps: []"), {}, 5, {}, true, "low");
  const Json built = quillmere::ScanEnvelope::build("demo", {"us-east-1"}, "audit", "2026-01-01T00:00:00+00:00", {f},
                                                    {}, std::nullopt)
                         .to_dict();
  const Json shipped =
      Json::parse(quillmere::testing::read_file(fs::path(QM_SOURCE_DIR) / "dashboard_dist" / "demo_output.json"));
  EXPECT_EQ(keys(shipped), keys(built));
  ASSERT_FALSE(shipped.at("findings").empty());
  bool any_proposal = false;
  for (const auto& finding : shipped.at("findings")) {
    EXPECT_EQ(keys(finding), keys(built["findings"][0])) << finding.value("finding_id", "");
    EXPECT_EQ(finding.at("tenant_id"), shipped.at("tenant_id"));
    if (finding["remediation"].is_object()) {
      any_proposal = true;
      EXPECT_EQ(keys(finding["remediation"]), keys(built["findings"][0]["remediation"]));
    }
  }
  EXPECT_TRUE(any_proposal);
  EXPECT_EQ(shipped.at("finding_count"), shipped.at("findings").size());
}

}  // namespace
