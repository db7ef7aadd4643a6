#include "quillmere/core/priority.hpp"

#include <cmath>
#include <cstdlib>

#include "quillmere/util/pyfmt.hpp"

namespace quillmere {
namespace {

// Saturating ratio: NaN counts as "more than the cap", as min(x, 1.0) would
// leave it otherwise and poison the sum.
double capped(double ratio) {
  if (std::isnan(ratio)) return 1.0;
  return ratio < 1.0 ? ratio : 1.0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal number written as text, surrounding white space allowed
// ("  12.5 ", "1e3", "inf", "nan"); hexadecimal and partial reads fail.
std::optional<double> parse_decimal(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  const std::string s = text.substr(b, e - b);
  for (char c : s) {
    if (c == 'x' || c == 'X' || c == '(') return std::nullopt;
  }
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;  // overflow gives +-inf, as the text's value would
}

std::optional<double> evidence_number(const OrderedJson& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_decimal(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

std::string to_string(PriorityLabel label) {
  switch (label) {
    case PriorityLabel::P1: return "P1";
    case PriorityLabel::P2: return "P2";
    case PriorityLabel::P3: return "P3";
    case PriorityLabel::P4: return "P4";
  }
  return "P4";
}

std::pair<double, PriorityLabel> PriorityEngine::score(const Finding& finding) const {
  const double waste = waste_score(finding.estimated_monthly_waste_usd);
  const double conf = confidence_score(finding.confidence);
  const double blast = blast_score(finding.impact_scope);
  const double age = age_score(finding);
  const double effort = effort_score(finding);
  const double raw = WASTE_WEIGHT * waste + CONFIDENCE_WEIGHT * conf + BLAST_WEIGHT * blast + AGE_WEIGHT * age +
                     EFFORT_WEIGHT * effort;
  double s = raw < 1.0 ? raw : 1.0;
  s = s > 0.0 ? s : 0.0;
  PriorityLabel label = PriorityLabel::P4;
  if (s >= P1_THRESHOLD) {
    label = PriorityLabel::P1;
  } else if (s >= P2_THRESHOLD) {
    label = PriorityLabel::P2;
  } else if (s >= P3_THRESHOLD) {
    label = PriorityLabel::P3;
  }
  return {s, label};
}

std::vector<Finding>& PriorityEngine::score_batch(std::vector<Finding>& findings) const {
  for (Finding& f : findings) {
    const auto [s, label] = score(f);
    f.priority_score = py_round(s, 4);
    f.priority_label = to_string(label);
  }
  return findings;
}

double PriorityEngine::waste_score(std::optional<double> monthly_waste) {
  if (!monthly_waste) return 0.3;
  if (*monthly_waste <= 0) return 0.0;
  return capped(*monthly_waste / 500.0);
}

double PriorityEngine::confidence_score(Confidence confidence) {
  return confidence_score(std::optional<std::string_view>(to_string(confidence)));
}

double PriorityEngine::confidence_score(std::optional<std::string_view> confidence) {
  if (!confidence) return 0.2;
  if (*confidence == "HIGH") return 1.0;
  if (*confidence == "MEDIUM") return 0.6;
  return 0.2;  // "LOW" and anything unknown
}

double PriorityEngine::blast_score(BlastRadiusLevel impact_scope) {
  return blast_score(std::optional<std::string_view>(to_string(impact_scope)));
}

double PriorityEngine::blast_score(std::optional<std::string_view> impact_scope) {
  if (!impact_scope) return 0.5;
  if (*impact_scope == "LOW") return 1.0;
  if (*impact_scope == "MEDIUM") return 0.6;
  if (*impact_scope == "HIGH") return 0.3;
  if (*impact_scope == "CRITICAL") return 0.1;
  return 0.5;
}

double PriorityEngine::age_score(const Finding& finding) {
  static const char* const kAgeKeys[] = {"days_unattached", "days_stopped", "days_since_last_event", "age_days"};
  if (!finding.evidence.is_object()) return 0.5;
  for (const char* key : kAgeKeys) {
    const auto it = finding.evidence.find(key);
    if (it == finding.evidence.end() || it->is_null()) continue;
    const auto days = evidence_number(*it);
    if (!days) continue;
    return capped(*days / 90.0);
  }
  return 0.5;
}

double PriorityEngine::effort_score(const Finding& finding) {
  if (!finding.remediation) return 0.5;
  const int m = finding.remediation->estimated_effort_minutes();
  if (m <= 5) return 1.0;
  if (m >= 30) return 0.2;
  return 1.0 - ((m - 5) / 25.0) * 0.8;
}

}  // namespace quillmere
