// The board-level PDF report: the figures computed once from the envelope,
// then the cover and the four sections drawn in order on one page object.
// Every table row, note block and coverage row is drawn only where it fits
// whole; otherwise it starts the next page.
#include <algorithm>
#include <functional>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/output/briefing_pdf.hpp"
#include "quillmere/output/category_label.hpp"
#include "quillmere/output/coverage.hpp"
#include "quillmere/output/explanation.hpp"
#include "quillmere/output/scan_accounts.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/strings.hpp"
#include "quillmere/util/utf8.hpp"

namespace quillmere {

using namespace briefing;
using narrative_detail::category_val;
using narrative_detail::Counter;
using narrative_detail::waste_of;
using narrative_detail::WasteTally;
using pdf::After;
using pdf::Align;
using pdf::RectStyle;

namespace {

// What every section reads; computed before the first one is drawn.
struct BoardFigures {
  const ExecutiveNarrative& narrative;
  const std::vector<Finding>& findings;
  double monthly = 0;
  double annual = 0;
  Counter cat_counter{};
  WasteTally cat_waste{};
  Counter priority_counter{};
  long long quick_wins = 0;
  std::vector<const Finding*> sorted_findings{};
  std::optional<std::string> top_cat_name{};
  double top_cat_waste = 0;
};

BoardFigures compute_figures(const ScanEnvelope& envelope, const ExecutiveNarrative& narrative) {
  BoardFigures fig{narrative, envelope.findings};
  fig.monthly = envelope.total_monthly_waste_usd;
  fig.annual = envelope.total_annual_waste_usd;
  for (const auto& f : fig.findings) {
    fig.cat_counter.add(category_val(f), 1);
    fig.cat_waste.add(category_val(f), waste_of(f));
  }
  for (const auto& f : fig.findings) {
    if (f.priority_label && !f.priority_label->empty()) fig.priority_counter.add(*f.priority_label, 1);
  }
  for (const auto& f : fig.findings) fig.quick_wins += is_quick_win(f) ? 1 : 0;
  for (const auto& f : fig.findings) fig.sorted_findings.push_back(&f);
  const auto score = [](const Finding* f) { return f->priority_score.value_or(0.0); };
  std::stable_sort(fig.sorted_findings.begin(), fig.sorted_findings.end(),
                   [&](const Finding* a, const Finding* b) { return score(a) > score(b); });
  if (!fig.cat_counter.empty()) {
    const std::string top = fig.cat_counter.most_common().front().first;
    fig.top_cat_name = report_category_label(top);
    fig.top_cat_waste = fig.cat_waste.get(top);
  }
  return fig;
}

std::string percent_text(double pct) { return fixed(pct, 1) + "%"; }

// The first `n` characters, and "..." when more were cut off.
std::string shortened(const std::string& text, size_t n) {
  return utf8_length(text) <= n ? text : utf8_prefix(text, n) + "...";
}

// ----------------------------------------------------------------- cover

void draw_cover(ExecutivePdfReport& pdf, const ScanEnvelope& envelope) {
  pdf.set_fill_color(DARK);
  pdf.rect(0, 12, 210, 36, RectStyle::FILL);
  pdf.set_xy(15, 16);
  pdf.set_font("Helvetica", "B", 20);
  pdf.set_text_color(WHITE);
  pdf.cell(0, 10, "Quillmere Cloud Waste Report", {.after = After::NEXT_LINE});
  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 9);
  pdf.set_text_color(GREEN);
  pdf.cell(0, 5, "Detected waste, prioritized actions, and remediation-ready outputs", {.after = After::NEXT_LINE});
  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 8);
  pdf.set_text_color(LIGHT);
  const std::string meta = "Client: " + envelope.tenant_id + "  |  Provider: " + to_upper(envelope.provider) +
                           "  |  Profile: " + envelope.scan_profile +
                           "  |  Date: " + envelope.scanned_at.substr(0, 19) + "Z";
  pdf.cell(0, 5, sanitize_for_pdf(meta), {.after = After::NEXT_LINE});

  const std::vector<std::string> accounts = scan_account_ids(envelope);
  std::vector<std::string> scope_parts;
  if (!accounts.empty()) {
    scope_parts.push_back("Accounts: " + join(accounts, ", ") + " (" + std::to_string(accounts.size()) + ")");
  }
  scope_parts.push_back("Regions: " + join(envelope.regions, ", "));
  pdf.set_x(15);
  pdf.cell(0, 5, sanitize_for_pdf(join(scope_parts, "  |  ")), {.after = After::NEXT_LINE});
  pdf.set_y(52);
  pdf.ln(4);
}

// ----------------------------------------------------- 01 executive summary

void draw_executive_summary(ExecutivePdfReport& pdf, const BoardFigures& fig) {
  pdf.section_title("01", "Executive Summary");

  const double box_w = 56, box_h = 26, gap = 6, x_start = 15;
  const double y_kpi = pdf.get_y();
  const auto kpi_box = [&](double x, const std::string& label, const std::string& value, const std::string& sub,
                           Rgb value_color) {
    pdf.set_fill_color(LIGHT);
    pdf.rect(x, y_kpi, box_w, box_h, RectStyle::FILL);
    pdf.set_fill_color(DARK);
    pdf.rect(x, y_kpi, 2.5, box_h, RectStyle::FILL);
    pdf.set_xy(x + 4, y_kpi + 3);
    pdf.set_font("Helvetica", "", 7);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(box_w - 4, 3.5, label);
    pdf.set_xy(x + 4, y_kpi + 8);
    pdf.set_font("Helvetica", "B", 15);
    pdf.set_text_color(value_color);
    pdf.cell(box_w - 4, 8, value);
    pdf.set_xy(x + 4, y_kpi + 19);
    pdf.set_font("Helvetica", "", 7.5);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(box_w - 4, 4, sub);
  };
  const double x2 = x_start + box_w + gap, x3 = x2 + box_w + gap;
  kpi_box(x_start, "Estimated Annual Savings", "~$" + commafy(fig.annual, 0),
          fmt_usd(fig.monthly) + " / month (estimated)", DANGER);
  kpi_box(x2, "Total Findings", std::to_string(fig.findings.size()),
          "across " + std::to_string(fig.cat_counter.size()) + " categories", DARK);
  kpi_box(x3, "Quick Wins", std::to_string(fig.quick_wins), "HIGH conf, LOW blast, >=$5/mo, <=30 min",
          fig.quick_wins > 0 ? GREEN_DARK : DARK);
  pdf.set_y(y_kpi + box_h + 8);

  struct PriorityTile {
    const char* label;
    const char* sub;
    Rgb color;
  };
  static const PriorityTile kPriMeta[] = {
      {"P1", "Immediate action", DANGER},
      {"P2", "Plan this week", WARNING},
      {"P3", "Schedule review", INFO},
      {"P4", "Monitor", MUTED},
  };
  const double y_pri = pdf.get_y(), pri_box_w = 42, pri_box_h = 18, pri_gap = 4;
  for (size_t idx = 0; idx < 4; ++idx) {
    const PriorityTile& t = kPriMeta[idx];
    const double x = 15 + static_cast<double>(idx) * (pri_box_w + pri_gap);
    pdf.set_fill_color(LIGHT);
    pdf.rect(x, y_pri, pri_box_w, pri_box_h, RectStyle::FILL);
    pdf.set_fill_color(t.color);
    pdf.rect(x, y_pri, 2.5, pri_box_h, RectStyle::FILL);
    pdf.set_xy(x + 5, y_pri + 2);
    pdf.set_font("Helvetica", "B", 10);
    pdf.set_text_color(t.color);
    pdf.cell(12, 5, t.label);
    pdf.set_xy(x + 17, y_pri + 1.5);
    pdf.set_font("Helvetica", "B", 14);
    pdf.set_text_color(DARK);
    pdf.cell(20, 7, std::to_string(fig.priority_counter.get(t.label)));
    pdf.set_xy(x + 5, y_pri + 11);
    pdf.set_font("Helvetica", "", 7);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(36, 4, t.sub);
  }
  pdf.set_y(y_pri + pri_box_h + 8);

  if (fig.top_cat_name && !fig.top_cat_name->empty() && !fig.findings.empty()) {
    pdf.set_font("Helvetica", "", 9);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(0, 5, "Top waste driver: " + *fig.top_cat_name + " -- " + fmt_usd(fig.top_cat_waste) + "/month",
             {.after = After::NEXT_LINE});
    pdf.ln(2);
  }

  const ExecutiveNarrative& n = fig.narrative;
  if (!n.opening.empty()) pdf.body_text(n.opening);
  const bool has_top = !strip_whitespace(n.top_finding).empty();
  const bool has_maturity = !strip_whitespace(n.maturity_assessment).empty();
  if (has_top || has_maturity) {
    pdf.ln(2);
    if (has_top) {
      pdf.subsection_label("Top Finding");
      pdf.body_text(n.top_finding);
    }
    if (has_maturity) {
      pdf.subsection_label("Maturity Assessment");
      pdf.body_text(n.maturity_assessment);
    }
    if (!n.recommendations.empty()) {
      pdf.subsection_label("Recommendations");
      pdf.set_font("Helvetica", "", 9.5);
      pdf.set_text_color(DARK);
      for (size_t i = 0; i < n.recommendations.size(); ++i) {
        const std::string text = sanitize_for_pdf("  " + std::to_string(i + 1) + ".  " + n.recommendations[i]);
        pdf.ensure_room(5.0 * static_cast<double>(pdf.wrap_text(0, text).size()));
        pdf.multi_cell(0, 5, text);
        pdf.ln(0.5);
      }
      pdf.ln(3);
    }
  } else {
    pdf.note_block("Narrative Analysis",
                   "Enhanced narrative analysis is not available for this report. Review the Waste Breakdown and "
                   "Priority Queue sections below for deterministic scan output.");
  }
  pdf.ln(10);
}

// ------------------------------------------------------ 02 waste breakdown

void draw_waste_breakdown(ExecutivePdfReport& pdf, const ScanEnvelope& envelope, const BoardFigures& fig) {
  pdf.section_title("02", "Waste Breakdown");

  const std::vector<double> col_w = {65, 18, 32, 32, 24};
  const std::vector<std::string> hdrs = {"Category", "Findings", "Est. Monthly Waste", "Est. Annual Waste",
                                         "% of Total"};
  const std::set<size_t> right = {2, 3, 4};
  const double total_row_w = 171;
  pdf.ensure_room(6 + 5.5);
  pdf.set_font("Helvetica", "B", 8);
  pdf.set_fill_color(DARK);
  pdf.set_text_color(WHITE);
  for (size_t i = 0; i < hdrs.size(); ++i) {
    pdf.cell(col_w[i], 6, hdrs[i], {.align = right.count(i) ? Align::RIGHT : Align::LEFT, .fill = true});
  }
  pdf.ln(6);

  const double total_waste_ref = fig.monthly > 0 ? fig.monthly : 1.0;
  size_t row_idx = 0;
  for (const auto& [cat, count] : fig.cat_counter.most_common()) {
    const double waste = fig.cat_waste.get(cat);
    const double pct = waste / total_waste_ref * 100;
    pdf.ensure_room(5.5);
    if (row_idx % 2 == 1) {
      pdf.set_fill_color(LIGHT);
      pdf.rect(15, pdf.get_y(), total_row_w, 5.5, RectStyle::FILL);
    }
    pdf.set_font("Helvetica", "B", 8.5);
    pdf.set_text_color(category_color(cat));
    pdf.cell(65, 5.5, sanitize_for_pdf(report_category_label(cat)));
    pdf.set_font("Helvetica", "", 8.5);
    pdf.set_text_color(DARK);
    pdf.cell(18, 5.5, std::to_string(count));
    pdf.cell(32, 5.5, fmt_usd(waste), {.align = Align::RIGHT});
    pdf.cell(32, 5.5, "~$" + commafy(waste * 12, 0), {.align = Align::RIGHT});
    pdf.cell(24, 5.5, percent_text(pct), {.align = Align::RIGHT});
    pdf.ln(5.5);
    ++row_idx;
  }

  pdf.ensure_room(6);
  pdf.set_font("Helvetica", "B", 8.5);
  pdf.set_fill_color(DARK);
  pdf.set_text_color(WHITE);
  const double fill_y = pdf.get_y();
  pdf.rect(15, fill_y, total_row_w, 6, RectStyle::FILL);
  pdf.set_xy(15, fill_y);
  pdf.cell(65, 6, "Total");
  pdf.cell(18, 6, std::to_string(fig.findings.size()));
  pdf.cell(32, 6, fmt_usd(fig.monthly), {.align = Align::RIGHT});
  pdf.cell(32, 6, "~$" + commafy(fig.annual, 0), {.align = Align::RIGHT});
  pdf.cell(24, 6, "100.0%", {.align = Align::RIGHT});
  pdf.ln(10);

  const auto& summaries = envelope.account_summaries;
  if (summaries.size() <= 1) return;
  pdf.subsection_label("Account Breakdown");
  pdf.set_font("Helvetica", "", 9);
  pdf.set_text_color(TEXT_MED);
  pdf.cell(0, 5, "Scan spans " + std::to_string(summaries.size()) + " AWS accounts.", {.after = After::NEXT_LINE});
  pdf.ln(1);
  pdf.ensure_room(6 + 5.5);
  pdf.table_header_row({42, 48, 22, 36, 28},
                       {"Account ID", "Account Name", "Findings", "Est. Monthly Waste", "% Total"}, {2, 3, 4});
  std::vector<const AccountSummary*> sorted_accts;
  for (const auto& s : summaries) sorted_accts.push_back(&s);
  std::stable_sort(sorted_accts.begin(), sorted_accts.end(), [](const AccountSummary* a, const AccountSummary* b) {
    return a->monthly_waste_usd > b->monthly_waste_usd;
  });
  for (size_t ri = 0; ri < sorted_accts.size(); ++ri) {
    const AccountSummary& acct = *sorted_accts[ri];
    const double acct_waste = acct.monthly_waste_usd;
    const double pct_a = acct_waste / total_waste_ref * 100;
    pdf.ensure_room(5.5);
    if (ri % 2 == 1) {
      pdf.set_fill_color(LIGHT);
      pdf.rect(15, pdf.get_y(), 176, 5.5, RectStyle::FILL);
    }
    pdf.set_font("Helvetica", "", 8.5);
    pdf.set_text_color(DARK);
    pdf.cell(42, 5.5, acct.account_id);
    pdf.cell(48, 5.5, sanitize_for_pdf(utf8_prefix(acct.account_name, 28)));
    pdf.cell(22, 5.5, std::to_string(acct.finding_count), {.align = Align::RIGHT});
    pdf.cell(36, 5.5, fmt_usd(acct_waste), {.align = Align::RIGHT});
    pdf.cell(28, 5.5, percent_text(pct_a), {.align = Align::RIGHT});
    pdf.ln(5.5);
  }
  pdf.ln(10);
}

// ------------------------------------------------------- 03 priority queue

constexpr size_t kQueueRows = 25;

void draw_priority_queue(ExecutivePdfReport& pdf, const BoardFigures& fig) {
  pdf.section_title("03", "Priority Queue");
  pdf.set_font("Helvetica", "", 9);
  pdf.set_text_color(TEXT_MED);
  pdf.multi_cell(0, 4.5,
                 "Findings ranked by actionability: waste impact, confidence, blast radius, and estimated remediation "
                 "effort. Showing top 25.");
  pdf.ln(2);

  const std::vector<double> pq_cols = {11, 35, 22, 34, 18, 15, 26, 15};
  pdf.ensure_room(6 + 5.5);
  pdf.table_header_row(pq_cols, {"Pri", "Resource", "Rule", "Category", "Confidence", "Blast", "Waste / mo", "Effort"},
                       {6, 7});
  const double sub_x = 15 + pq_cols[0];
  const double sub_w = 165;  // the Resource column to the table's right edge

  const size_t shown = std::min(kQueueRows, fig.sorted_findings.size());
  for (size_t row_idx = 0; row_idx < shown; ++row_idx) {
    const Finding& f = *fig.sorted_findings[row_idx];
    const std::string cat = category_val(f);
    const std::string p_label = f.priority_label && !f.priority_label->empty() ? *f.priority_label : "P4";
    const double waste = waste_of(f);
    const int effort = f.remediation ? f.remediation->estimated_effort_minutes() : 0;
    const std::string resource = shortened(f.resource_id, 20);
    const std::string* known = known_report_category_label(cat);
    const std::string cat_label = utf8_prefix(known ? *known : cat, 22);

    // The detail lines are worked out first, so that the row and its details are kept on one page.
    std::string expl, risk;
    const bool details = (p_label == "P1" || p_label == "P2") && f.remediation.has_value();
    if (details) {
      expl = build_remediation_explanation(f, f.remediation);
      risk = f.remediation->risk_summary();
    }
    double height = 5.5;
    if (!expl.empty() || !risk.empty()) {
      pdf.set_font("Helvetica", "I", 7.5);
      if (!expl.empty()) height += 3.5 * static_cast<double>(pdf.wrap_text(sub_w, sanitize_for_pdf(expl)).size());
      if (!risk.empty()) height += 3.5;
      height += 1;
    }
    pdf.ensure_room(height);

    if (row_idx % 2 == 1) {
      pdf.set_fill_color(LIGHT);
      pdf.rect(15, pdf.get_y(), 176, 5.5, RectStyle::FILL);
    }
    pdf.set_font("Helvetica", "B", 8);
    pdf.set_text_color(priority_color(p_label));
    pdf.cell(11, 5.5, p_label);
    pdf.set_font("Helvetica", "", 8);
    pdf.set_text_color(DARK);
    pdf.cell(35, 5.5, sanitize_for_pdf(resource));
    pdf.cell(22, 5.5, f.rule_id);
    pdf.cell(34, 5.5, sanitize_for_pdf(cat_label));
    pdf.cell(18, 5.5, to_string(f.confidence));
    pdf.cell(15, 5.5, to_string(f.impact_scope));
    pdf.set_font("Helvetica", "B", 8);
    pdf.cell(26, 5.5, fmt_usd(waste), {.align = Align::RIGHT});
    pdf.set_font("Helvetica", "", 8);
    pdf.cell(15, 5.5, std::to_string(effort) + "m", {.align = Align::RIGHT});
    pdf.ln();

    if (expl.empty() && risk.empty()) continue;
    if (!expl.empty()) {
      pdf.set_font("Helvetica", "I", 7.5);
      pdf.set_text_color(TEXT_MED);
      pdf.set_x(sub_x);
      pdf.multi_cell(sub_w, 3.5, sanitize_for_pdf(expl));
    }
    if (!risk.empty()) {
      pdf.set_font("Helvetica", "B", 7.5);
      pdf.set_text_color(f.remediation->reversible() ? Rgb{184, 119, 8} : Rgb{192, 57, 43});
      pdf.set_x(sub_x);
      pdf.cell(sub_w, 3.5, sanitize_for_pdf("Risk: " + risk), {.after = After::NEXT_LINE});
    }
    pdf.ln(1);
  }

  if (fig.sorted_findings.size() > kQueueRows) {
    pdf.set_font("Helvetica", "I", 8);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(0, 5,
             "... and " + std::to_string(fig.sorted_findings.size() - kQueueRows) + " additional findings not shown.",
             {.after = After::NEXT_LINE});
  }
  pdf.ln(10);
}

// --------------------------------------------------------- 04 methodology

void draw_methodology(ExecutivePdfReport& pdf, const BoardFigures& fig) {
  pdf.section_title("04", "Methodology");
  pdf.subsection_label("Scope and Pricing Assumptions");
  pdf.ln(2);
  if (!fig.narrative.pricing_caveat.empty()) pdf.note_block("Pricing Basis", fig.narrative.pricing_caveat);
  pdf.note_block("Lookback Period",
                 "Metric-based rules (idle, overprovisioned, schedule-blind) use a 14-day CloudWatch lookback window. "
                 "Orphaned resource rules use age thresholds of 14-90 days depending on resource type. Commitment "
                 "rules use the Cost Explorer lookback period (typically 30 days).");
  pdf.note_block("Confidence Methodology",
                 "Confidence scores (HIGH/MEDIUM/LOW) are computed from weighted signals including resource age, "
                 "utilization metrics, tagging status, and observation window duration. Each finding's evidence "
                 "section contains the specific signals used.");
  pdf.ln(4);

  const std::vector<CoverageRow> coverage = get_rule_coverage_data();
  if (!coverage.empty()) {
    pdf.subsection_label("Detection Coverage");
    pdf.ln(2);
    pdf.ensure_room(6 + 5);
    pdf.table_header_row({25, 42, 113}, {"Rule ID", "Category", "Detection"}, {});
    for (size_t i = 0; i < coverage.size(); ++i) {
      const CoverageRow& rule = coverage[i];
      pdf.set_fill_color(i % 2 == 0 ? LIGHT : WHITE);
      pdf.set_font("Helvetica", "", 7.5);
      pdf.set_text_color(DARK);
      const std::string description = sanitize_for_pdf(rule.description);
      pdf.ensure_room(5.0 * static_cast<double>(pdf.wrap_text(113, description).size()));
      const double row_x = pdf.get_x();
      pdf.cell(25, 5, rule.rule_id, {.fill = true});
      pdf.cell(42, 5, rule.category_label, {.fill = true});
      pdf.multi_cell(113, 5, description, {.fill = true});
      if (pdf.get_x() != row_x) pdf.set_x(row_x);
    }
    pdf.ln(6);
  }

  pdf.subsection_label("Definitions");
  pdf.ln(2);
  pdf.note_block("Confidence (HIGH / MEDIUM / LOW)",
                 "How certain the detection is. Based on signal strength, data quality, and corroborating evidence. "
                 "HIGH means multiple strong signals agree; LOW means limited data or ambiguous indicators.");
  pdf.note_block("Blast Radius (HIGH / MEDIUM / LOW)",
                 "Potential operational impact if the remediation is applied incorrectly. HIGH means the resource is "
                 "production-critical or has multi-service dependencies. LOW means isolated, safe to act on.");
  pdf.note_block("Priority (P1 - P4)",
                 "Composite score combining waste amount, confidence, and blast radius. P1 = high waste + high "
                 "confidence + low blast radius (act first). P4 = low waste or uncertain detection (review later).");
  pdf.note_block("Quick Win",
                 "Findings that are P1 or P2 with LOW blast radius. These are safe, high-value actions that can be "
                 "taken immediately with minimal operational risk.");
}

}  // namespace

std::string generate_executive_pdf(const ScanEnvelope& envelope, const std::optional<ExecutiveNarrative>& narrative) {
  const ExecutiveNarrative n = narrative ? *narrative : generate_narrative(envelope);
  const BoardFigures fig = compute_figures(envelope, n);

  ExecutivePdfReport pdf;
  pdf.alias_nb_pages();
  pdf.add_page();
  draw_cover(pdf, envelope);
  draw_executive_summary(pdf, fig);
  draw_waste_breakdown(pdf, envelope, fig);
  draw_priority_queue(pdf, fig);
  draw_methodology(pdf, fig);
  return pdf.output();
}

}  // namespace quillmere
