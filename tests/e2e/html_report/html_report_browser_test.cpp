// Loads the rendered findings report and the executive briefing in headless
// Chromium: each page must parse cleanly, raise no console or script errors,
// hold its section headings and leave hostile scan values as inert text.
#include <gtest/gtest.h>

#include <fstream>

#include "quillmere/output/briefing_pdf.hpp"
#include "quillmere/output/web_report.hpp"
#include "support/chromium.hpp"
#include "support/process.hpp"

using namespace quillmere;
using quillmere::testing::find_chromium;
using quillmere::testing::headless_chromium_argv;
using quillmere::testing::ProcessResult;
using quillmere::testing::run_process;
using quillmere::testing::ScratchDir;

namespace {

ScanEnvelope hostile_envelope() {
  const std::string evil = "<script>document.title='pwned'</script><img src=x onerror=alert(1)>";
  Remediation rem(false, true, std::string("echo plan " + evil + "\n"), std::string("# tf " + evil),
                  std::string("steps: " + evil), {"Confirm " + evil}, 10, {"Recreate " + evil}, false, "Risk " + evil);
  Finding a;
  a.tenant_id = "acme";
  a.account_id = "123456789012";
  a.region = "eu-west-1";
  a.resource_id = "vol-" + evil;
  a.resource_type = "ec2:volume";
  a.rule_id = "AWS-EBS-001";
  a.category = Category::ORPHANED;
  a.confidence = Confidence::HIGH;
  a.tags = {{"Name", evil}, {"Owner", "owner-" + evil}};
  a.evidence = {{"volume_type", "gp2-" + evil}, {"size_gb", 100}};
  a.priority_score = 0.9;
  a.estimated_monthly_waste_usd = 1234.5;
  a.priority_label = "P1";
  a.remediation = rem;
  Finding b = a;
  b.resource_id = "i-0abc";
  b.rule_id = "AWS-EC2-001";
  b.category = Category::IDLE;
  b.estimated_monthly_waste_usd.reset();
  b.priority_label.reset();
  b.remediation.reset();
  // A partial scan, so that its section is loaded too, with hostile text in every new cell.
  auto e = ScanEnvelope::build("tenant-" + evil, {"eu-west-1", "us-east-1"}, "deep", "2026-06-01T08:30:00+00:00",
                               {a, b}, {RuleFailure{"AWS-ELB-001", "eu-west-1", "denied " + evil, "123456789012"}}, 0.9);
  e.failed_accounts = {FailedAccount{"210987654321", "dev " + evil, "Cannot assume role " + evil}};
  e.degraded_reads = {DegradedRead{"AWS-LAMBDA-001", "123456789012", "eu-west-1", "fn-" + evil, "GetFunction",
                                   "Throttling", "skipped"}};
  return e;
}

struct BrowserLoad {
  bool skipped = false;
  ProcessResult run;
};

// The page's DOM after Chromium has loaded it from a file.
BrowserLoad load_in_chromium(const std::string& html, const ScratchDir& dir) {
  const std::string chromium = find_chromium();
  if (chromium.empty()) return {true, {}};
  const auto page = dir.path / "page.html";
  std::ofstream(page, std::ios::binary) << html;
  std::vector<std::string> argv = headless_chromium_argv(chromium, dir.path / "profile");
  argv.push_back("--dump-dom");
  argv.push_back("file://" + page.string());
  return {false, run_process(argv, dir.path, 120)};
}

// What both pages must show of a clean load of the hostile scan.
void expect_clean_load(const ProcessResult& r) {
  ASSERT_FALSE(r.timed_out) << "chromium did not finish within 120 s\n" << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& dom = r.out;
  ASSERT_NE(dom.find("</html>"), std::string::npos) << "no DOM dumped\n" << r.err;
  // Console messages, uncaught errors and blocked loads reach Chromium's log as "INFO:CONSOLE:..." lines.
  for (const char* marker : {":CONSOLE", "Uncaught", "Content Security Policy"}) {
    EXPECT_EQ(r.err.find(marker), std::string::npos) << marker << " in chromium's log:\n" << r.err;
  }
  // The hostile values stayed text: no element was made of them and no script ran.
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(dom.find("pwned</title>"), std::string::npos);
  EXPECT_NE(dom.find("vol-&lt;script&gt;document.title='pwned'&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;"),
            std::string::npos);
}

}  // namespace

TEST(HtmlReportInBrowser, LoadsCleanlyWithItsHeadings) {
  ScratchDir dir("qm-html-e2e");
  const BrowserLoad load = load_in_chromium(HtmlReportGenerator().generate(hostile_envelope()), dir);
  if (load.skipped) GTEST_SKIP() << "chromium is not installed; skipping the browser check of the HTML report";
  expect_clean_load(load.run);
  const std::string& dom = load.run.out;
  for (const char* heading : {"<h1>Cloud cost-waste report</h1>", ">Headline figures</h2>", ">Executive summary</h2>",
                              ">Waste by category</h2>", ">Priorities and confidence</h2>", ">Findings</h2>",
                              ">Rule coverage</h2>", ">Partial scan</h2>"}) {
    EXPECT_NE(dom.find(heading), std::string::npos) << heading;
  }
  EXPECT_NE(dom.find("$1,234.50"), std::string::npos);
  EXPECT_NE(dom.find("not priced"), std::string::npos);
  // The proposal sits in a collapsed block, its hostile text inert like the rest.
  EXPECT_NE(dom.find("<details class=\"proposal\">"), std::string::npos);
  EXPECT_NE(dom.find("echo plan &lt;script&gt;"), std::string::npos);
  EXPECT_NE(dom.find("owner-&lt;script&gt;"), std::string::npos);
}

TEST(HtmlReportInBrowser, TheExecutiveBriefingLoadsCleanlyWithItsHeadings) {
  ScratchDir dir("qm-briefing-e2e");
  const BrowserLoad load = load_in_chromium(generate_executive_html(hostile_envelope()), dir);
  if (load.skipped) GTEST_SKIP() << "chromium is not installed; skipping the browser check of the briefing";
  expect_clean_load(load.run);
  const std::string& dom = load.run.out;
  for (const char* heading : {"<h1>Executive briefing</h1>", "Executive summary</h2>", "Analysis</h2>",
                              "Waste breakdown</h2>", "Priority queue</h2>"}) {
    EXPECT_NE(dom.find(heading), std::string::npos) << heading;
  }
  EXPECT_NE(dom.find("~$1,234.50"), std::string::npos);
  EXPECT_NE(dom.find("i-0abc"), std::string::npos);
}
