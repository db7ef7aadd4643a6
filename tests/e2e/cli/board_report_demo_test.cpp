// The board-level PDF of the demo account, end to end: one scan writes the
// scan file, the board PDF and the briefing; the PDF is read back with
// pdftotext against the scan file's own figures, and rendered to PNG files
// kept in the build tree (test-artefacts/board-report/) for a reviewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quillmere/util/pyfmt.hpp"
#include "support/demo_outputs_suite.hpp"

using quillmere::commafy;
using quillmere::money;
using quillmere::testing::DemoOutputsSuite;
using quillmere::testing::pdf_page_count;
using quillmere::testing::pdf_to_png;
using quillmere::testing::read_file;

namespace {

using nlohmann::json;

class BoardReportDemo : public DemoOutputsSuite<BoardReportDemo> {
 public:
  static constexpr const char* kFormats = "json,pdf,briefing";
  static constexpr const char* kPdf = "board.pdf";

 protected:
  static void SetUpTestSuite() {
    DemoOutputsSuite::SetUpTestSuite();
    if (!pdf_.empty()) briefing_ = read_file(out_dir() / "briefing.html");
  }

  // The findings in the board report's order: by priority score, highest first, ties in scan order.
  static std::vector<json> by_priority() {
    std::vector<json> fs(scan_["findings"].begin(), scan_["findings"].end());
    const auto score = [](const json& f) {
      return f["priority_score"].is_number() ? f["priority_score"].get<double>() : 0.0;
    };
    std::stable_sort(fs.begin(), fs.end(), [&](const json& a, const json& b) { return score(a) > score(b); });
    return fs;
  }

  static inline std::string briefing_;
};

}  // namespace

TEST_F(BoardReportDemo, HoldsTheFourSectionsAndTheScansFigures) {
  for (const char* section : {"Quillmere Cloud Waste Report", "01 Executive Summary", "02 Waste Breakdown",
                              "03 Priority Queue", "04 Methodology", "Detection Coverage", "Definitions"}) {
    EXPECT_TRUE(shows(section)) << section;
  }
  const double monthly = scan_["total_monthly_waste_usd"], annual = scan_["total_annual_waste_usd"];
  const size_t count = scan_["findings"].size();
  EXPECT_TRUE(shows("Client: demo | Provider: AWS | Profile: audit"));
  EXPECT_TRUE(shows("Regions: eu-west-1, us-east-1"));
  EXPECT_TRUE(shows("~$" + commafy(annual, 0) + " " + std::to_string(count))) << text_.substr(0, 800);
  EXPECT_TRUE(shows("~" + money(monthly) + " / month (estimated)"));
  EXPECT_TRUE(shows("Total " + std::to_string(count) + " ~" + money(monthly) + " ~$" + commafy(annual, 0) + " 100.0%"));
  std::map<std::string, int> tiles;
  for (const auto& f : scan_["findings"]) {
    if (f["priority_label"].is_string()) tiles[f["priority_label"]]++;
  }
  EXPECT_TRUE(shows("P1 " + std::to_string(tiles["P1"]) + " P2 " + std::to_string(tiles["P2"]) + " P3 " +
                    std::to_string(tiles["P3"]) + " P4 " + std::to_string(tiles["P4"]) + " Immediate action"));
  const int pages = pdf_page_count(pdf_);
  for (int p = 1; p <= pages; ++p) {
    EXPECT_TRUE(shows("Page " + std::to_string(p) + "/" + std::to_string(pages))) << p;
  }
}

TEST_F(BoardReportDemo, ThePriorityQueueListsItsFindingsInOrder) {
  const auto ordered = by_priority();
  ASSERT_GT(ordered.size(), 25u) << "the demo should overflow the queue";
  size_t pos = 0;
  for (size_t i = 0; i < 25; ++i) {
    const json& f = ordered[i];
    std::string id = f["resource_id"];
    if (id.size() > 20) id = id.substr(0, 20) + "...";
    const std::string label = f["priority_label"].is_string() && !f["priority_label"].get<std::string>().empty()
                                  ? f["priority_label"].get<std::string>()
                                  : "P4";
    const std::string row = label + " " + id + " " + f["rule_id"].get<std::string>();
    const size_t at = text_.find(row, pos);
    ASSERT_NE(at, std::string::npos) << "row " << i << ": " << row;
    pos = at + row.size();
  }
  EXPECT_TRUE(shows("... and " + std::to_string(ordered.size() - 25) + " additional findings not shown."));
  // The briefing lists every finding.
  for (const auto& f : ordered) {
    EXPECT_NE(briefing_.find(">" + f["resource_id"].get<std::string>() + "<"), std::string::npos) << f["resource_id"];
  }
}

TEST_F(BoardReportDemo, RendersToPngForReview) {
  const auto prefix = std::filesystem::path(QM_BINARY_DIR) / "test-artefacts" / "board-report" / "board";
  std::filesystem::remove_all(prefix.parent_path());
  const auto pngs = pdf_to_png(pdf_, prefix, 100);
  ASSERT_EQ(static_cast<int>(pngs.size()), pdf_page_count(pdf_));
  for (const auto& png : pngs) {
    EXPECT_GT(std::filesystem::file_size(png), 10000u) << png;
    EXPECT_EQ(read_file(png).substr(1, 3), "PNG") << png;
  }
  std::filesystem::copy_file(out_dir() / "board.pdf", prefix.parent_path() / "board.pdf");
}
