// The HTML findings report: one self-contained page (inline CSS, no scripts
// or outside resources) rendered from the template "report.html.j2".
//
// generate() builds a render context of 26 names from the envelope (totals
// as the envelope holds them; counts by confidence, category and priority;
// the costliest finding; one row per finding, ordered by priority and then
// waste, with its Name and owner tags, its main evidence, its plain-language
// remediation explanation and the proposal's script, Terraform and runbook; quick wins;
// accounts; rule coverage; the fixed-logic executive narrative; what a
// partial scan missed: failed rules and accounts, degraded reads) and renders
// the template with every printed value HTML-escaped. The envelope is only
// read; nothing is kept between calls.
//
// Where the template lives: templates ship beside the program as data files
// (data/templates/ in the source tree, <prefix>/share/quillmere/templates/
// once installed), found at run time through data_file(); TEMPLATES_DIR()
// is that directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "quillmere/model/manifest.hpp"
#include "quillmere/output/narrative.hpp"
#include "quillmere/output/template_engine.hpp"

namespace quillmere {

// The directory holding "report.html.j2". Throws std::runtime_error naming
// the places searched when the template is not shipped.
std::filesystem::path TEMPLATES_DIR();

// Template filter: the number with "," between groups of three digits and
// exactly `decimals` decimals (default 0), rounded half to even on the exact
// value; anything but a number is an error (templating::TemplateError).
templating::Value commafy_filter(const templating::Value& value, const std::vector<templating::Value>& args);

// The names both HTML reports' contexts open with, in order: tenant_id,
// provider, scan_profile, regions, scanned_at, manifest_hash.
templating::Value report_context_head(const ScanEnvelope& envelope);

class HtmlReportGenerator {
 public:
  // Templates from TEMPLATES_DIR(). A missing template shows at generate().
  HtmlReportGenerator();
  explicit HtmlReportGenerator(std::filesystem::path templates_dir);

  // The rendered page. Throws templating::TemplateError when the template is
  // missing (before anything else is computed) or fails to render. The
  // narrative is always the fixed-logic one, never a caller's.
  std::string generate(const ScanEnvelope& envelope) const;

  // The 26 names handed to the template, in order: tenant_id, provider,
  // scan_profile, regions, scanned_at, manifest_hash, finding_count,
  // total_monthly_waste_usd, total_annual_waste_usd, pricing_basis,
  // discount_factor, counts_by_confidence, category_breakdown, top_finding,
  // findings, accounts, coverage_rules, coverage_categories, priority_counts,
  // quick_wins, narrative, is_partial, failed_rules, failed_accounts,
  // degraded_reads (each as its record's dictionary form), degraded_read_count.
  templating::Value render_context(const ScanEnvelope& envelope) const;

 private:
  std::filesystem::path templates_dir_;
  std::string lookup_error_;  // why TEMPLATES_DIR() could not be resolved
  templating::Environment env_;
};

}  // namespace quillmere
