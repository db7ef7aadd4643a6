#include "quillmere/output/web_report.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/output/category_label.hpp"
#include "quillmere/output/coverage.hpp"
#include "quillmere/output/explanation.hpp"
#include "quillmere/output/narrative.hpp"
#include "quillmere/output/scan_accounts.hpp"
#include "quillmere/util/paths.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

using templating::TemplateError;
using templating::Value;

namespace {

const char* const kTemplateName = "report.html.j2";

using narrative_detail::costliest_finding;
using narrative_detail::waste_of;

int priority_rank(const std::string& label) {
  static const std::map<std::string, int> ranks = {{"P1", 0}, {"P2", 1}, {"P3", 2}, {"P4", 3}};
  const auto it = ranks.find(label);
  return it != ranks.end() ? it->second : 4;
}

std::string priority_of(const Finding& f) { return f.priority_label.value_or(""); }

// A map of key to count, keys in order of first use.
void count_into(Value& counts, const std::string& key) {
  if (counts.contains(key)) {
    counts[key] = counts[key].get<long long>() + 1;
  } else {
    counts[key] = 1;
  }
}

// Evidence entries a reader needs to judge a finding at a glance: the first
// few plain values, leaving out what repeats the resource's identity (its
// id, ARN, URI or name) and bookkeeping shown elsewhere or of no use here.
constexpr size_t kMainEvidenceEntries = 3;

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Value main_evidence(const Finding& f) {
  static const char* const kBookkeeping[] = {"impact_scope_reason", "cost_estimate_quality", "failed_probes",
                                             "tag_fetch_failed"};
  Value out = Value::array();
  for (auto it = f.evidence.begin(); it != f.evidence.end() && out.size() < kMainEvidenceEntries; ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    if (!v.is_string() && !v.is_number() && !v.is_boolean()) continue;
    if (std::find(std::begin(kBookkeeping), std::end(kBookkeeping), key) != std::end(kBookkeeping)) continue;
    if (ends_with(key, "_arn") || ends_with(key, "_uri")) continue;
    const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    if (text.empty()) continue;
    const bool names_resource = ends_with(key, "_id") || ends_with(key, "_name") || key == "name";
    if (text == f.resource_id || (names_resource && f.resource_id.find(text) != std::string::npos)) continue;
    out.push_back(Value{{"key", key}, {"value", text}});
  }
  return out;
}

// The first owner-like tag with a value, as {"key", "value"}, or null.
Value owner_tag(const Finding& f) {
  for (const auto& key : owner_or_creator_tag_keys()) {
    const auto it = f.tags.find(key);
    if (it != f.tags.end() && !strip_whitespace(it->second).empty()) return Value{{"key", key}, {"value", it->second}};
  }
  return nullptr;
}

Value optional_text(const std::optional<std::string>& s) { return s && !s->empty() ? Value(*s) : Value(nullptr); }

std::pair<std::filesystem::path, std::string> resolve_templates_dir() {
  try {
    return {TEMPLATES_DIR(), ""};
  } catch (const std::exception& e) {
    return {{}, e.what()};
  }
}

}  // namespace

std::filesystem::path TEMPLATES_DIR() {
  return data_file(std::string("templates/") + kTemplateName).parent_path();
}

Value commafy_filter(const Value& value, const std::vector<Value>& args) {
  if (!value.is_number() && !value.is_boolean()) {
    throw TemplateError("commafy: expected a number, got " + (value.is_null() ? std::string("None") : value.dump()));
  }
  long long decimals = 0;
  if (!args.empty()) {
    if (!args[0].is_number_integer() && !args[0].is_boolean()) {
      throw TemplateError("commafy: decimals must be a whole number, got " + args[0].dump());
    }
    decimals = args[0].is_boolean() ? args[0].get<bool>() : args[0].get<long long>();
  }
  if (decimals < 0 || decimals > 100) throw TemplateError("commafy: decimals out of range: " + std::to_string(decimals));
  const double x = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
  return commafy(x, static_cast<int>(decimals));
}

Value report_context_head(const ScanEnvelope& envelope) {
  Value ctx = Value::object();
  ctx["tenant_id"] = envelope.tenant_id;
  ctx["provider"] = envelope.provider;
  ctx["scan_profile"] = envelope.scan_profile;
  ctx["regions"] = envelope.regions;
  ctx["scanned_at"] = envelope.scanned_at;
  ctx["manifest_hash"] = envelope.integrity_checksum;
  return ctx;
}

HtmlReportGenerator::HtmlReportGenerator() : env_({}) {
  auto [dir, error] = resolve_templates_dir();
  templates_dir_ = std::move(dir);
  lookup_error_ = std::move(error);
  env_ = templating::Environment(templates_dir_);
  env_.add_filter("commafy", commafy_filter);
}

HtmlReportGenerator::HtmlReportGenerator(std::filesystem::path templates_dir)
    : templates_dir_(std::move(templates_dir)), env_(templates_dir_) {
  env_.add_filter("commafy", commafy_filter);
}

Value HtmlReportGenerator::render_context(const ScanEnvelope& envelope) const {
  const auto& findings = envelope.findings;

  Value counts_by_confidence = Value::object();
  for (const auto& f : findings) count_into(counts_by_confidence, to_string(f.confidence));

  // Category breakdown: costliest first, ties in order of first appearance.
  struct CategoryTotal {
    std::string key;
    long long count = 0;
    double monthly_waste = 0.0;
  };
  std::vector<CategoryTotal> categories;
  for (const auto& f : findings) {
    const std::string key = to_string(f.category);
    auto it = std::find_if(categories.begin(), categories.end(), [&](const auto& c) { return c.key == key; });
    if (it == categories.end()) it = categories.insert(categories.end(), CategoryTotal{key});
    it->count += 1;
    it->monthly_waste += waste_of(f);
  }
  std::stable_sort(categories.begin(), categories.end(),
                   [](const CategoryTotal& a, const CategoryTotal& b) { return a.monthly_waste > b.monthly_waste; });
  Value category_breakdown = Value::array();
  for (const auto& c : categories) {
    Value rec = Value::object();
    rec["key"] = c.key;
    rec["label"] = report_category_label(c.key);
    rec["count"] = c.count;
    rec["monthly_waste"] = c.monthly_waste;
    rec["annual_waste"] = c.monthly_waste * 12;
    category_breakdown.push_back(std::move(rec));
  }

  Value top_finding = nullptr;
  if (const Finding* top = costliest_finding(findings)) {
    top_finding = Value::object();
    top_finding["resource_id"] = top->resource_id;
    top_finding["rule_id"] = top->rule_id;
    top_finding["category"] = to_string(top->category);
    top_finding["estimated_monthly_waste_usd"] = waste_of(*top);
  }

  struct Row {
    int rank;
    double waste;
    Value value;
  };
  std::vector<Row> rows;
  for (const auto& f : findings) {
    Value r = Value::object();
    r["resource_id"] = f.resource_id;
    r["resource_type"] = f.resource_type;
    r["rule_id"] = f.rule_id;
    r["region"] = f.region;
    r["confidence"] = to_string(f.confidence);
    r["impact_scope"] = to_string(f.impact_scope);
    r["estimated_monthly_waste_usd"] = json_number(f.estimated_monthly_waste_usd);
    r["category"] = to_string(f.category);
    r["priority_label"] = priority_of(f);
    const auto name = f.tags.find("Name");
    r["name_tag"] = name != f.tags.end() && !name->second.empty() ? Value(name->second) : Value(nullptr);
    r["owner_tag"] = owner_tag(f);
    r["main_evidence"] = main_evidence(f);
    if (f.remediation) {
      r["explanation"] = build_remediation_explanation(f, f.remediation);
      r["risk_summary"] = f.remediation->risk_summary();
      r["reversible"] = f.remediation->reversible();
      r["rollback_steps"] = f.remediation->rollback_steps();
      r["cli_script"] = optional_text(f.remediation->cli_script());
      r["terraform"] = optional_text(f.remediation->terraform());
      r["openops"] = optional_text(f.remediation->openops());
    } else {
      r["explanation"] = "";
      r["risk_summary"] = "";
      r["reversible"] = true;
      r["rollback_steps"] = Value::array();
      r["cli_script"] = nullptr;
      r["terraform"] = nullptr;
      r["openops"] = nullptr;
    }
    rows.push_back({priority_rank(priority_of(f)), waste_of(f), std::move(r)});
  }
  // Within one priority the costliest comes first; ties keep envelope order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return -a.waste < -b.waste;
  });
  Value finding_rows = Value::array();
  for (auto& r : rows) finding_rows.push_back(std::move(r.value));

  Value priority_counts = Value::object();
  for (const auto& f : findings) {
    if (!priority_of(f).empty()) count_into(priority_counts, *f.priority_label);
  }

  long long quick_wins = 0;
  for (const auto& f : findings) {
    if (is_quick_win(f)) ++quick_wins;
  }

  const ExecutiveNarrative narrative = generate_narrative(envelope);

  Value coverage_rules = Value::array();
  Value coverage_categories = Value::array();
  for (const auto& row : get_rule_coverage_data()) {
    coverage_rules.push_back(Value(row.to_dict()));
    if (std::find(coverage_categories.begin(), coverage_categories.end(), Value(row.category_label)) ==
        coverage_categories.end()) {
      coverage_categories.push_back(row.category_label);
    }
  }

  const std::vector<std::string> accounts = scan_account_ids(envelope);

  Value ctx = report_context_head(envelope);
  ctx["finding_count"] = envelope.finding_count;
  ctx["total_monthly_waste_usd"] = envelope.total_monthly_waste_usd;
  ctx["total_annual_waste_usd"] = envelope.total_annual_waste_usd;
  ctx["pricing_basis"] = envelope.pricing_basis;
  ctx["discount_factor"] = envelope.discount_factor ? Value(*envelope.discount_factor) : Value(nullptr);
  ctx["counts_by_confidence"] = std::move(counts_by_confidence);
  ctx["category_breakdown"] = std::move(category_breakdown);
  ctx["top_finding"] = std::move(top_finding);
  ctx["findings"] = std::move(finding_rows);
  ctx["accounts"] = accounts;
  ctx["coverage_rules"] = std::move(coverage_rules);
  ctx["coverage_categories"] = std::move(coverage_categories);
  ctx["priority_counts"] = std::move(priority_counts);
  ctx["quick_wins"] = quick_wins;
  ctx["narrative"] = narrative.to_dict();

  // What the scan could not see: a report of a partial scan says so.
  Value failed_rules = Value::array();
  for (const auto& r : envelope.failed_rules) failed_rules.push_back(Value(r.to_dict()));
  Value failed_accounts = Value::array();
  for (const auto& a : envelope.failed_accounts) failed_accounts.push_back(Value(a.to_dict()));
  Value degraded_reads = Value::array();
  for (const auto& r : envelope.degraded_reads) degraded_reads.push_back(Value(r.to_dict()));
  ctx["is_partial"] = envelope.is_partial();
  ctx["failed_rules"] = std::move(failed_rules);
  ctx["failed_accounts"] = std::move(failed_accounts);
  ctx["degraded_reads"] = std::move(degraded_reads);
  ctx["degraded_read_count"] = static_cast<long long>(envelope.degraded_reads.size());
  return ctx;
}

std::string HtmlReportGenerator::generate(const ScanEnvelope& envelope) const {
  // The template first: a missing one fails before any work is done.
  if (templates_dir_.empty()) {
    throw TemplateError(std::string("template not found: ") + kTemplateName +
                        (lookup_error_.empty() ? "" : " (" + lookup_error_ + ")"));
  }
  const std::string source = env_.source(kTemplateName);

  const Value ctx = render_context(envelope);
  return env_.render_string(source, ctx, kTemplateName);
}

}  // namespace quillmere
