// The one-page summary: its money and category texts, the figures and next
// steps it derives from the findings, the page read back with pdftotext and
// pdfinfo (and rendered, for the bars), and the two guards: bars within the
// page whatever the waste, and one page whatever has to be shown.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillmere/output/briefing_pdf.hpp"
#include "quillmere/output/one_page_summary.hpp"
#include "report_fixtures.hpp"
#include "support/process.hpp"

using namespace quillmere;
using namespace quillmere::summary_detail;
using quillmere::testing::FindingSpec;
using quillmere::testing::make_envelope;
using quillmere::testing::make_finding;
using quillmere::testing::make_remediation;
using quillmere::testing::pdf_flat_text;
using quillmere::testing::pdf_words;
using quillmere::testing::pdfinfo_page_count;
using quillmere::testing::rasterize_page;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A finding that passes the quick-win test (HIGH confidence, LOW impact, a 10-minute remediation).
Finding quick_win(Category category, double waste, const char* priority = "P1") {
  return make_finding({.category = category,
                       .waste = waste,
                       .priority = std::string(priority),
                       .confidence = Confidence::HIGH,
                       .remediation = make_remediation()});
}

Finding plain(Category category, std::optional<double> waste, std::optional<std::string> priority = std::nullopt) {
  return make_finding({.category = category, .waste = waste, .priority = std::move(priority)});
}

std::vector<std::string> steps_of(const ScanEnvelope& e) {
  const SummaryFigures fig = summary_figures(e);
  return next_steps(fig, ranked_categories(fig));
}

constexpr double kMmPerPt = 25.4 / 72.0;

// One finding in each category, the largest waste first, in report order.
std::vector<Finding> one_of_each_category() {
  const Category all[] = {Category::ORPHANED,           Category::IDLE,
                          Category::OVERPROVISIONED,    Category::COMMITMENT_MISMATCH,
                          Category::SCHEDULE_BLINDNESS, Category::MODERNIZATION};
  std::vector<Finding> fs;
  double waste = 600;
  for (const Category c : all) {
    fs.push_back(plain(c, waste));
    waste -= 100;
  }
  return fs;
}

}  // namespace

TEST(SummaryMoney, HeadlineInWholeDollarsEverythingElseInCentsAllMarkedEstimated) {
  struct Case {
    double amount;
    const char* whole;
    const char* cents;
  } cases[] = {
      {0, "~$0", "~$0.00"},
      {1234.5, "~$1,234", "~$1,234.50"},
      {1235.5, "~$1,236", "~$1,235.50"},
      {2.5, "~$2", "~$2.50"},
      {1234567.8, "~$1,234,568", "~$1,234,567.80"},
      {999999.6, "~$1,000,000", "~$999,999.60"},
      {0.125, "~$0", "~$0.12"},
      {0.005, "~$0", "~$0.01"},
      {-1234.4, "~$-1,234", "~$-1,234.40"},
      {-0.4, "~$-0", "~$-0.40"},
      {1e17, "~$100,000,000,000,000,000", "~$100,000,000,000,000,000.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_usd(c.amount), c.whole) << c.amount;
    EXPECT_EQ(fmt_usd_precise(c.amount), c.cents) << c.amount;
  }
  EXPECT_EQ(fmt_usd(1234.5, true), "$1,234");
  EXPECT_EQ(fmt_usd_precise(1234.5, true), "$1,234.50");
}

TEST(SummaryCategories, LabelsSentencesAndBarColours) {
  struct Case {
    const char* value;
    const char* label;
    bool has_sentence;
    pdf::Rgb color;
  } cases[] = {
      {"orphaned", "Orphaned Resources", true, {231, 76, 60}},
      {"idle", "Idle Resources", true, {243, 156, 18}},
      {"overprovisioned", "Overprovisioned Resources", true, {52, 152, 219}},
      {"commitment_mismatch", "Commitment Gaps", true, {142, 68, 173}},
      {"schedule_blindness", "Scheduling Opportunities", true, {26, 188, 156}},
      {"modernization", "Modernization", false, briefing::TEXT_MED},
      {"cost_anomaly", "Cost Anomaly", false, briefing::TEXT_MED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec_label(c.value), c.label) << c.value;
    EXPECT_EQ(!exec_description(c.value).empty(), c.has_sentence) << c.value;
    EXPECT_EQ(exec_bar_color(c.value), c.color) << c.value;
  }
  EXPECT_EQ(exec_description("schedule_blindness"),
            "Resources running 24/7 that could be stopped outside business hours.");
}

TEST(SummaryFigures, CountsAndWasteByCategoryInOrderOfFirstOccurrence) {
  const auto e =
      make_envelope({plain(Category::IDLE, 10.5), plain(Category::ORPHANED, 7.0), plain(Category::IDLE, std::nullopt),
                     plain(Category::IDLE, 0.0), plain(Category::ORPHANED, -2.0), quick_win(Category::IDLE, 5.0)});
  const SummaryFigures fig = summary_figures(e);
  using Entries = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(fig.cat_waste.entries(), (Entries{{"idle", 15.5}, {"orphaned", 5.0}}));
  EXPECT_EQ(fig.cat_counter.get("idle"), 4);
  EXPECT_EQ(fig.cat_counter.get("orphaned"), 2);
  EXPECT_EQ(fig.quick_wins, 1);
  EXPECT_EQ(fig.accounts, std::vector<std::string>{"111111111111"});

  // The account summaries win, repeats and all; without an id among them the findings' distinct ids count.
  auto with_summaries = [](std::vector<std::string> summary_ids, std::vector<std::string> finding_ids) {
    std::vector<Finding> fs;
    for (auto& id : finding_ids) {
      Finding f = plain(Category::IDLE, 1.0);
      f.account_id = id;
      fs.push_back(f);
    }
    std::vector<AccountSummary> summaries;
    for (auto& id : summary_ids) {
      AccountSummary summary;
      summary.account_id = id;
      summaries.push_back(summary);
    }
    return summary_figures(make_envelope(fs, {"us-east-1"}, summaries)).accounts;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(with_summaries({"A", "", "A"}, {"B"}), (Ids{"A", "A"}));
  EXPECT_EQ(with_summaries({"", ""}, {"A", "B", "A", ""}), (Ids{"A", "B"}));
  EXPECT_EQ(with_summaries({}, {}), Ids{});
}

TEST(SummaryFigures, AtMostFiveCategoriesLargestWasteFirstTiesInFirstOccurrence) {
  SummaryFigures six = summary_figures(make_envelope(one_of_each_category()));
  const auto ranked = ranked_categories(six);
  ASSERT_EQ(ranked.size(), 5u);
  EXPECT_EQ(ranked.front(), (std::pair<std::string, double>{"orphaned", 600}));
  EXPECT_EQ(ranked.back().first, "schedule_blindness");

  // idle and modernization tie for the fifth place: idle occurs first.
  const auto tied = make_envelope({plain(Category::IDLE, 10), plain(Category::ORPHANED, 50),
                                   plain(Category::OVERPROVISIONED, 40), plain(Category::MODERNIZATION, 10),
                                   plain(Category::COMMITMENT_MISMATCH, 30), plain(Category::SCHEDULE_BLINDNESS, 20)});
  const SummaryFigures fig = summary_figures(tied);
  const auto r = ranked_categories(fig);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r.back().first, "idle");
}

TEST(SummaryBars, WidthIsProportionalAndStaysWithinTwoTo120Millimetres) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double waste, top;
    double width;
  } cases[] = {
      {100, 100, 120}, {50, 100, 60}, {1, 100, 2},     {2, 120, 2},  // a sixtieth and less take the floor
      {0, 100, 2},     {-10, 100, 2},                                // nothing or negative next to a positive top
      {0, 0, 2},       {-5, -5, 2},   {-10, -5, 2},                  // no positive top: every bar the floor
      {150, 100, 120}, {nan, 100, 2}, {100, nan, 120},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(bar_width(c.waste, c.top), c.width) << c.waste << " of " << c.top;
}

TEST(SummarySteps, ChosenByFixedRulesFromTheFigures) {
  // The worked example: 3 quick wins worth 1234.50, orphaned on top with 12 findings, no commitment gaps.
  std::vector<Finding> worked;
  for (int i = 0; i < 3; ++i) worked.push_back(quick_win(Category::IDLE, 411.5));
  for (int i = 0; i < 12; ++i) worked.push_back(plain(Category::ORPHANED, 4321.0 / 12, "P3"));

  std::vector<Finding> modernization(4, plain(Category::MODERNIZATION, 25));
  std::vector<Finding> commitment = {plain(Category::COMMITMENT_MISMATCH, 80), plain(Category::IDLE, 20)};
  // Counted for the amount: P1 or P2 exactly, with a LOW impact; the quick-win count is separate.
  std::vector<Finding> amount_rules = {quick_win(Category::IDLE, 10, "P3"), plain(Category::IDLE, 7, "P2"),
                                       plain(Category::IDLE, 100, "p1"), plain(Category::IDLE, 100, ""),
                                       plain(Category::IDLE, std::nullopt, "P1")};
  Finding high_impact = plain(Category::IDLE, 100, "P1");
  high_impact.impact_scope = BlastRadiusLevel::HIGH;
  amount_rules.push_back(high_impact);

  struct Case {
    const char* name;
    std::vector<Finding> findings;
    std::vector<std::string> steps;
  };
  const std::string generic = "Detailed technical remediation plans are available in the full assessment report.";
  const std::vector<Case> cases = {
      {"worked example",
       worked,
       {"Address 3 low-risk opportunities to recover an estimated ~$1,234.50/month with minimal operational risk.",
        "Review 12 orphaned resources findings representing ~$4,321.00/month in potential savings.", generic}},
      {"no findings", {}, {generic}},
      {"one quick win, one finding",
       {quick_win(Category::IDLE, 9, "P3")},
       {"Address 1 low-risk opportunity to recover an estimated ~$0.00/month with minimal operational risk.",
        "Review 1 idle resources finding representing ~$9.00/month in potential savings.", generic}},
      {"a category without a label",
       modernization,
       {"Review 4 modernization findings representing ~$100.00/month in potential savings.", generic}},
      {"commitment gaps instead of the generic step",
       commitment,
       {"Review 1 commitment gaps finding representing ~$80.00/month in potential savings.",
        "Evaluate savings plan and reserved instance coverage to reduce on-demand spend by an estimated "
        "~$80.00/month."}},
      {"which findings the amount counts",
       amount_rules,
       {"Address 1 low-risk opportunity to recover an estimated ~$7.00/month with minimal operational risk.",
        "Review 6 idle resources findings representing ~$317.00/month in potential savings.", generic}},
  };
  for (const auto& c : cases) EXPECT_EQ(steps_of(make_envelope(c.findings)), c.steps) << c.name;
}

TEST(SummaryPage, OnePageWithTheHeadTheCategoryRowsTheStepsAndTheFooter) {
  std::vector<Finding> fs;
  for (int i = 0; i < 3; ++i) {
    Finding f = quick_win(Category::IDLE, 411.5);
    f.account_id = "";
    fs.push_back(f);
  }
  fs.push_back(plain(Category::MODERNIZATION, 2.0));
  fs.back().account_id = "";
  ScanEnvelope e = make_envelope(fs, {"us-east-1", "eu-west-1"});
  e.tenant_id = "acme \u2014 \u201cfinance\u201d";
  e.scanned_at = "2025-06-30T08:15:00+00:00";
  e.total_monthly_waste_usd = 1028.75;
  e.total_annual_waste_usd = 12345.4;  // shown as given, not twelve times the month

  const std::string pdf = generate_one_page_summary(e);
  ASSERT_EQ(pdfinfo_page_count(pdf), 1);
  const std::string text = pdf_flat_text(pdf);
  const char* in_order[] = {
      "Cloud Waste Executive Summary",
      "Client: acme -- \"finance\" | 2 regions | Date: 2025-06-30",
      "~$12,345 / year",
      "Estimated annual cloud waste (~$1,028.75 / month)",
      "4 cost optimization opportunities identified",
      "3 can be acted on immediately with low risk",
      "Waste by Category",
      "Idle Resources (3) ~$1,234.50/mo",
      "Running resources with negligible utilization over the observation period.",
      "Modernization (1) ~$2.00/mo",
      "Recommended Next Steps",
      "1. Address 3 low-risk opportunities to recover an estimated ~$1,234.50/month",
      "2. Review 3 idle resources findings representing ~$1,234.50/month in potential savings.",
      "3. Detailed technical remediation plans are available in the full assessment report.",
      "Detailed technical remediation plans are available in the full assessment report.",
      "Brevinor | www.brevinor.com/quillmere | Estimates based on on-demand pricing; actual savings depend on "
      "existing commitment discounts.",
  };
  size_t pos = 0;
  for (const char* part : in_order) {
    const size_t at = text.find(part, pos);
    ASSERT_NE(at, std::string::npos) << part << "\nin: " << text;
    pos = at + 1;
  }
  EXPECT_FALSE(has(text, "account")) << "no account ids, no account piece";
  EXPECT_FALSE(has(text, "not shown")) << "nothing left out";

  // Geometry: the first row's label line spans 89 to 94 mm and its bar 94 to 97.5 mm, 120 mm long; the
  // modernization row (no sentence) follows 2 mm under the idle row's description.
  const auto words = pdf_words(pdf);
  const auto top_of = [&](const std::string& word) {
    for (const auto& w : words) {
      if (w.text == word) return w.y_min * kMmPerPt;
    }
    return -1.0;
  };
  EXPECT_GT(top_of("Idle"), 89.0);
  EXPECT_LT(top_of("Idle"), 94.0);
  EXPECT_GT(top_of("Modernization"), 103.5);  // 89 + 5 + 3.5 + 0.5 + 3.5 + 2
  EXPECT_LT(top_of("Modernization"), 108.5);
  const auto page = rasterize_page(pdf, 1);
  const std::array<int, 3> orange{243, 156, 18}, grey{100, 100, 100}, white{255, 255, 255};
  EXPECT_EQ(page.at_mm(16, 95.75), orange);
  EXPECT_EQ(page.at_mm(134, 95.75), orange);
  EXPECT_EQ(page.at_mm(136, 95.75), white);
  // The modernization bar: 2/1234.5 of the top is far under the floor, so 2 mm, in grey.
  const double grey_bar_mid = 103.5 + 5 + 1.75;
  EXPECT_EQ(page.at_mm(16, grey_bar_mid), grey);
  EXPECT_EQ(page.at_mm(18, grey_bar_mid), white);
  EXPECT_EQ(page.at_mm(100, 4), (std::array<int, 3>{44, 44, 44})) << "title band";
  EXPECT_EQ(page.at_mm(100, 28.75), (std::array<int, 3>{172, 232, 73})) << "green rule";
}

TEST(SummaryPage, BarsStayOnThePageWhateverTheWaste) {
  struct Case {
    const char* name;
    std::vector<double> wastes;  // idle, orphaned, overprovisioned
  };
  const std::vector<Case> cases = {
      {"every category negative", {-5, -10, -400}},
      {"nothing priced", {0, 0, 0}},
      {"negative beside positive", {100, -50, 0}},
  };
  const Category cats[] = {Category::IDLE, Category::ORPHANED, Category::OVERPROVISIONED};
  for (const auto& c : cases) {
    std::vector<Finding> fs;
    for (size_t i = 0; i < c.wastes.size(); ++i) fs.push_back(plain(cats[i], c.wastes[i]));
    const std::string pdf = generate_one_page_summary(make_envelope(fs));
    ASSERT_EQ(pdfinfo_page_count(pdf), 1) << c.name;
    const auto page = rasterize_page(pdf, 1);
    // Each row with its one-line sentence is 14.5 mm; the bar lies 5 to 8.5 mm into it.
    for (size_t row = 0; row < 3; ++row) {
      const double bar_mid = 89 + 14.5 * static_cast<double>(row) + 6.75;
      EXPECT_NE(page.at_mm(16, bar_mid), (std::array<int, 3>{255, 255, 255})) << c.name << ", row " << row;
      EXPECT_EQ(page.at_mm(136, bar_mid), (std::array<int, 3>{255, 255, 255})) << c.name << ", row " << row;
    }
  }
}

TEST(SummaryPage, WhatDoesNotFitIsLeftOutAndCounted) {
  // Six categories, each row 14.5 mm with its sentence; three steps.
  std::vector<Finding> fs = one_of_each_category();
  fs.push_back(quick_win(Category::ORPHANED, 50));
  fs.push_back(plain(Category::COMMITMENT_MISMATCH, 10));
  const ScanEnvelope e = make_envelope(fs);
  const char* labels[] = {"Orphaned Resources", "Idle Resources", "Overprovisioned Resources", "Commitment Gaps",
                          "Scheduling Opportunities"};

  struct Case {
    const char* name;
    double bottom;
    size_t rows;
    const char* rows_note;  // nullptr: none
    size_t steps;
    const char* steps_note;
  };
  // Under the head (which ends at 89 mm) the steps take 6, 6 and 11 mm (the third wraps), their heading 8 mm
  // and the closing note 6 mm; the rows band ends with 2 mm, and a left-out line takes 4 mm.
  const std::vector<Case> cases = {
      {"the whole page: the sixth category is counted", kContentBottom, 5, "... and 1 more category not shown.", 3,
       nullptr},
      {"room for four rows", 190, 4, "... and 2 more categories not shown.", 3, nullptr},  // 62 mm for rows
      {"room for one row", 150, 1, "... and 5 more categories not shown.", 3, nullptr},    // 22 mm
      {"room for two steps", 125, 0, "... and 6 more categories not shown.", 2, "... and 1 more step not shown."},
      {"room for one step", 119, 0, "... and 6 more categories not shown.", 1, "... and 2 more steps not shown."},
  };

  for (const auto& c : cases) {
    const std::string pdf = render_one_page_summary(e, c.bottom);
    ASSERT_EQ(pdfinfo_page_count(pdf), 1) << c.name;
    const std::string text = pdf_flat_text(pdf);
    size_t rows = 0;
    for (const char* label : labels) rows += has(text, std::string(label) + " (") ? 1 : 0;
    EXPECT_EQ(rows, c.rows) << c.name << ": " << text;
    for (size_t i = 0; i < c.rows; ++i) EXPECT_TRUE(has(text, std::string(labels[i]) + " (")) << c.name << i;
    EXPECT_EQ(has(text, "more categor"), c.rows_note != nullptr) << c.name;
    if (c.rows_note) {
      EXPECT_TRUE(has(text, c.rows_note)) << c.name << ": " << text;
    }
    size_t steps = 0;
    for (const char* n : {"1. ", "2. ", "3. "}) steps += has(text, n) ? 1 : 0;
    EXPECT_EQ(steps, c.steps) << c.name << ": " << text;
    EXPECT_EQ(has(text, "more step"), c.steps_note != nullptr) << c.name;
    if (c.steps_note) {
      EXPECT_TRUE(has(text, c.steps_note)) << c.name << ": " << text;
    }
    EXPECT_TRUE(has(text, "Recommended Next Steps")) << c.name;
    EXPECT_TRUE(has(text, "Brevinor | ")) << c.name;
    // Everything but the footer ends above the bottom line.
    for (const auto& w : pdf_words(pdf)) {
      if (w.y_min * kMmPerPt >= 284) continue;  // the footer, 12 mm above the bottom edge
      EXPECT_LE(w.y_max * kMmPerPt, c.bottom) << c.name << ": " << w.text;
    }
  }
}

TEST(SummaryPage, HugeCountsAndAmountsStillGiveOnePage) {
  std::vector<Finding> fs;
  for (int i = 0; i < 2000; ++i) fs.push_back(quick_win(i % 2 ? Category::IDLE : Category::COMMITMENT_MISMATCH, 1e9));
  const std::string pdf = generate_one_page_summary(make_envelope(fs));
  EXPECT_EQ(pdfinfo_page_count(pdf), 1);
  EXPECT_TRUE(has(pdf_flat_text(pdf), "Address 2000 low-risk opportunities"));
}
