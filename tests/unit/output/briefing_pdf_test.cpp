// The executive outputs: the report helpers, the branded page, the board PDF
// read back with pdftotext (and rendered, for its colours), and the render
// context of the HTML briefing.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "quillmere/core/registry.hpp"
#include "quillmere/output/briefing_pdf.hpp"
#include "quillmere/output/coverage.hpp"
#include "quillmere/output/explanation.hpp"
#include "report_fixtures.hpp"
#include "support/process.hpp"

using namespace quillmere;
using namespace quillmere::briefing;
using quillmere::testing::make_envelope;
using quillmere::testing::make_finding;
using quillmere::testing::make_remediation;
using quillmere::testing::pdf_page_count;
using quillmere::testing::pdf_words;
using quillmere::testing::rasterize_page;
using templating::Value;

namespace {

std::string flat_text(const std::string& pdf) { return quillmere::testing::pdf_flat_text(pdf); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::string> column(const Value& rows, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
  return out;
}

Finding scored(Finding f, double score) {
  f.priority_score = score;
  return f;
}

ExecutiveNarrative fixed_narrative() {
  return ExecutiveNarrative{"Headline H",
                            "Opening O.",
                            std::nullopt,
                            "Categories C.",
                            "Top finding T.",
                            "Maturity M.",
                            {"First \u2014 do this.", "Second."},
                            ""};
}

// The page on which a word first (or last) appears; 0 when it does not.
int page_of(const std::vector<quillmere::testing::PdfWord>& words, const std::string& text, bool last = false) {
  int page = 0;
  for (const auto& w : words) {
    if (w.text != text) continue;
    page = w.page;
    if (!last) break;
  }
  return page;
}

}  // namespace

TEST(BriefingHelpers, MoneyIsMarkedEstimatedAndTypographyIsMadePlain) {
  struct Money {
    double amount;
    bool exact;
    const char* text;
  } money_cases[] = {
      {1234.5, false, "~$1,234.50"},          {1234.5, true, "$1,234.50"}, {0, false, "~$0.00"}, {-5, false, "~$-5.00"},
      {1234567.891, false, "~$1,234,567.89"}, {0.125, false, "~$0.12"},
  };
  for (const auto& c : money_cases) EXPECT_EQ(fmt_usd(c.amount, c.exact), c.text) << c.amount;

  struct Text {
    const char* in;
    const char* out;
  } text_cases[] = {
      {"", ""},
      {"a \u2014 b \u2013 c", "a -- b - c"},
      {"\u2018single\u2019 \u201cdouble\u201d", "'single' \"double\""},
      {"wait\u2026 \u2022 item", "wait... * item"},
      {"no\u00a0break", "no break"},
      {"\u20ac5 \u2192 \U0001F600 caf\u00e9", "\u20ac5 \u2192 \U0001F600 caf\u00e9"},  // left to the page layer
  };
  for (const auto& c : text_cases) EXPECT_EQ(sanitize_for_pdf(c.in), c.out) << c.in;

  EXPECT_EQ(category_color("modernization"), GREEN_DARK);
  EXPECT_EQ(category_color("commitment_mismatch"), (Rgb{142, 68, 173}));
  EXPECT_EQ(priority_color("P1"), DANGER);
  for (const char* other : {"p1", "P5", ""}) EXPECT_EQ(priority_color(other), MUTED) << other;
}

TEST(ReportPage, EachOperationMovesThePositionByItsHeight) {
  struct Case {
    const char* name;
    std::function<void(ExecutivePdfReport&)> draw;
    double advance;
  };
  const std::string six_lines(6 * 60, 'x');  // 8.5 pt text in 171 mm holds about 60 x a line
  const std::vector<Case> cases = {
      {"section title", [](ExecutivePdfReport& p) { p.section_title("02", "Waste \u2014 Breakdown"); }, 13},
      {"subsection label", [](ExecutivePdfReport& p) { p.subsection_label("Label"); }, 6},
      {"one-line paragraph", [](ExecutivePdfReport& p) { p.body_text("One line."); }, 7},
      {"one-line note", [](ExecutivePdfReport& p) { p.note_block("Label", "One line."); }, 5 + 4.5 + 3},
      {"header row",
       [](ExecutivePdfReport& p) {
         p.table_header_row({20, 30}, {"A", "B"}, {1});
       },
       6},
  };
  for (const auto& c : cases) {
    ExecutivePdfReport page;
    page.add_page();
    page.set_y(100);
    c.draw(page);
    EXPECT_DOUBLE_EQ(page.get_y(), 100 + c.advance) << c.name;
    EXPECT_DOUBLE_EQ(page.get_x(), 15) << c.name;
    EXPECT_EQ(page.page_no(), 1) << c.name;
  }

  ExecutivePdfReport page;
  page.add_page();
  page.set_y(100);
  page.set_font("Helvetica", "", 8.5);
  const size_t lines = page.wrap_text(171, six_lines).size();
  page.note_block("Label", six_lines);
  EXPECT_DOUBLE_EQ(page.get_y(), 100 + 5 + 4.5 * static_cast<double>(lines) + 3);

  // A header row needs a width for each header; an empty one still ends the line.
  EXPECT_THROW(page.table_header_row({20}, {"A", "B"}), std::out_of_range);
  page.set_xy(40, 150);
  page.cell(10, 4, "x");
  page.table_header_row({}, {});
  EXPECT_DOUBLE_EQ(page.get_y(), 154);
}

TEST(ReportPage, BlocksThatDoNotFitTheRoomLeftStartTheNextPage) {
  // Body content ends at 297 - 22 = 275 mm; a new page's content starts at 15 mm.
  struct Case {
    const char* name;
    double y;
    std::function<void(ExecutivePdfReport&)> draw;
    int page;
  } cases[] = {
      {"note block with room", 240, [](ExecutivePdfReport& p) { p.note_block("L", "Short."); }, 1},
      {"note block short of its 20 mm bar", 260, [](ExecutivePdfReport& p) { p.note_block("L", "Short."); }, 2},
      {"section title with what follows", 230, [](ExecutivePdfReport& p) { p.section_title("01", "T"); }, 1},
      {"section title alone at the foot", 245, [](ExecutivePdfReport& p) { p.section_title("01", "T"); }, 2},
      {"label alone at the foot", 250, [](ExecutivePdfReport& p) { p.subsection_label("L"); }, 2},
  };
  for (const auto& c : cases) {
    ExecutivePdfReport page;
    page.add_page();
    page.set_y(c.y);
    c.draw(page);
    EXPECT_EQ(page.page_no(), c.page) << c.name;
  }
}

TEST(ReportPage, EveryPageCarriesTheBandsAndTheNumberedFooter) {
  ExecutivePdfReport page;
  page.alias_nb_pages();
  for (int i = 0; i < 3; ++i) {
    page.add_page();
    page.body_text("Page body " + std::to_string(i + 1));
  }
  const std::string pdf = page.output();
  const std::string text = flat_text(pdf);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(has(
        text, "Quillmere by Brevinor | " + std::string(PRODUCT_WEB_ADDRESS) + " | Page " + std::to_string(i) + "/3"))
        << text;
    const auto raster = rasterize_page(pdf, i);
    EXPECT_EQ(raster.at_mm(100, 4), (std::array<int, 3>{44, 44, 44})) << "dark band, page " << i;
    EXPECT_EQ(raster.at_mm(5, 8.75), (std::array<int, 3>{172, 232, 73})) << "green band, page " << i;
    EXPECT_EQ(raster.at_mm(100, 12), (std::array<int, 3>{255, 255, 255})) << "below the bands, page " << i;
  }
}

namespace {

// Findings of every kind the board report tells apart.
ScanEnvelope board_envelope() {
  std::vector<Finding> fs = {
      scored(make_finding({.rule_id = "AWS-EBS-001",
                           .category = Category::ORPHANED,
                           .waste = 500.0,
                           .priority = "P1",
                           .confidence = Confidence::HIGH,
                           .resource_id = "vol-0123456789abcdef01",
                           .impact_scope = BlastRadiusLevel::LOW,
                           .remediation = make_remediation({"Snapshot first"}, "Deletes the volume \u2014 for good.",
                                                           {}, false, 10)}),
             0.9),
      scored(make_finding({.rule_id = "AWS-EC2-002",
                           .category = Category::OVERPROVISIONED,
                           .waste = 312.4,
                           .priority = "P2",
                           .resource_id = "i-0aaaaaaaaaaaaaaaa",
                           .remediation = make_remediation({}, "Restart needed.", {}, true, 30)}),
             0.8),
      scored(make_finding({.rule_id = "AWS-EC2-001",
                           .waste = 0.0,
                           .priority = "P3",
                           .resource_id = "i-exactly-twenty-chr",
                           .remediation = make_remediation({}, "Some risk.", {}, true, 15)}),
             0.5),
      scored(
          make_finding({.rule_id = "AWS-EC2-001", .waste = std::nullopt, .priority = "", .resource_id = "i-nolabel"}),
          0.1),
  };
  auto e = make_envelope(fs, {"us-east-1", "eu-west-1"},
                         {{"111", "Production workloads of the retail group", 3, 600.0}, {"222", "Sandbox", 1, 212.4}});
  e.scanned_at = "2025-03-01T09:30:12.123456+00:00";
  e.total_annual_waste_usd = 123456.7;
  e.total_monthly_waste_usd = 1234.5;
  return e;
}

}  // namespace

TEST(BoardReport, CoverSummaryAndBreakdownShowTheScansFigures) {
  const std::string text = flat_text(generate_executive_pdf(board_envelope(), fixed_narrative()));
  for (const char* expected :
       {// cover
        "Quillmere Cloud Waste Report", "Detected waste, prioritized actions, and remediation-ready outputs",
        "Client: acme | Provider: AWS | Profile: deep | Date: 2025-03-01T09:30:12Z",
        "Accounts: 111, 222 (2) | Regions: us-east-1, eu-west-1",
        // 01: cards, tiles, driver line, narrative with numbered recommendations
        "01 Executive Summary",
        "Estimated Annual Savings Total Findings Quick Wins ~$123,457 4 1 ~$1,234.50 / month (estimated) across 3 "
        "categories HIGH conf, LOW blast, >=$5/mo, <=30 min",
        "P1 1 P2 1 P3 1 P4 0 Immediate action Plan this week Schedule review Monitor",
        "Top waste driver: Idle Resources -- ~$0.00/month", "Opening O.", "Top Finding Top finding T.",
        "Maturity Assessment Maturity M.", "1. First -- do this.", "2. Second.",
        // 02: rows by count, percentages of the envelope's total, the account table
        "Idle Resources 2 ~$0.00 ~$0 0.0%", "Orphaned Resources 1 ~$500.00 ~$6,000 40.5%",
        "Overprovisioned Resources 1 ~$312.40 ~$3,749 25.3%", "Total 4 ~$1,234.50 ~$123,457 100.0%",
        "Account Breakdown", "Scan spans 2 AWS accounts.", "111 Production workloads of the 3 ~$600.00 48.6%",
        "222 Sandbox 1 ~$212.40 17.2%",
        // 03: by score, cut resource ids and labels, details under P1 and P2 only
        "P1 vol-0123456789abcdef... AWS-EBS-001 Orphaned Resources HIGH LOW ~$500.00 10m",
        "Risk: Deletes the volume -- for good.", "i-0aaaaaaaaaaaaaaaa AWS-EC2-002 Overprovisioned Resour",
        "Risk: Restart needed.", "i-exactly-twenty-chr AWS-EC2-001 Idle Resources MEDIUM LOW ~$0.00 15m",
        "P4 i-nolabel AWS-EC2-001 Idle Resources MEDIUM LOW ~$0.00 0m",
        // 04
        "04 Methodology", "Scope and Pricing Assumptions", "Lookback Period", "Confidence Methodology",
        "Detection Coverage", "Definitions", "Confidence (HIGH / MEDIUM / LOW)", "Blast Radius (HIGH / MEDIUM / LOW)",
        "Priority (P1 - P4)", "Quick Win"}) {
    EXPECT_TRUE(has(text, expected)) << expected << "\nin: " << text;
  }
  // The P1 row's explanation is the explanation module's, sanitised.
  const auto envelope = board_envelope();
  const std::string expl =
      sanitize_for_pdf(build_remediation_explanation(envelope.findings[0], envelope.findings[0].remediation));
  EXPECT_TRUE(has(text, expl.substr(0, 40))) << expl;
  EXPECT_FALSE(has(text, "Risk: Some risk.")) << "a P3 row has no detail lines";
  EXPECT_FALSE(has(text, "additional findings not shown"));
  EXPECT_FALSE(has(text, "Pricing Basis")) << "the narrative's caveat is empty";
  EXPECT_FALSE(has(text, "Narrative Analysis"));
  EXPECT_FALSE(has(text, "retail")) << "account names are cut to 28 characters";
}

TEST(BoardReport, NarrativeAnalysisAndCaveatFollowTheNarrative) {
  struct Case {
    const char* name;
    std::function<void(ExecutiveNarrative&)> change;
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"blank analysis: the fixed note, no recommendations",
       [](ExecutiveNarrative& n) {
         n.top_finding = "   ";
         n.maturity_assessment = "";
       },
       {"Opening O.", "Narrative Analysis", "Enhanced narrative analysis is not available for this report."},
       {"Top Finding", "Recommendations", "First -- do this."}},
      {"maturity only",
       [](ExecutiveNarrative& n) { n.top_finding = "\n"; },
       {"Maturity Assessment", "Recommendations"},
       {"Top Finding", "Narrative Analysis"}},
      {"no recommendations",
       [](ExecutiveNarrative& n) { n.recommendations.clear(); },
       {"Top Finding"},
       {"Recommendations"}},
      {"a caveat with an em dash",
       [](ExecutiveNarrative& n) { n.pricing_caveat = "Partly CUR-priced \u2014 check the rest."; },
       {"Pricing Basis Partly CUR-priced -- check the rest."},
       {}},
  };
  for (const auto& c : cases) {
    ExecutiveNarrative n = fixed_narrative();
    c.change(n);
    const std::string text = flat_text(generate_executive_pdf(board_envelope(), n));
    for (const auto& p : c.present) EXPECT_TRUE(has(text, p)) << c.name << ": " << p;
    for (const auto& a : c.absent) EXPECT_FALSE(has(text, a)) << c.name << ": " << a;
  }
}

TEST(BoardReport, ScopeLineTakesAccountsFromSummariesElseFindings) {
  struct Case {
    const char* name;
    std::vector<AccountSummary> summaries;
    std::vector<std::string> finding_accounts;
    std::vector<std::string> regions;
    std::string scope;
  } cases[] = {
      {"summaries",
       {{"111", "A", 0, 0}, {"222", "B", 0, 0}},
       {"999"},
       {"us-east-1"},
       "Accounts: 111, 222 (2) | Regions: us-east-1"},
      {"summaries without ids",
       {{"", "A", 0, 0}},
       {"a1", "a2", "a1"},
       {"us-east-1"},
       "Accounts: a1, a2 (2) | Regions: us-east-1"},
      {"no account anywhere", {}, {""}, {"us-east-1", "eu-west-1"}, "Regions: us-east-1, eu-west-1 01"},
      {"no regions", {}, {"a1"}, {}, "Accounts: a1 (1) | Regions: 01 Executive Summary"},
  };
  for (const auto& c : cases) {
    std::vector<Finding> fs;
    for (const auto& a : c.finding_accounts) fs.push_back(make_finding({.account_id = a}));
    const auto e = make_envelope(fs, c.regions, c.summaries);
    const std::string text = flat_text(generate_executive_pdf(e));
    EXPECT_TRUE(has(text, c.scope)) << c.name << "\nin: " << text.substr(0, 400);
    if (c.finding_accounts == std::vector<std::string>{""}) {
      EXPECT_FALSE(has(text, "Accounts:")) << c.name;
    }
  }
}

TEST(BoardReport, ThePriorityQueueShowsTwentyFiveRowsAndCountsTheRest) {
  struct Case {
    int findings;
    const char* overflow;  // nullptr: no overflow line
  } cases[] = {{0, nullptr},
               {25, nullptr},
               {26, "... and 1 additional findings not shown."},
               {40, "... and 15 additional findings not shown."}};
  for (const auto& c : cases) {
    std::vector<Finding> fs;
    for (int i = 0; i < c.findings; ++i) {
      fs.push_back(scored(make_finding({.waste = 1.0, .priority = "P3", .resource_id = "res-" + std::to_string(i)}),
                          1.0 - i / 100.0));
    }
    const std::string text = flat_text(generate_executive_pdf(make_envelope(fs)));
    EXPECT_TRUE(has(text, "Showing top 25.")) << c.findings;
    EXPECT_EQ(has(text, "additional findings not shown"), c.overflow != nullptr) << c.findings;
    if (c.overflow) {
      EXPECT_TRUE(has(text, c.overflow)) << c.findings;
    }
    for (int i = 0; i < c.findings; ++i) {
      EXPECT_EQ(has(text, "P3 res-" + std::to_string(i) + " "), i < 25) << c.findings << " findings, row " << i;
    }
  }
}

TEST(BoardReport, AnEmptyScanStillMakesTheWholeReport) {
  const auto e = make_envelope({});
  const std::string text = flat_text(generate_executive_pdf(e));
  for (const char* expected : {"01 Executive Summary", "~$0 0 0 ~$0.00 / month (estimated) across 0 categories",
                               "P1 0 P2 0 P3 0 P4 0", "Total 0 ~$0.00 ~$0 100.0%", "03 Priority Queue",
                               // no rows between the queue's header and the page's foot
                               "Showing top 25. Pri Resource Rule Category Confidence Blast Waste / mo Effort "
                               "Quillmere by Brevinor",
                               "04 Methodology", "Quick Win"}) {
    EXPECT_TRUE(has(text, expected)) << expected << "\nin: " << text;
  }
  EXPECT_FALSE(has(text, "Top waste driver"));
  EXPECT_FALSE(has(text, "Account Breakdown"));
  // A long row may end its line right after the id.
  for (const auto& row : get_rule_coverage_data()) EXPECT_TRUE(has(text, row.rule_id)) << row.rule_id;
}

TEST(BoardReport, FiveHundredFindingsKeepEveryRowAndBlockWholeOnItsPage) {
  std::vector<Finding> fs;
  for (int i = 0; i < 500; ++i) {
    const bool urgent = i < 25;
    const std::string tag = "RISK" + std::to_string(i);
    fs.push_back(scored(make_finding({.rule_id = "AWS-EBS-001",
                                      .category = Category::ORPHANED,
                                      .waste = 10.0 + i,
                                      .priority = urgent ? "P1" : "P4",
                                      .confidence = Confidence::HIGH,
                                      .resource_id = "vol-" + std::to_string(i),
                                      .remediation = make_remediation({"Check A", "Check B", "Check C"},
                                                                      tag + " deletes the volume.")}),
                        urgent ? 0.9 : 0.1));
  }
  const std::string pdf = generate_executive_pdf(make_envelope(fs));
  const std::string text = flat_text(pdf);
  EXPECT_TRUE(has(text, "... and 475 additional findings not shown.")) << text;
  EXPECT_TRUE(has(text, "Total 500 "));

  // Each P1 row, its explanation and its risk line share one page; so do each note's label and its last words.
  const auto words = pdf_words(pdf);
  std::set<int> pages_used;
  for (int i = 0; i < 25; ++i) {
    const int row_page = page_of(words, "vol-" + std::to_string(i));
    ASSERT_GT(row_page, 0) << i;
    EXPECT_EQ(page_of(words, "RISK" + std::to_string(i)), row_page) << "row " << i;
    pages_used.insert(row_page);
  }
  EXPECT_GT(pages_used.size(), 1u) << "the queue should run over a page break for this test to mean something";
  // A note's label word and the last word of its text, each last seen in the note itself.
  const std::pair<const char*, const char*> notes[] = {{"Lookback", "days)."}, {"Win", "risk."}};
  for (const auto& [label, last] : notes) {
    EXPECT_EQ(page_of(words, last, true), page_of(words, label, true)) << label;
  }
  for (int p = 1; p <= pdf_page_count(pdf); ++p) {
    EXPECT_TRUE(has(text, "Page " + std::to_string(p) + "/" + std::to_string(pdf_page_count(pdf)))) << p;
  }

  // The briefing of the same scan lists all 500.
  const std::string html = generate_executive_html(make_envelope(fs));
  EXPECT_TRUE(has(html, "500 findings, highest priority first."));
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(has(html, ">vol-" + std::to_string(i) + "<")) << i;
}

TEST(BoardReport, TheNarrativeArgumentIsOptionalAndUsedAsGiven) {
  const auto e = board_envelope();
  const std::string by_default = generate_executive_pdf(e);
  EXPECT_EQ(generate_executive_pdf(e, std::nullopt), by_default);
  EXPECT_EQ(generate_executive_pdf(e, generate_narrative(e)), by_default);
  const std::string text = flat_text(generate_executive_pdf(e, fixed_narrative()));
  EXPECT_TRUE(has(text, "Opening O."));
  EXPECT_FALSE(has(text, generate_narrative(e).opening.substr(0, 30)));
}

// ---------------------------------------------------------------- briefing

TEST(ExecutiveBriefing, ContextHoldsTheSeventeenEntriesInOrder) {
  const auto e = make_envelope({}, {"eu-west-1"}, {{"111", "Prod", 0, 0.0}, {"", "NoId", 0, 0.0}, {"111", "", 0, 0}});
  const Value ctx = executive_html_context(e, fixed_narrative());
  EXPECT_EQ(keys_of(ctx),
            (std::vector<std::string>{"tenant_id", "provider", "scan_profile", "regions", "scanned_at", "manifest_hash",
                                      "finding_count", "monthly_waste", "annual_waste", "category_count",
                                      "priority_counts", "quick_wins", "spend_context_pct", "category_rows", "hit_list",
                                      "narrative", "accounts"}));
  EXPECT_EQ(ctx["provider"], "aws");  // as stored
  EXPECT_EQ(ctx["finding_count"], 0);
  EXPECT_EQ(ctx["category_count"], 0);
  EXPECT_EQ(ctx["priority_counts"], Value::object());
  EXPECT_EQ(ctx["category_rows"], Value::array());
  EXPECT_EQ(ctx["hit_list"], Value::array());
  EXPECT_EQ(ctx["quick_wins"], 0);
  EXPECT_TRUE(ctx["spend_context_pct"].is_null());
  EXPECT_EQ(ctx["accounts"], Value::array({"111", "111"}));  // from the summaries, repeats kept
  EXPECT_EQ(ctx["narrative"], fixed_narrative().to_dict());
  EXPECT_EQ(ctx["manifest_hash"], e.integrity_checksum);
}

TEST(ExecutiveBriefing, RowsCountsAndTheHitListFollowTheFindings) {
  std::vector<Finding> fs = {
      scored(make_finding({.category = Category::IDLE, .waste = 0.0, .priority = "P2", .resource_id = "a"}), 0.2),
      scored(make_finding({.category = Category::MODERNIZATION,
                           .waste = 0.0,
                           .priority = "P1",
                           .resource_id = "b",
                           .account_id = "222",
                           .remediation = make_remediation({}, "r", {}, true, 45)}),
             0.2),
      scored(make_finding(
                 {.category = Category::IDLE, .waste = std::nullopt, .priority = std::nullopt, .resource_id = "c"}),
             0.0),
      scored(make_finding({.category = Category::MODERNIZATION, .waste = 0.0, .priority = "", .resource_id = "d"}),
             0.9),
      scored(make_finding({.category = Category::ORPHANED, .waste = 0.0, .priority = "P2", .resource_id = "e"}), 0.5),
  };
  for (int i = 0; i < 30; ++i) {
    fs.push_back(scored(
        make_finding(
            {.category = Category::ORPHANED, .waste = 0.0, .priority = "P4", .resource_id = "x" + std::to_string(i)}),
        0.01));
  }
  auto e = make_envelope(fs);
  e.total_monthly_waste_usd = 0;  // a zero total divides by 1
  const Value ctx = executive_html_context(e, fixed_narrative());

  // By count; idle and modernization tie at 2 and keep the order they first appear in.
  EXPECT_EQ(column(ctx["category_rows"], "label"),
            (std::vector<std::string>{"Orphaned Resources", "Idle Resources", "Modernization Opportunities"}));
  EXPECT_EQ(column(ctx["category_rows"], "color"), (std::vector<std::string>{"#E74C3C", "#F39C12", "#95A5A6"}));
  for (const auto& row : ctx["category_rows"]) EXPECT_EQ(row["pct"], 0.0);
  EXPECT_EQ(keys_of(ctx["category_rows"][0]),
            (std::vector<std::string>{"label", "count", "monthly_waste", "annual_waste", "pct", "color"}));

  EXPECT_EQ(keys_of(ctx["priority_counts"]), (std::vector<std::string>{"P2", "P1", "P4"}));
  EXPECT_EQ(ctx["priority_counts"]["P2"], 2);
  EXPECT_EQ(ctx["priority_counts"]["P4"], 30);

  const Value& hits = ctx["hit_list"];
  ASSERT_EQ(hits.size(), fs.size()) << "every finding is listed";
  const std::vector<std::string> order = column(hits, "resource_id");
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"d", "e", "a", "b", "x0"}));  // by score; ties keep envelope order
  EXPECT_EQ(order.back(), "c");
  EXPECT_EQ(keys_of(hits[0]),
            (std::vector<std::string>{"priority_label", "resource_id", "rule_id", "category", "confidence",
                                      "impact_scope", "monthly_waste", "effort_minutes"}));
  EXPECT_EQ(hits[0]["priority_label"], "P4");  // empty label shown as P4
  EXPECT_EQ(hits[0]["category"], "Modernization Opportunities");
  EXPECT_EQ(hits[3]["effort_minutes"], 45);
  EXPECT_EQ(hits[0]["effort_minutes"], 0);
  EXPECT_EQ(hits.back()["monthly_waste"], 0.0);
  EXPECT_EQ(ctx["accounts"], Value::array({"111111111111", "222"}));  // no summaries: distinct finding accounts
}

TEST(ExecutiveBriefing, ThePageShowsTheHeadlineSectionsAndEveryFinding) {
  std::vector<Finding> fs;
  for (int i = 0; i < 30; ++i) {
    fs.push_back(scored(
        make_finding({.waste = 10.0 + i, .priority = i < 3 ? "P1" : "P3", .resource_id = "res-" + std::to_string(i)}),
        1.0 - i / 100.0));
  }
  auto e = make_envelope(fs);
  e.spend_context_pct = 12.5;
  ExecutiveNarrative n = fixed_narrative();
  n.account_breakdown = "Accounts A.";
  n.pricing_caveat = "Caveat <b>K</b>.";
  const std::string html = generate_executive_html(e, n);
  for (const char* expected : {"<!DOCTYPE html>", "Headline H", "Opening O.", "Top finding T.", "Accounts A.",
                               "Categories C.", "Maturity M.", "First \u2014 do this.", "Caveat &lt;b&gt;K&lt;/b&gt;.",
                               "12.5% of spend", "30 findings, highest priority first."}) {
    EXPECT_TRUE(has(html, expected)) << expected;
  }
  for (int i = 0; i < 30; ++i) {
    const std::string row = "<span class=\"rid\">res-" + std::to_string(i) + "</span>";
    EXPECT_TRUE(has(html, row)) << row;
    EXPECT_TRUE(has(html, "~$" + std::to_string(10 + i) + ".00")) << i;
  }
  size_t p1 = 0;
  for (size_t pos = html.find(">P1</span>"); pos != std::string::npos; pos = html.find(">P1</span>", pos + 1)) ++p1;
  EXPECT_EQ(p1, 3u);

  // Without a narrative the fixed-logic one is written; without a spend share none is printed.
  const std::string plain = generate_executive_html(make_envelope({}));
  EXPECT_TRUE(has(plain, generate_narrative(make_envelope({})).headline));
  EXPECT_FALSE(has(plain, "% of spend"));
  EXPECT_TRUE(has(plain, "No findings"));
}
