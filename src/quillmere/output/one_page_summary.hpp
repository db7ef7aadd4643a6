// The one-page executive summary of a finished scan, for finance readers: a
// single A4 page with the annual waste and the monthly run rate, the number
// of findings and of quick wins, the largest waste categories with bars and
// plain sentences, and up to three next steps phrased as business actions.
// No commands, impact scopes or confidence levels appear on it.
//
// Guarantees:
//  - Always exactly one page. Nothing is drawn below the footer's line: the
//    category rows and the steps are measured first, and what does not fit
//    is left out with a line saying how many were left out (categories past
//    the fifth are counted the same way).
//  - Every bar lies between 2 and 120 mm, whatever the waste (negative,
//    zero, or every category negative).
//  - Only reads the envelope; any failure throws and nothing is returned.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quillmere/model/manifest.hpp"
#include "quillmere/output/narrative.hpp"
#include "quillmere/pdf/document.hpp"

namespace quillmere {

// The summary as PDF bytes.
std::string generate_one_page_summary(const ScanEnvelope& envelope);

// The summary's building blocks, exposed for tests.
namespace summary_detail {

// Whole dollars for the headline ("~$1,234"), cents for every other amount
// ("~$1,234.50"); ties go to the even digit, a negative amount keeps its
// sign after the "$" ("~$-0"). Exact amounts lose the "~".
std::string fmt_usd(double amount, bool exact = false);
std::string fmt_usd_precise(double amount, bool exact = false);

// The summary's own label of a category value ("commitment_mismatch" ->
// "Commitment Gaps"; a value it has no label for in title case, so
// "modernization" -> "Modernization"), its plain sentence ("" when it has
// none) and its bar colour (grey when it has none).
std::string exec_label(const std::string& category_value);
std::string exec_description(const std::string& category_value);
pdf::Rgb exec_bar_color(const std::string& category_value);

// What every stage of the page reads, computed once from the envelope.
struct SummaryFigures {
  const std::vector<Finding>& findings;
  double monthly = 0;  // the envelope's totals, as given
  double annual = 0;
  narrative_detail::Counter cat_counter{};  // categories in order of first occurrence
  narrative_detail::WasteTally cat_waste{};
  long long quick_wins = 0;
  std::vector<std::string> accounts{};
};
SummaryFigures summary_figures(const ScanEnvelope& envelope);

// The categories shown, at most five, largest waste first (ties in order of
// first occurrence).
std::vector<std::pair<std::string, double>> ranked_categories(const SummaryFigures& fig);

// Length of a category's bar in mm: proportional to the top category's
// waste (120 mm when that is positive), within 2 to 120 mm.
double bar_width(double waste, double top_waste);

// The one to three next steps, in order, without their numbers.
std::vector<std::string> next_steps(const SummaryFigures& fig,
                                    const std::vector<std::pair<std::string, double>>& ranked);

// The y in mm from the top of the page above which everything but the
// footer is drawn.
inline constexpr double kContentBottom = 283.0;

// The summary drawn with its content ending above `content_bottom`.
std::string render_one_page_summary(const ScanEnvelope& envelope, double content_bottom = kContentBottom);

}  // namespace summary_detail

}  // namespace quillmere
