// The page is drawn top to bottom in three stages on one page object: the
// head (title band, headline, count boxes), the waste by category, then the
// next steps and the closing note. Every height above the category rows is
// fixed, so the rows start at y 89 mm; the rows and steps are measured before
// anything below the head is drawn, which is how the page is kept to one.
#include "quillmere/output/one_page_summary.hpp"

#include <algorithm>
#include <numeric>

#include "quillmere/output/briefing_pdf.hpp"
#include "quillmere/output/category_label.hpp"
#include "quillmere/output/scan_accounts.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/strings.hpp"
#include "quillmere/util/utf8.hpp"

namespace quillmere {

using briefing::DARK;
using briefing::GREEN;
using briefing::LIGHT;
using briefing::sanitize_for_pdf;
using briefing::TEXT_MED;
using briefing::WHITE;
using narrative_detail::category_val;
using narrative_detail::waste_of;
using pdf::After;
using pdf::Align;
using pdf::RectStyle;
using pdf::Rgb;

namespace summary_detail {

namespace {

struct ExecCategory {
  const char* value;
  const char* label;
  const char* description;
};

// A category without an entry (modernization) is shown by its title-cased
// value, without a sentence, with a grey bar.
const ExecCategory* find_exec_category(const std::string& value) {
  static const ExecCategory kTable[] = {
      {"orphaned", "Orphaned Resources",
       "Resources still incurring charges after the workloads using them were removed."},
      {"idle", "Idle Resources", "Running resources with negligible utilization over the observation period."},
      {"overprovisioned", "Overprovisioned Resources", "Resources sized larger than their actual workload requires."},
      {"commitment_mismatch", "Commitment Gaps",
       "Savings plan or reserved instance coverage gaps where on-demand rates are being paid unnecessarily."},
      {"schedule_blindness", "Scheduling Opportunities",
       "Resources running 24/7 that could be stopped outside business hours."},
  };
  for (const auto& c : kTable) {
    if (value == c.value) return &c;
  }
  return nullptr;
}

constexpr const char* kClosingNote =
    "Detailed technical remediation plans are available in the full assessment report.";
constexpr size_t kMaxCategories = 5;
constexpr double kBarMax = 120.0;
constexpr double kBarMin = 2.0;

}  // namespace

std::string fmt_usd(double amount, bool exact) {
  const std::string text = money(amount, 0);
  return exact ? text : "~" + text;
}

std::string fmt_usd_precise(double amount, bool exact) { return briefing::fmt_usd(amount, exact); }

std::string exec_label(const std::string& category_value) {
  const ExecCategory* c = find_exec_category(category_value);
  return c ? c->label : fallback_category_label(category_value);
}

std::string exec_description(const std::string& category_value) {
  const ExecCategory* c = find_exec_category(category_value);
  return c ? c->description : "";
}

// The board report's colours, for the categories the summary describes.
Rgb exec_bar_color(const std::string& category_value) {
  return find_exec_category(category_value) ? briefing::category_color(category_value) : TEXT_MED;
}

SummaryFigures summary_figures(const ScanEnvelope& envelope) {
  SummaryFigures fig{envelope.findings};
  fig.monthly = envelope.total_monthly_waste_usd;
  fig.annual = envelope.total_annual_waste_usd;
  for (const auto& f : fig.findings) {
    const std::string cat = category_val(f);
    fig.cat_counter.add(cat, 1);
    fig.cat_waste.add(cat, waste_of(f));
  }
  for (const auto& f : fig.findings) fig.quick_wins += is_quick_win(f) ? 1 : 0;
  fig.accounts = scan_account_ids(envelope);
  return fig;
}

std::vector<std::pair<std::string, double>> ranked_categories(const SummaryFigures& fig) {
  auto ranked = fig.cat_waste.most_common();
  if (ranked.size() > kMaxCategories) ranked.resize(kMaxCategories);
  return ranked;
}

double bar_width(double waste, double top_waste) {
  // A top waste of zero or less is no scale: every bar then takes the floor.
  const double scale = top_waste > 0 ? top_waste : 1.0;
  const double w = kBarMax * (waste / scale);
  if (!(w > kBarMin)) return kBarMin;  // also for NaN
  return std::min(w, kBarMax);
}

std::vector<std::string> next_steps(const SummaryFigures& fig,
                                    const std::vector<std::pair<std::string, double>>& ranked) {
  std::vector<std::string> steps;
  if (fig.quick_wins > 0) {
    // The amount is that of the low-impact P1 and P2 findings, counted apart from the quick-win test.
    double qw_waste = 0.0;
    for (const auto& f : fig.findings) {
      const std::string label = f.priority_label.value_or("");
      if ((label == "P1" || label == "P2") && to_string(f.impact_scope) == "LOW") qw_waste += waste_of(f);
    }
    steps.push_back("Address " + std::to_string(fig.quick_wins) + " low-risk opportunit" +
                    (fig.quick_wins > 1 ? "ies" : "y") + " to recover an estimated " + fmt_usd_precise(qw_waste) +
                    "/month with minimal operational risk.");
  }
  if (!ranked.empty()) {
    const auto& [top_cat, top_waste] = ranked.front();
    const long long count = fig.cat_counter.get(top_cat);
    steps.push_back("Review " + std::to_string(count) + " " + to_lower(exec_label(top_cat)) + " finding" +
                    (count > 1 ? "s" : "") + " representing " + fmt_usd_precise(top_waste) +
                    "/month in potential savings.");
  }
  const double commitment_waste = fig.cat_waste.get("commitment_mismatch");
  if (commitment_waste > 0) {
    steps.push_back("Evaluate savings plan and reserved instance coverage to reduce on-demand spend by an estimated " +
                    fmt_usd_precise(commitment_waste) + "/month.");
  } else {
    steps.push_back(kClosingNote);
  }
  return steps;
}

namespace {

// Heights in mm of the fixed pieces below the head.
constexpr double kRowsTop = 89.0;      // where the head leaves the position
constexpr double kBandEnd = 2.0;       // the gap after the category rows
constexpr double kStepsHeading = 8.0;  // heading cell and the 1 mm under it
constexpr double kClosing = 6.0;       // the gap and the closing note's cell
constexpr double kLeftOutLine = 4.0;   // "... and 2 more categories not shown."

class ExecSummaryPdf : public pdf::Document {
 public:
  ExecSummaryPdf() {
    set_auto_page_break(false, 0);
    set_margins(15, 10, 15);
  }

  void header() override {}

  void footer() override {
    set_y(-12);
    set_font("Helvetica", "", 7);
    set_text_color(TEXT_MED);
    cell(0, 4,
         sanitize_for_pdf("Brevinor  |  " + std::string(briefing::PRODUCT_WEB_ADDRESS) +
                          "  |  Estimates based on on-demand pricing; actual savings depend on existing commitment "
                          "discounts."),
         {.align = Align::CENTER});
  }
};

std::string plural(long long n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// How many leading blocks of these heights to draw in `room`, and whether
// the line saying how many were left out (`left_out_before` of them before
// any of these) goes under them: it does whenever something is left out and
// the line still fits.
struct Fit {
  size_t shown = 0;
  bool left_out_line = false;
};

Fit fit_blocks(const std::vector<double>& heights, double room, size_t left_out_before) {
  const double all = std::accumulate(heights.begin(), heights.end(), 0.0);
  if (left_out_before == 0 && all <= room) return {heights.size(), false};
  Fit fit;
  double used = kLeftOutLine;
  while (fit.shown < heights.size() && used + heights[fit.shown] <= room) used += heights[fit.shown++];
  fit.left_out_line = kLeftOutLine <= room;
  return fit;
}

double fit_height(const std::vector<double>& heights, const Fit& fit) {
  return std::accumulate(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(fit.shown), 0.0) +
         (fit.left_out_line ? kLeftOutLine : 0.0);
}

void draw_left_out_line(ExecSummaryPdf& pdf, const std::string& text) {
  pdf.set_x(15);
  pdf.set_font("Helvetica", "I", 7.5);
  pdf.set_text_color(TEXT_MED);
  pdf.cell(0, kLeftOutLine, text, {.after = After::NEXT_LINE});
}

void draw_head(ExecSummaryPdf& pdf, const ScanEnvelope& envelope, const SummaryFigures& fig) {
  pdf.add_page();
  pdf.set_fill_color(DARK);
  pdf.rect(0, 0, 210, 28, RectStyle::FILL);
  pdf.set_fill_color(GREEN);
  pdf.rect(0, 28, 210, 1.5, RectStyle::FILL);

  pdf.set_xy(15, 6);
  pdf.set_font("Helvetica", "B", 16);
  pdf.set_text_color(WHITE);
  pdf.cell(0, 8, "Cloud Waste Executive Summary", {.after = After::NEXT_LINE});

  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 8);
  pdf.set_text_color(Rgb{200, 200, 200});
  std::vector<std::string> scope_parts = {"Client: " + envelope.tenant_id};
  const auto n_accounts = static_cast<long long>(fig.accounts.size());
  if (n_accounts > 0) scope_parts.push_back(std::to_string(n_accounts) + (n_accounts > 1 ? " accounts" : " account"));
  const auto n_regions = static_cast<long long>(envelope.regions.size());
  scope_parts.push_back(std::to_string(n_regions) + (n_regions > 1 ? " regions" : " region"));
  scope_parts.push_back("Date: " + utf8_prefix(envelope.scanned_at, 10));
  pdf.cell(0, 5, sanitize_for_pdf(join(scope_parts, "  |  ")), {.after = After::NEXT_LINE});

  pdf.set_y(35);
  pdf.set_font("Helvetica", "B", 28);
  pdf.set_text_color(DARK);
  pdf.set_x(15);
  pdf.cell(0, 14, sanitize_for_pdf(fmt_usd(fig.annual) + " / year"), {.after = After::NEXT_LINE});
  pdf.set_x(15);
  pdf.set_font("Helvetica", "", 11);
  pdf.set_text_color(TEXT_MED);
  pdf.cell(0, 6, sanitize_for_pdf("Estimated annual cloud waste  (" + fmt_usd_precise(fig.monthly) + " / month)"),
           {.after = After::NEXT_LINE});
  pdf.ln(4);

  const double kpi_y = pdf.get_y(), box_w = 85.0, box_h = 16.0;
  pdf.set_fill_color(LIGHT);
  const auto count_box = [&](double x, long long count, const char* caption) {
    pdf.set_xy(x, kpi_y);
    pdf.rect(x, kpi_y, box_w, box_h, RectStyle::FILL);
    pdf.set_xy(x + 2, kpi_y + 2);
    pdf.set_font("Helvetica", "B", 14);
    pdf.set_text_color(DARK);
    pdf.cell(30, 6, std::to_string(count));
    pdf.set_font("Helvetica", "", 9);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(0, 6, caption);
  };
  count_box(15, static_cast<long long>(fig.findings.size()), "cost optimization opportunities identified");
  count_box(15 + box_w + 5, fig.quick_wins, "can be acted on immediately with low risk");
  pdf.set_y(kpi_y + box_h + 6);

  pdf.set_font("Helvetica", "B", 11);
  pdf.set_text_color(DARK);
  pdf.set_x(15);
  pdf.cell(0, 7, "Waste by Category", {.after = After::NEXT_LINE});
  pdf.ln(1);
}

struct CategoryRow {
  std::string cat;
  double waste;
  std::string description;  // sanitised; empty: no description line
  double height;
};

std::vector<CategoryRow> measure_rows(ExecSummaryPdf& pdf, const std::vector<std::pair<std::string, double>>& ranked) {
  pdf.set_font("Helvetica", "", 7.5);
  std::vector<CategoryRow> rows;
  for (const auto& [cat, waste] : ranked) {
    CategoryRow row{cat, waste, sanitize_for_pdf(exec_description(cat)), 11.0};
    if (!row.description.empty()) row.height += 3.5 * static_cast<double>(pdf.wrap_text(170, row.description).size());
    rows.push_back(std::move(row));
  }
  return rows;
}

void draw_rows(ExecSummaryPdf& pdf, const SummaryFigures& fig, const std::vector<CategoryRow>& rows, size_t shown,
               double top_waste) {
  for (size_t i = 0; i < shown; ++i) {
    const CategoryRow& row = rows[i];
    pdf.set_x(15);
    pdf.set_font("Helvetica", "B", 9);
    pdf.set_text_color(DARK);
    pdf.cell(70, 5, sanitize_for_pdf(exec_label(row.cat) + " (" + std::to_string(fig.cat_counter.get(row.cat)) + ")"));
    pdf.set_font("Helvetica", "", 9);
    pdf.set_text_color(TEXT_MED);
    pdf.cell(0, 5, sanitize_for_pdf(fmt_usd_precise(row.waste) + "/mo"), {.after = After::NEXT_LINE});
    pdf.set_fill_color(exec_bar_color(row.cat));
    pdf.rect(15, pdf.get_y(), bar_width(row.waste, top_waste), 3.5, RectStyle::FILL);
    pdf.set_y(pdf.get_y() + 3.5 + 0.5);
    if (!row.description.empty()) {
      pdf.set_x(15);
      pdf.set_font("Helvetica", "", 7.5);
      pdf.set_text_color(TEXT_MED);
      pdf.multi_cell(170, 3.5, row.description);
    }
    pdf.ln(2);
  }
}

}  // namespace

std::string render_one_page_summary(const ScanEnvelope& envelope, double content_bottom) {
  const SummaryFigures fig = summary_figures(envelope);
  ExecSummaryPdf pdf;
  draw_head(pdf, envelope, fig);

  const auto ranked = ranked_categories(fig);
  const std::vector<CategoryRow> rows = measure_rows(pdf, ranked);
  std::vector<double> row_heights;
  for (const auto& r : rows) row_heights.push_back(r.height);

  std::vector<std::string> step_lines;
  std::vector<double> step_heights;
  pdf.set_font("Helvetica", "", 9);
  for (const auto& step : next_steps(fig, ranked)) {
    step_lines.push_back(sanitize_for_pdf("  " + std::to_string(step_lines.size() + 1) + ".  " + step));
    step_heights.push_back(5.0 * static_cast<double>(pdf.wrap_text(170, step_lines.back()).size()) + 1.0);
  }

  // The steps have the first claim on the room under the head; the rows take what is left.
  const double steps_room = content_bottom - kRowsTop - kBandEnd - kStepsHeading - kClosing;
  const Fit steps_fit = fit_blocks(step_heights, steps_room, 0);
  const size_t categories_left_out_by_cap = fig.cat_waste.size() - ranked.size();
  const Fit rows_fit =
      fit_blocks(row_heights, steps_room - fit_height(step_heights, steps_fit), categories_left_out_by_cap);

  draw_rows(pdf, fig, rows, rows_fit.shown, ranked.empty() ? 1.0 : ranked.front().second);
  if (rows_fit.left_out_line) {
    const auto left_out = static_cast<long long>(fig.cat_waste.size() - rows_fit.shown);
    draw_left_out_line(pdf, "... and " + plural(left_out, "more category", "more categories") + " not shown.");
  }
  pdf.ln(kBandEnd);

  pdf.set_font("Helvetica", "B", 11);
  pdf.set_text_color(DARK);
  pdf.set_x(15);
  pdf.cell(0, 7, "Recommended Next Steps", {.after = After::NEXT_LINE});
  pdf.ln(1);
  for (size_t i = 0; i < steps_fit.shown; ++i) {
    pdf.set_x(15);
    pdf.set_font("Helvetica", "", 9);
    pdf.set_text_color(DARK);
    pdf.multi_cell(170, 5, step_lines[i]);
    pdf.ln(1);
  }
  if (steps_fit.left_out_line) {
    const auto left_out = static_cast<long long>(step_lines.size() - steps_fit.shown);
    draw_left_out_line(pdf, "... and " + plural(left_out, "more step", "more steps") + " not shown.");
  }

  pdf.ln(2);
  pdf.set_x(15);
  pdf.set_font("Helvetica", "I", 8);
  pdf.set_text_color(TEXT_MED);
  pdf.cell(0, 4, sanitize_for_pdf(kClosingNote));
  return pdf.output();
}

}  // namespace summary_detail

std::string generate_one_page_summary(const ScanEnvelope& envelope) {
  return summary_detail::render_one_page_summary(envelope);
}

}  // namespace quillmere
