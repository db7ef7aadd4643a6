// The one-page summary of the demo account, end to end: one scan writes the
// scan file and DIR/summary.pdf, a second writes the summary alone to the
// file named by -o; each PDF is one page by pdfinfo, and the summary's
// figures read back with pdftotext match the scan file's own. The page is
// also rendered to a PNG file kept in the build tree (test-artefacts/summary/)
// for a reviewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/output/one_page_summary.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/strings.hpp"
#include "support/demo_outputs_suite.hpp"

using quillmere::commafy;
using quillmere::money;
using quillmere::summary_detail::exec_label;
using quillmere::testing::CommandRun;
using quillmere::testing::DemoOutputsSuite;
using quillmere::testing::pdf_flat_text;
using quillmere::testing::pdf_to_png;
using quillmere::testing::pdfinfo_page_count;
using quillmere::testing::read_file;

namespace {

using nlohmann::json;

class SummaryDemo : public DemoOutputsSuite<SummaryDemo> {
 public:
  static constexpr const char* kFormats = "json,summary";
  static constexpr const char* kPdf = "summary.pdf";

 protected:
  // (category, findings, monthly waste), largest waste first, ties in order of first occurrence.
  struct CategoryTotal {
    std::string category;
    long long count = 0;
    double waste = 0;
  };
  static std::vector<CategoryTotal> by_category() {
    std::vector<CategoryTotal> totals;
    for (const auto& f : scan_["findings"]) {
      const std::string cat = f["category"];
      auto it = std::find_if(totals.begin(), totals.end(), [&](const CategoryTotal& t) { return t.category == cat; });
      if (it == totals.end()) it = totals.insert(totals.end(), CategoryTotal{cat});
      ++it->count;
      const auto& w = f["estimated_monthly_waste_usd"];
      if (w.is_number()) it->waste += w.get<double>();
    }
    std::stable_sort(totals.begin(), totals.end(),
                     [](const CategoryTotal& a, const CategoryTotal& b) { return a.waste > b.waste; });
    return totals;
  }

};

}  // namespace

TEST_F(SummaryDemo, OnePageWithTheScansFigures) {
  EXPECT_EQ(pdfinfo_page_count(pdf_), 1);
  const double monthly = scan_["total_monthly_waste_usd"], annual = scan_["total_annual_waste_usd"];
  const size_t regions = scan_["regions"].size();
  ASSERT_GT(regions, 1u);
  std::vector<std::string> accounts;
  for (const auto& f : scan_["findings"]) {
    const std::string id = f["account_id"];
    if (!id.empty() && std::find(accounts.begin(), accounts.end(), id) == accounts.end()) accounts.push_back(id);
  }
  ASSERT_EQ(accounts.size(), 1u) << "one demo account";
  const std::string scope = "Client: demo | 1 account | " + std::to_string(regions) +
                            " regions | Date: " + scan_["scanned_at"].get<std::string>().substr(0, 10);
  const std::string in_order[] = {
      "Cloud Waste Executive Summary",
      scope,
      "~$" + commafy(annual, 0) + " / year",
      "Estimated annual cloud waste (~" + money(monthly) + " / month)",
      std::to_string(scan_["findings"].size()) + " cost optimization opportunities identified",
      "can be acted on immediately with low risk",
      "Waste by Category",
      "Recommended Next Steps",
      "1. ",
      "Detailed technical remediation plans are available in the full assessment report.",
      "Brevinor | www.brevinor.com/quillmere | Estimates based on on-demand pricing",
  };
  size_t pos = 0;
  for (const auto& part : in_order) {
    const size_t at = text_.find(part, pos);
    ASSERT_NE(at, std::string::npos) << part << "\nin: " << text_;
    pos = at + 1;
  }
}

TEST_F(SummaryDemo, TheLargestCategoriesInOrderAndTheRestCounted) {
  const auto totals = by_category();
  ASSERT_GE(totals.size(), 3u);
  const size_t shown = std::min<size_t>(totals.size(), 5);
  size_t pos = 0;
  for (size_t i = 0; i < shown; ++i) {
    const auto& t = totals[i];
    const std::string row = exec_label(t.category) + " (" + std::to_string(t.count) + ") ~" + money(t.waste) + "/mo";
    const size_t at = text_.find(row, pos);
    ASSERT_NE(at, std::string::npos) << "row " << i << ": " << row << "\nin: " << text_;
    pos = at + row.size();
  }
  if (totals.size() > 5) {
    const size_t left_out = totals.size() - 5;
    EXPECT_TRUE(shows("... and " + std::to_string(left_out) + (left_out == 1 ? " more category" : " more categories") +
                      " not shown."))
        << text_;
  } else {
    EXPECT_FALSE(shows("not shown")) << text_;
  }
  const auto& top = totals.front();
  EXPECT_TRUE(shows("Review " + std::to_string(top.count) + " " + quillmere::to_lower(exec_label(top.category)) +
                    " finding" + (top.count > 1 ? "s" : "") + " representing ~" + money(top.waste) +
                    "/month in potential savings."))
      << text_;
}

TEST_F(SummaryDemo, TheOutputOptionWritesTheSummaryAlone) {
  const auto file = account_->dir() / "one-page.pdf";
  const CommandRun r = account_->quillmere(
      {"scan", "--scan-profile", "quick", "--tenant-id", "demo", "--format", "summary", "-o", file.string()});
  ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;
  const std::string pdf = read_file(file);
  ASSERT_TRUE(pdf.starts_with("%PDF-"));
  EXPECT_EQ(pdfinfo_page_count(pdf), 1);
  EXPECT_NE(pdf_flat_text(pdf).find("Cloud Waste Executive Summary"), std::string::npos);
}

TEST_F(SummaryDemo, RendersToPngForReview) {
  const auto prefix = std::filesystem::path(QM_BINARY_DIR) / "test-artefacts" / "summary" / "summary";
  std::filesystem::remove_all(prefix.parent_path());
  const auto pngs = pdf_to_png(pdf_, prefix, 100);
  ASSERT_EQ(pngs.size(), 1u);
  EXPECT_EQ(read_file(pngs.front()).substr(1, 3), "PNG");
  std::filesystem::copy_file(out_dir() / "summary.pdf", prefix.parent_path() / "summary.pdf");
}
