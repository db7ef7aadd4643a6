#include "quillmere/output/formatters.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "quillmere/util/json_text.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/strings.hpp"
#include "quillmere/util/utf8.hpp"

namespace quillmere {

namespace {

using OJ = nlohmann::ordered_json;

OJ rounded_total(double v) { return json_number(py_round(v, 2)); }

std::string quoted_literal(const std::string& s) {
  const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == q || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += q;
  return out;
}

std::string scalar_text(const OJ& v, bool in_container) {
  if (v.is_null()) return in_container ? "None" : "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) return py_float_str(v.get<double>());
  if (v.is_string()) return in_container ? quoted_literal(v.get<std::string>()) : v.get<std::string>();
  if (v.is_array()) {
    std::string s = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) s += ", ";
      first = false;
      s += scalar_text(e, true);
    }
    return s + "]";
  }
  std::string s = "{";
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) s += ", ";
    first = false;
    s += quoted_literal(it.key()) + ": " + scalar_text(it.value(), true);
  }
  return s + "}";
}

// A decimal number as a spreadsheet reads one: "-3.5", "+2", "1e-05", ".5".
bool is_number_text(const std::string& s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Cell text from outside, made safe for spreadsheets: valid UTF-8 without
// NUL, and a leading ' where the text would otherwise be read as a formula.
std::string spreadsheet_safe(const std::string& cell) {
  std::string text = clean_utf8(cell);
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos && !is_number_text(text)) {
    text.insert(0, 1, '\'');
  }
  return text;
}

std::string csv_escape(const std::string& cell) {
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string csv_cell_text(const OJ& value) { return scalar_text(value, false); }

// The envelope's dictionary indented, each finding's part built, written and
// dropped in turn rather than held with all the others as one tree.
std::string JsonFormatter::format(const ScanEnvelope& envelope) const {
  const OJ head = envelope.to_dict_without_findings();
  std::string out;
  JsonObjectText text(out, 2);
  for (auto it = head.begin(); it != head.end(); ++it) {
    if (it.key() != "findings") {
      text.member(it.key(), it.value());
      continue;
    }
    text.begin_array(it.key());
    envelope.each_finding_dict([&text](OJ& finding) { text.element(finding); });
    text.end_array();
  }
  text.finish();
  return out;
}

std::string NdjsonFormatter::format(const ScanEnvelope& e) const {
  OJ meta = OJ::object();
  meta["type"] = "metadata";
  meta["tenant_id"] = e.tenant_id;
  meta["provider"] = e.provider;
  meta["regions"] = e.regions;
  meta["scan_profile"] = e.scan_profile;
  meta["scanned_at"] = e.scanned_at;
  meta["integrity_checksum"] = e.integrity_checksum;
  meta["finding_count"] = e.finding_count;
  meta["total_monthly_waste_usd"] = rounded_total(e.total_monthly_waste_usd);
  meta["pricing_basis"] = e.pricing_basis;
  meta["discount_factor"] = json_number(e.discount_factor);
  std::string out = to_json_text(meta) + "\n";
  for (const auto& f : e.findings) {
    OJ d = f.to_dict();
    d["type"] = "finding";
    append_json_text(out, d);
    out += '\n';
  }
  OJ summary = OJ::object();
  summary["type"] = "summary";
  summary["total_findings"] = e.finding_count;
  summary["total_monthly_waste_usd"] = rounded_total(e.total_monthly_waste_usd);
  summary["total_annual_waste_usd"] = rounded_total(e.total_annual_waste_usd);
  OJ failed = OJ::array();
  for (const auto& r : e.failed_rules) failed.push_back(r.to_dict());
  summary["failed_rules"] = failed;
  summary["is_partial"] = e.is_partial();
  // Added after the keys older readers know.
  OJ failed_accounts = OJ::array();
  for (const auto& a : e.failed_accounts) failed_accounts.push_back(a.to_dict());
  summary["failed_accounts"] = failed_accounts;
  summary["degraded_read_count"] = e.degraded_reads.size();
  append_json_text(out, summary);
  out += '\n';
  return out;
}

const std::vector<std::string>& CsvFormatter::COLUMNS() {
  static const std::vector<std::string> cols = {
      "finding_id",       "tenant_id",      "cloud",        "account_id",
      "region",           "resource_id",    "resource_type", "rule_id",
      "category",         "confidence",     "estimated_monthly_waste_usd",
      "adjusted_monthly_waste_usd",         "cumulative_waste_usd",
      "ownership_signal", "pricing_basis",  "impact_scope", "priority_label",
      "priority_score",   "drift_status",   "finding_hash", "scanned_at"};
  return cols;
}

std::string CsvFormatter::format(const ScanEnvelope& e) const {
  const auto& cols = columns();
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ',';
    out += csv_escape(cols[i]);
  }
  out += "\r\n";
  for (const auto& f : e.findings) {
    const OJ d = f.to_dict();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) out += ',';
      auto it = d.find(cols[i]);
      if (it != d.end()) out += csv_escape(spreadsheet_safe(csv_cell_text(*it)));
    }
    out += "\r\n";
  }
  return out;
}

std::unique_ptr<BaseFormatter> get_formatter(const std::string& format_name) {
  const std::string lower = to_lower(format_name);
  if (lower == "json") return std::make_unique<JsonFormatter>();
  if (lower == "csv") return std::make_unique<CsvFormatter>();
  if (lower == "ndjson") return std::make_unique<NdjsonFormatter>();
  throw std::invalid_argument("Unknown format: " + format_name + ". Choose from: json, csv, ndjson");
}

}  // namespace quillmere
