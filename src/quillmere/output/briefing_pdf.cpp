#include "quillmere/output/briefing_pdf.hpp"

#include <algorithm>
#include <utility>

#include "quillmere/output/category_label.hpp"
#include "quillmere/output/scan_accounts.hpp"
#include "quillmere/output/web_report.hpp"
#include "quillmere/util/paths.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

namespace briefing {

namespace {

Rgb lookup(const std::vector<std::pair<std::string, Rgb>>& table, const std::string& key) {
  for (const auto& [k, c] : table) {
    if (k == key) return c;
  }
  return MUTED;
}

}  // namespace

const std::vector<std::pair<std::string, Rgb>>& CATEGORY_COLORS() {
  static const std::vector<std::pair<std::string, Rgb>> t = {
      {"orphaned", DANGER},
      {"idle", WARNING},
      {"overprovisioned", INFO},
      {"commitment_mismatch", Rgb{142, 68, 173}},
      {"schedule_blindness", Rgb{26, 188, 156}},
      {"modernization", GREEN_DARK},
  };
  return t;
}

const std::vector<std::pair<std::string, Rgb>>& PRIORITY_COLORS() {
  static const std::vector<std::pair<std::string, Rgb>> t = {
      {"P1", DANGER}, {"P2", WARNING}, {"P3", INFO}, {"P4", MUTED}};
  return t;
}

Rgb category_color(const std::string& category_value) { return lookup(CATEGORY_COLORS(), category_value); }
Rgb priority_color(const std::string& label) { return lookup(PRIORITY_COLORS(), label); }

std::string fmt_usd(double amount, bool exact) { return exact ? money(amount) : "~" + money(amount); }

std::string sanitize_for_pdf(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kReplacements[] = {
      {"\u2014", "--"}, {"\u2013", "-"},   {"\u2018", "'"}, {"\u2019", "'"}, {"\u201C", "\""},
      {"\u201D", "\""}, {"\u2026", "..."}, {"\u2022", "*"}, {"\u00A0", " "},
  };
  std::string out(text);
  for (const auto& [from, to] : kReplacements) {
    for (size_t pos = out.find(from); pos != std::string::npos; pos = out.find(from, pos + to.size())) {
      out.replace(pos, from.size(), to);
    }
  }
  return out;
}

}  // namespace briefing

using namespace briefing;
using pdf::After;
using pdf::Align;
using pdf::RectStyle;

namespace {

// A heading or label is not left alone at the foot of a page: it moves on
// with at least this much of what follows it (a note block's bar and gap).
constexpr double kKeepWithNext = 24.0;

}  // namespace

ExecutivePdfReport::ExecutivePdfReport() {
  set_auto_page_break(true, 22);
  set_margins(15, 15, 15);
}

void ExecutivePdfReport::header() {
  set_fill_color(DARK);
  rect(0, 0, 210, 8, RectStyle::FILL);
  set_fill_color(GREEN);
  rect(0, 8, 210, 1.5, RectStyle::FILL);
}

void ExecutivePdfReport::footer() {
  set_y(-14);
  set_font("Helvetica", "", 7.5);
  set_text_color(TEXT_MED);
  cell(0, 5,
       "Quillmere by Brevinor  |  " + std::string(PRODUCT_WEB_ADDRESS) + "  |  Page " + std::to_string(page_no()) +
           "/{nb}",
       {.align = Align::CENTER});
}

void ExecutivePdfReport::section_title(const std::string& number, const std::string& title) {
  ensure_room(13 + kKeepWithNext);
  const double top = get_y();
  set_fill_color(DARK);
  rect(15, top, 2.5, 7, RectStyle::FILL);
  set_xy(19, top);
  set_font("Helvetica", "", 8);
  set_text_color(TEXT_MED);
  cell(12, 7, number);
  set_xy(30, top);
  set_font("Helvetica", "B", 12);
  set_text_color(DARK);
  cell(0, 7, sanitize_for_pdf(title), {.after = After::NEXT_LINE});
  set_draw_color(MID);
  set_line_width(0.3);
  line(15, get_y(), 195, get_y());
  ln(6);
}

void ExecutivePdfReport::subsection_label(const std::string& text) {
  ensure_room(6 + kKeepWithNext);
  set_font("Helvetica", "B", 9);
  set_text_color(DARK);
  cell(0, 6, sanitize_for_pdf(text), {.after = After::NEXT_LINE});
}

void ExecutivePdfReport::body_text(const std::string& text) {
  set_font("Helvetica", "", 9.5);
  set_text_color(DARK);
  multi_cell(0, 5, sanitize_for_pdf(text));
  ln(2);
}

void ExecutivePdfReport::table_header_row(const std::vector<double>& col_widths,
                                          const std::vector<std::string>& headers, const std::set<size_t>& right_cols) {
  set_font("Helvetica", "B", 8);
  set_fill_color(DARK);
  set_text_color(WHITE);
  set_draw_color(DARK);
  for (size_t i = 0; i < headers.size(); ++i) {
    const Align align = right_cols.count(i) ? Align::RIGHT : Align::LEFT;
    cell(col_widths.at(i), 6, headers[i], {.align = align, .fill = true});
  }
  ln();
}

void ExecutivePdfReport::note_block(const std::string& label, const std::string& text) {
  const std::string body = sanitize_for_pdf(text);
  // The whole block on one page: its bar is at least 20 mm long.
  set_font("Helvetica", "", 8.5);
  const double text_h = 4.5 * static_cast<double>(wrap_text(171, body).size());
  ensure_room(std::max(20.0, 5 + text_h + 2));

  const double y_start = get_y();
  set_draw_color(MID);
  set_line_width(0.3);
  set_fill_color(MID);
  rect(15, y_start, 2, 20, RectStyle::FILL);
  set_xy(19, y_start);
  set_font("Helvetica", "B", 8);
  set_text_color(DARK);
  cell(0, 5, sanitize_for_pdf(label), {.after = After::NEXT_LINE});
  set_x(19);
  set_font("Helvetica", "", 8.5);
  set_text_color(TEXT_MED);
  multi_cell(171, 4.5, body);
  const double y_end = get_y();
  const double bar_h = y_end - y_start + 2;
  set_fill_color(MID);
  rect(15, y_start, 2, bar_h, RectStyle::FILL);
  ln(3);
}

// ---------------------------------------------------------------------------
// The executive HTML briefing.

namespace {

using narrative_detail::category_val;
using narrative_detail::Counter;
using narrative_detail::waste_of;
using narrative_detail::WasteTally;
using templating::TemplateError;
using templating::Value;

const char* const kBriefingTemplate = "executive_report.html.j2";

// The briefing's own colours (hex, for the page); modernization and any
// other category fall back to grey.
std::string briefing_category_color(const std::string& category_value) {
  static const std::pair<const char*, const char*> kColors[] = {
      {"orphaned", "#E74C3C"},           {"idle", "#F39C12"},
      {"overprovisioned", "#3498DB"},    {"commitment_mismatch", "#8E44AD"},
      {"schedule_blindness", "#1ABC9C"},
  };
  for (const auto& [k, c] : kColors) {
    if (category_value == k) return c;
  }
  return "#95A5A6";
}

std::vector<const Finding*> by_priority_score(const std::vector<Finding>& findings) {
  std::vector<const Finding*> sorted;
  for (const auto& f : findings) sorted.push_back(&f);
  const auto score = [](const Finding* f) { return f->priority_score.value_or(0.0); };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Finding* a, const Finding* b) { return score(a) > score(b); });
  return sorted;
}

}  // namespace

Value executive_html_context(const ScanEnvelope& envelope, const ExecutiveNarrative& narrative) {
  const auto& findings = envelope.findings;
  const double monthly = envelope.total_monthly_waste_usd;
  const double total_waste = monthly > 0 ? monthly : 1.0;

  Counter cat_counter;
  WasteTally cat_waste;
  for (const auto& f : findings) {
    cat_counter.add(category_val(f), 1);
    cat_waste.add(category_val(f), waste_of(f));
  }
  Value category_rows = Value::array();
  for (const auto& [cat, count] : cat_counter.most_common()) {
    const double waste = cat_waste.get(cat);
    Value row = Value::object();
    row["label"] = report_category_label(cat);
    row["count"] = count;
    row["monthly_waste"] = waste;
    row["annual_waste"] = waste * 12;
    row["pct"] = waste / total_waste * 100;
    row["color"] = briefing_category_color(cat);
    category_rows.push_back(std::move(row));
  }

  Value priority_counts = Value::object();
  for (const auto& f : findings) {
    if (!f.priority_label || f.priority_label->empty()) continue;
    const std::string& label = *f.priority_label;
    priority_counts[label] = priority_counts.contains(label) ? priority_counts[label].get<long long>() + 1 : 1;
  }

  long long quick_wins = 0;
  for (const auto& f : findings) quick_wins += is_quick_win(f) ? 1 : 0;

  Value hit_list = Value::array();
  for (const Finding* f : by_priority_score(findings)) {
    const std::string cat = category_val(*f);
    const std::string* label = known_report_category_label(cat);
    Value e = Value::object();
    e["priority_label"] = f->priority_label && !f->priority_label->empty() ? *f->priority_label : "P4";
    e["resource_id"] = f->resource_id;
    e["rule_id"] = f->rule_id;
    e["category"] = label ? *label : cat;
    e["confidence"] = to_string(f->confidence);
    e["impact_scope"] = to_string(f->impact_scope);
    e["monthly_waste"] = waste_of(*f);
    e["effort_minutes"] = f->remediation ? f->remediation->estimated_effort_minutes() : 0;
    hit_list.push_back(std::move(e));
  }

  const std::vector<std::string> accounts = scan_account_ids(envelope);

  Value ctx = report_context_head(envelope);
  ctx["finding_count"] = static_cast<long long>(findings.size());
  ctx["monthly_waste"] = json_number(monthly);
  ctx["annual_waste"] = json_number(envelope.total_annual_waste_usd);
  ctx["category_count"] = static_cast<long long>(cat_counter.size());
  ctx["priority_counts"] = std::move(priority_counts);
  ctx["quick_wins"] = quick_wins;
  ctx["spend_context_pct"] = json_number(envelope.spend_context_pct);
  ctx["category_rows"] = std::move(category_rows);
  ctx["hit_list"] = std::move(hit_list);
  ctx["narrative"] = narrative.to_dict();
  ctx["accounts"] = accounts;
  return ctx;
}

std::string generate_executive_html(const ScanEnvelope& envelope, const std::optional<ExecutiveNarrative>& narrative) {
  // The template first: a missing one fails before the narrative is written.
  std::filesystem::path dir;
  try {
    dir = data_file(std::string("templates/") + kBriefingTemplate).parent_path();
  } catch (const std::exception& e) {
    throw TemplateError(std::string("template not found: ") + kBriefingTemplate + " (" + e.what() + ")");
  }
  templating::Environment env(dir);
  env.add_filter("commafy", commafy_filter);
  const std::string source = env.source(kBriefingTemplate);

  const ExecutiveNarrative n = narrative ? *narrative : generate_narrative(envelope);
  return env.render_string(source, executive_html_context(envelope, n), kBriefingTemplate);
}

}  // namespace quillmere
