// The dashboard page in headless Chromium, served by `quillmere dashboard`
// with a scan of the demo account: it must show that scan's totals, bars
// and findings, filter and sort them, open a finding's proposal, and log no
// error. A screenshot is kept in the build tree
// (test-artefacts/dashboard/dashboard.png) for a reviewer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "quillmere/util/pyfmt.hpp"
#include "support/chromium.hpp"
#include "support/demo_account.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using quillmere::testing::DemoAccount;
using quillmere::testing::DevToolsPage;
using quillmere::testing::read_file;
using quillmere::testing::ScratchDir;

namespace {

// A port the system had free a moment ago (the probe socket is closed again).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port stays 0, which asks the kernel to pick an unused port when bind is called.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // getsockname reads back the port that the kernel picked. If a step fails, port keeps its 0 and
  // the socket is still closed below.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    // The port is stored in network byte order: 8080 is the bytes 1F 90, which a little-endian
    // machine would read as 36895 without the conversion.
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// `quillmere dashboard FILE --no-browser` on a free port, stopped with Ctrl+C.
class ServedDashboard {
 public:
  // Returns only once the server has answered a request, so a test can open the page straight
  // away.
  ServedDashboard(const fs::path& scan, const fs::path& dir) : err_(dir / "dashboard.stderr") {
    port_ = free_port();
    const std::string exe = std::string(QM_BINARY_DIR) + "/quillmere";
    const std::string port = std::to_string(port_);
    pid_ = fork();
    // In the child. The environment and the stderr redirection set here affect only the dashboard,
    // not the test process.
    if (pid_ == 0) {
      setenv("NO_COLOR", "1", 1);
      setenv("TMPDIR", dir.c_str(), 1);
      // stderr goes to the file that console_text() and the exception below read. _exit is used
      // rather than exit so that the child does not flush buffers or run exit handlers copied from
      // the test process.
      if (!freopen(err_.c_str(), "w", stderr)) _exit(126);
      // The path is given twice, as the program to run and as its argv[0]. The argument list is
      // variadic, so the ending null needs the cast to be passed as a pointer.
      execl(exe.c_str(), exe.c_str(), "dashboard", scan.c_str(), "--port", port.c_str(), "--no-browser",
            static_cast<char*>(nullptr));
      // Reached only if execl failed, since on success it does not return.
      _exit(127);
    }
    // Up to 200 tries with 50 ms pauses, so a server that refuses connections is given about 10
    // seconds.
    for (int i = 0; i < 200; ++i) {
      httplib::Client c("127.0.0.1", port_);
      c.set_connection_timeout(1);
      c.set_read_timeout(5);
      // Whatever HTTP response arrives counts, even an error status; only a failed connection or
      // read leads to another try.
      if (auto r = c.Get("/")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the dashboard never answered: " + read_file(err_));
  }
  ~ServedDashboard() { stop(); }

  // Ctrl+C; the exit status.
  int stop() {
    // Makes a second call harmless: after the first, pid_ is -1 and the remembered status is
    // returned, so the destructor can follow an explicit stop().
    if (pid_ <= 0) return status_;
    kill(pid_, SIGINT);
    int st = 0;
    // Blocks until the dashboard has exited and reaps it, so stderr is complete when
    // console_text() is read afterwards.
    waitpid(pid_, &st, 0);
    pid_ = -1;
    // A process killed by the signal gives -1. Status 0 therefore means that the dashboard caught
    // Ctrl+C and exited by itself.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string console_text() const { return read_file(err_); }

 private:
  fs::path err_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for bytes outside ASCII,
  // hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The rows' data-index values, top to bottom.
constexpr const char* kRowOrder = "[...document.querySelectorAll('#findings tbody tr')].map(r => +r.dataset.index)";

// The numbers index the scan's findings array, so a test can look up each row's finding instead of
// reading cell text.
std::vector<int> row_order(DevToolsPage& page) { return page.evaluate(kRowOrder).get<std::vector<int>>(); }

// A JSON string, quotes included, also works as a JavaScript literal: a"b becomes "a\"b", so
// values can be pasted into scripts without breaking them.
std::string js_string(const std::string& s) { return json(s).dump(); }

// Setting value from a script fires no event, so the input event is sent by hand; without it the
// page would not notice the change.
void set_filter(DevToolsPage& page, const std::string& id, const std::string& value) {
  page.evaluate("(() => { const e = document.getElementById(" + js_string(id) + "); e.value = " + js_string(value) +
                "; e.dispatchEvent(new Event('input')); return e.value; })()");
}

// The number of table rows once the page has loaded its scan.
int shown_rows(DevToolsPage& page) {
  // Polls every 50 ms and gives up after 20 seconds with the page's own status text as the error.
  // It waits for a first row, so it suits only scans that have findings.
  return page
      .evaluate(R"(new Promise((resolve, reject) => {
        const start = Date.now();
        (function poll() {
          const n = document.querySelectorAll('#findings tbody tr').length;
          if (n > 0) resolve(n);
          else if (Date.now() - start > 20000) reject(new Error(document.getElementById('status').textContent));
          else setTimeout(poll, 50);
        })();
      }))")
      .get<int>();
}

// The amount the page is expected to sort by: the adjusted figure if it is a number, else the
// estimate. With adjusted null and an estimate of 42, the result is 42.
double waste_of(const json& f) {
  for (const char* k : {"adjusted_monthly_waste_usd", "estimated_monthly_waste_usd"}) {
    if (f.contains(k) && f[k].is_number()) return f[k].get<double>();
  }
  return -1e300;  // unpriced findings sort below every priced one
}

}  // namespace

TEST(DashboardInBrowser, ShowsFiltersSortsAndOpensTheDemoScan) {
  const std::string chromium = quillmere::testing::find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed; skipping the browser check of the dashboard";

  ScratchDir dir("qm-dashboard-browser");
  DemoAccount demo;
  // The space is written as %20 in the page address below and must come back as a space in the
  // page's scan name.
  const fs::path scan_file = dir.path / "demo scan.json";
  const auto scan_run =
      demo.quillmere({"scan", "--scan-profile", "audit", "--tenant-id", "demo", "--format", "json", "--output",
                      scan_file.string()});
  ASSERT_TRUE(scan_run.status == 0 || scan_run.status == 3) << scan_run.err;
  const json scan = json::parse(read_file(scan_file));
  const json& findings = scan.at("findings");
  ASSERT_GE(findings.size(), 10u) << "the demo scan should have plenty to show";

  // Declared after dir and before page, so at the end of the test the page goes first, then the
  // server, and the directory holding its stderr file last.
  ServedDashboard served(scan_file, dir.path);
  DevToolsPage page(chromium, dir.path);
  page.navigate(served.url() + "/?embedded=1&name=demo%20scan.json");
  const int rows = shown_rows(page);

  // Every finding, the totals and one bar per category and per account.
  EXPECT_EQ(rows, static_cast<int>(findings.size()));
  EXPECT_EQ(page.evaluate("document.getElementById('shown-count').textContent"),
            std::to_string(findings.size()) + " of " + std::to_string(findings.size()) + " shown");
  // Collects the cards as label to value. A card that is missing then reads as an empty string
  // below and fails its comparison.
  const json cards = page.evaluate(
      "Object.fromEntries([...document.querySelectorAll('#totals .card')].map(c => "
      "[c.querySelector('.label').textContent, c.querySelector('.value').textContent]))");
  EXPECT_EQ(cards.value("Findings", ""), std::to_string(scan.at("finding_count").get<int>()));
  // The expected text comes from the C++ money formatter, so the page has to format amounts in
  // exactly the same way.
  EXPECT_EQ(cards.value("Monthly waste", ""), quillmere::money(scan.at("total_monthly_waste_usd").get<double>()));
  EXPECT_EQ(cards.value("Annual waste", ""), quillmere::money(scan.at("total_annual_waste_usd").get<double>()));
  // Sets, because a bar stands for a distinct value; findings without the field share one "(none)"
  // bar.
  std::set<std::string> categories, accounts;
  for (const auto& f : findings) {
    categories.insert(f.value("category", "(none)"));
    accounts.insert(f.value("account_id", "(none)"));
  }
  EXPECT_EQ(page.evaluate("document.querySelectorAll('#by-category .row').length"), categories.size());
  EXPECT_EQ(page.evaluate("document.querySelectorAll('#by-account .row').length"), accounts.size());
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the rest
  // of the line free.
  EXPECT_EQ(page.evaluate("document.getElementById('scan-name').textContent").get<std::string>().rfind(
                "demo scan.json \u00b7 demo", 0),
            0u);

  // Sorting: most waste first by default, then the other way, then by region.
  auto wastes = [&](const std::vector<int>& order) {
    std::vector<double> w;
    for (int i : order) w.push_back(waste_of(findings.at(static_cast<size_t>(i))));
    return w;
  };
  const auto by_waste = wastes(row_order(page));
  // Ascending when read backwards means descending. Equal amounts may stand in either order.
  EXPECT_TRUE(std::is_sorted(by_waste.rbegin(), by_waste.rend())) << "default order is not most waste first";
  // The table is already sorted by this column, so the click reverses it.
  page.evaluate("document.querySelector('th[data-key=waste]').click()");
  const auto ascending = wastes(row_order(page));
  EXPECT_TRUE(std::is_sorted(ascending.begin(), ascending.end()));
  page.evaluate("document.querySelector('th[data-key=region]').click()");
  std::vector<std::string> regions;
  for (int i : row_order(page)) regions.push_back(findings.at(static_cast<size_t>(i)).value("region", ""));
  EXPECT_TRUE(std::is_sorted(regions.begin(), regions.end()));
  EXPECT_EQ(page.evaluate("document.querySelector('th[data-key=region]').className"), "sorted-asc");

  // The finding with the most waste that carries a script: its proposal is what we open.
  size_t chosen = findings.size();
  // chosen equal to findings.size() means none found yet. The strict comparison keeps the first of
  // equals: for wastes 5, 9, 9 it ends at index 1.
  for (size_t i = 0; i < findings.size(); ++i) {
    const auto& rem = findings[i].contains("remediation") ? findings[i]["remediation"] : json();
    if (!rem.is_object() || !rem.contains("cli_script") || !rem["cli_script"].is_string()) continue;
    if (chosen == findings.size() || waste_of(findings[i]) > waste_of(findings[chosen])) chosen = i;
  }
  ASSERT_LT(chosen, findings.size()) << "no finding of the demo scan has a script";
  const json& target = findings[chosen];
  const std::string resource = target.at("resource_id");

  // Filtering by text matches resource, rule, region, account and category.
  set_filter(page, "filter-text", resource);
  std::vector<int> expected;
  for (size_t i = 0; i < findings.size(); ++i) {
    const auto& f = findings[i];
    // The page's search rebuilt from the scan: the five fields joined by spaces, in lower case,
    // searched for the text as a substring. Other findings may match too, so more than one row can
    // be expected.
    const std::string hay = lower(f.value("resource_id", "") + " " + f.value("rule_id", "") + " " +
                                  f.value("region", "") + " " + f.value("account_id", "") + " " + f.value("category", ""));
    if (hay.find(lower(resource)) != std::string::npos) expected.push_back(static_cast<int>(i));
  }
  auto shown = row_order(page);
  // The table is still in region order while expected is in index order, so the rows are sorted
  // before comparing.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, expected);
  set_filter(page, "filter-text", "no-such-resource-anywhere");
  EXPECT_TRUE(row_order(page).empty());
  // Cleared so that the category alone decides which rows the next checks see.
  set_filter(page, "filter-text", "");
  // And by category, from its drop-down.
  const std::string category = target.at("category");
  set_filter(page, "filter-category", category);
  for (int i : row_order(page)) EXPECT_EQ(findings.at(static_cast<size_t>(i)).at("category"), category);
  // The loop above would also pass on an empty table, so the number of rows is compared too.
  size_t in_category = 0;
  for (const auto& f : findings) in_category += f.value("category", "") == category ? 1 : 0;
  EXPECT_EQ(row_order(page).size(), in_category);

  // Opening the finding shows its evidence and its proposal.
  page.evaluate("document.querySelector('#findings tbody tr[data-index=\"" + std::to_string(chosen) + "\"]').click()");
  EXPECT_EQ(page.evaluate("document.getElementById('detail').hidden"), false);
  EXPECT_EQ(page.evaluate("document.getElementById('detail-title').textContent"),
            target.at("rule_id").get<std::string>() + " \u2014 " + resource);
  // Compared as parsed JSON, so the indentation and key order of the displayed text do not matter.
  const json evidence = json::parse(page.evaluate("document.getElementById('detail-evidence').textContent").get<std::string>());
  EXPECT_EQ(evidence, target.value("evidence", json::object()));
  const std::string proposal = page.evaluate("document.getElementById('detail-proposal').innerText");
  EXPECT_NE(proposal.find("Script"), std::string::npos) << proposal;
  const std::string script = target["remediation"]["cli_script"];
  // Cuts the script after the first line containing "aws "; the check below then drops everything
  // before that line. From "# note\naws ec2 x\nexit" this leaves "# note\naws ec2 x" and then "aws
  // ec2 x". If no newline comes before it, rfind gives npos, and adding 1 wraps to 0, which keeps
  // the whole text.
  const std::string first_command = script.substr(0, script.find('\n', script.find("aws ")));
  EXPECT_NE(proposal.find(first_command.substr(first_command.rfind('\n') + 1)), std::string::npos) << proposal;
  // Terraform and the runbook are optional in a finding; each heading is required only if the scan
  // has text for it.
  if (target["remediation"].value("terraform", json()).is_string()) {
    EXPECT_NE(proposal.find("Terraform"), std::string::npos);
  }
  if (target["remediation"].value("openops", json()).is_string()) {
    EXPECT_NE(proposal.find("Runbook"), std::string::npos);
  }

  const std::string png = page.screenshot_png();
  // The eight bytes that open every PNG file. The check is fatal, so a bad screenshot is not
  // written to the build tree.
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const fs::path artefacts = fs::path(QM_BINARY_DIR) / "test-artefacts" / "dashboard";
  fs::create_directories(artefacts);
  // The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(artefacts / "dashboard.png", std::ios::binary) << png;

  // A hosted link names the scan in ?source= instead.
  page.navigate(served.url() + "/?source=" + served.url() + "/demo_output.json");
  EXPECT_EQ(shown_rows(page), static_cast<int>(findings.size()));

  // Read after the last page load and before the server is stopped, so that shutting it down
  // cannot add errors.
  const auto errors = page.errors();
  EXPECT_TRUE(errors.empty()) << [&] {
    std::string all;
    for (const auto& e : errors) all += e + "\n";
    return all;
  }();

  // Has to come before console_text(), which reads the file the dashboard writes until it exits.
  EXPECT_EQ(served.stop(), 0);
  const std::string console = served.console_text();
  EXPECT_NE(console.find("Brevinor Quillmere v0.1.0"), std::string::npos) << console;
  EXPECT_NE(console.find("dashboard browser"), std::string::npos) << console;
}
