// `quillmere scan --ai-narrative` end to end: the demo account scanned over
// the fake AWS endpoint, the narrative asked of a local fake Messages
// endpoint. A good reply reaches the board report and the briefing, never the
// findings report, which always writes the fixed-logic one; a refused key or a missing key falls back to the fixed-logic
// narrative with one line on standard error, and the scan still succeeds.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/demo_account.hpp"
#include "support/process.hpp"

using quillmere::testing::DemoAccount;
using quillmere::testing::pdf_flat_text;
using quillmere::testing::read_file;

namespace {

const std::string kKey = "sk-ant-e2e-SECRET-42";

class FakeMessages {
 public:
  FakeMessages(int status, std::string body) {
    server_.Post("/v1/messages", [this, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        bodies_.push_back(req.body);
      }
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeMessages() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> bodies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

std::string good_reply() {
  const nlohmann::json narrative = {{"headline", "MODEL-WRITTEN-HEADLINE"},
                                    {"opening", "MODEL-WRITTEN-OPENING"},
                                    {"category_breakdown", "C"},
                                    {"top_finding", "T"},
                                    {"maturity_assessment", "M"},
                                    {"recommendations", {"R1"}},
                                    {"pricing_caveat", "P"}};
  return nlohmann::json{{"content", {{{"type", "text"}, {"text", narrative.dump()}}}}}.dump();
}

const std::vector<std::string> kScan = {"scan", "--rules", "AWS-EIP-001", "--regions", "us-east-1",
                                        "--format", "briefing", "-o", "briefing.html", "--ai-narrative"};

TEST(AiNarrativeCli, ModelNarrativeReachesTheReportAndFailuresFallBack) {
  const DemoAccount demo;
  const auto baseline = demo.quillmere({"scan", "--rules", "AWS-EIP-001", "--regions", "us-east-1", "--format",
                                        "briefing", "-o", "plain.html"});
  ASSERT_TRUE(baseline.status == 0 || baseline.status == 3) << baseline.err;
  {
    FakeMessages fake(200, good_reply());
    setenv("ANTHROPIC_API_KEY", kKey.c_str(), 1);
    setenv("ANTHROPIC_BASE_URL", fake.base().c_str(), 1);
    const auto r = demo.quillmere(kScan);
    EXPECT_EQ(r.status, baseline.status) << r.err;
    EXPECT_NE(read_file(demo.dir() / "briefing.html").find("MODEL-WRITTEN-HEADLINE"), std::string::npos);
    ASSERT_EQ(fake.bodies().size(), 1u);
    EXPECT_EQ(fake.bodies()[0].find("111122223333"), std::string::npos);
    EXPECT_EQ(r.err.find(kKey), std::string::npos);

    // The board report shows it too, the findings report does not: one request for all.
    const auto exec = demo.quillmere({"scan", "--rules", "AWS-EIP-001", "--regions", "us-east-1", "--format",
                                      "html,pdf,briefing", "--output-dir", "exec", "--ai-narrative"});
    EXPECT_EQ(exec.status, baseline.status) << exec.err;
    EXPECT_EQ(fake.bodies().size(), 2u);
    EXPECT_NE(read_file(demo.dir() / "exec" / "briefing.html").find("MODEL-WRITTEN-HEADLINE"), std::string::npos);
    EXPECT_EQ(read_file(demo.dir() / "exec" / "report.html").find("MODEL-WRITTEN-"), std::string::npos);
    EXPECT_NE(pdf_flat_text(read_file(demo.dir() / "exec" / "board.pdf")).find("MODEL-WRITTEN-OPENING"),
              std::string::npos);
  }
  {
    FakeMessages fake(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})");
    setenv("ANTHROPIC_BASE_URL", fake.base().c_str(), 1);
    const auto r = demo.quillmere(kScan);
    EXPECT_EQ(r.status, baseline.status) << r.err;
    EXPECT_NE(r.err.find("Invalid Anthropic API key; using the fixed-logic narrative."), std::string::npos) << r.err;
    EXPECT_EQ(read_file(demo.dir() / "briefing.html").find("MODEL-WRITTEN-HEADLINE"), std::string::npos);
    EXPECT_EQ(r.err.find(kKey), std::string::npos);
  }
  {
    FakeMessages fake(200, good_reply());
    unsetenv("ANTHROPIC_API_KEY");
    setenv("ANTHROPIC_BASE_URL", fake.base().c_str(), 1);
    const auto r = demo.quillmere(kScan);
    EXPECT_EQ(r.status, baseline.status) << r.err;
    EXPECT_NE(r.err.find("ANTHROPIC_API_KEY"), std::string::npos) << r.err;
    EXPECT_TRUE(fake.bodies().empty());
  }
  unsetenv("ANTHROPIC_BASE_URL");
}

}  // namespace
