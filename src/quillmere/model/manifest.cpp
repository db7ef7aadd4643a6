#include "quillmere/model/manifest.hpp"


#include <mutex>
#include <utility>

#include "aws/sigv4.hpp"
#include "quillmere/util/json_text.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

namespace {

std::mutex g_explainer_mu;
RemediationExplainer g_explainer;

}  // namespace

OrderedJson RuleFailure::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["rule_id"] = rule_id;
  d["region"] = region;
  d["error"] = error;
  d["account_id"] = account_id;
  return d;
}

OrderedJson FailedAccount::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["account_id"] = account_id;
  d["account_name"] = account_name;
  d["error"] = error;
  return d;
}

OrderedJson DegradedRead::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["rule_id"] = rule_id;
  d["account_id"] = account_id;
  d["region"] = region;
  d["resource_id"] = resource_id;
  d["operation"] = operation;
  d["error_code"] = error_code;
  d["action"] = action;
  return d;
}

OrderedJson AccountSummary::to_dict() const {
  OrderedJson d = OrderedJson::object();
  d["account_id"] = account_id;
  d["account_name"] = account_name;
  d["finding_count"] = finding_count;
  d["monthly_waste_usd"] = json_number(monthly_waste_usd);
  d["failed_rule_count"] = failed_rule_count;
  return d;
}

std::string findings_checksum(const std::vector<Finding>& findings) {
  // Text read from AWS may hold bytes that are not UTF-8; they are hashed as
  // U+FFFD rather than making the whole envelope fail.
  // The text is hashed in pieces of about 64 KiB rather than held whole.
  aws::sigv4::Sha256 hash;
  std::string text;
  text.reserve(2 * 65536);  // a piece and the finding that ends it
  text += '[';
  bool first = true;
  for (const auto& f : findings) {
    if (!first) text += ',';
    first = false;
    append_canonical_json_text(text, f.to_dict());
    if (text.size() >= 65536) {
      hash.update(text);
      text.clear();
    }
  }
  text += ']';
  hash.update(text);
  return hash.hex_digest();
}

ScanEnvelope ScanEnvelope::build(std::string tenant_id, std::vector<std::string> regions, std::string scan_profile,
                                 std::string scanned_at, std::vector<Finding> findings,
                                 std::vector<RuleFailure> failed_rules, std::optional<double> discount_factor,
                                 std::vector<AccountSummary> account_summaries,
                                 std::optional<double> spend_context_pct) {
  ScanEnvelope e;
  e.tenant_id = std::move(tenant_id);
  e.regions = std::move(regions);
  e.scan_profile = std::move(scan_profile);
  e.scanned_at = std::move(scanned_at);
  e.findings = std::move(findings);
  e.failed_rules = std::move(failed_rules);
  e.discount_factor = discount_factor;
  e.account_summaries = std::move(account_summaries);
  e.spend_context_pct = spend_context_pct;
  e.finding_count = static_cast<int>(e.findings.size());
  double total = 0.0;
  for (const auto& f : e.findings) total += effective_monthly_waste(f);
  e.total_monthly_waste_usd = py_round(total, 2);
  e.total_annual_waste_usd = py_round(total * 12.0, 2);
  e.integrity_checksum = findings_checksum(e.findings);
  return e;
}

void set_remediation_explainer(RemediationExplainer explainer) {
  std::lock_guard<std::mutex> lock(g_explainer_mu);
  g_explainer = std::move(explainer);
}

OrderedJson ScanEnvelope::to_dict() const {
  OrderedJson d = to_dict_without_findings();
  OrderedJson& fs = d["findings"];
  fs.get_ref<OrderedJson::array_t&>().reserve(findings.size());
  each_finding_dict([&fs](OrderedJson& fd) { fs.push_back(std::move(fd)); });
  return d;
}

OrderedJson ScanEnvelope::to_dict_without_findings() const {
  auto dicts = [](const auto& records) {
    OrderedJson a = OrderedJson::array();
    for (const auto& r : records) a.push_back(r.to_dict());
    return a;
  };
  DictBuilder d(17);
  d.add("tenant_id", tenant_id);
  d.add("provider", provider);
  d.add("regions", regions);
  d.add("scan_profile", scan_profile);
  d.add("scanned_at", scanned_at);
  d.add("integrity_checksum", integrity_checksum);
  d.add("finding_count", finding_count);
  d.add("total_monthly_waste_usd", json_number(total_monthly_waste_usd));
  d.add("total_annual_waste_usd", json_number(total_annual_waste_usd));
  d.add("pricing_basis", pricing_basis);
  d.add("discount_factor", json_number(discount_factor));
  d.add("failed_rules", dicts(failed_rules));
  d.add("account_summaries", dicts(account_summaries));
  d.add("spend_context_pct", json_number(spend_context_pct));
  d.add("findings", OrderedJson::array());
  // Added after the keys older readers know.
  d.add("degraded_reads", dicts(degraded_reads));
  d.add("failed_accounts", dicts(failed_accounts));
  return d.take();
}

void ScanEnvelope::each_finding_dict(const std::function<void(OrderedJson&)>& visit) const {
  RemediationExplainer explain;
  {
    std::lock_guard<std::mutex> lock(g_explainer_mu);
    explain = g_explainer;
  }
  for (const auto& f : findings) {
    OrderedJson fd = f.to_dict();
    if (f.remediation && explain) fd["remediation"]["explanation"] = explain(f);
    visit(fd);
  }
}

}  // namespace quillmere
