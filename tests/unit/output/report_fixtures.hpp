// Small builders for the report tests: findings and remediations with only
// the fields a case cares about.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillmere/model/manifest.hpp"

namespace quillmere::testing {

// Builds scan data for report tests from defaults, so a case writes just the fields it checks. A
// case fills a FindingSpec by field name, make_finding copies it onto a Finding, and make_envelope
// passes the findings to ScanEnvelope::build. make_remediation makes the proposal a spec can carry
// in its optional remediation field. Tenant and scan time are constants here, with no clock or
// random input, so two envelopes from the same arguments start from the same values.
inline Remediation make_remediation(std::vector<std::string> preconditions = {}, std::string risk = "Low risk.",
                                    std::vector<std::string> rollback = {}, bool reversible = true,
                                    int effort_minutes = 10) {
  return Remediation(false, true, std::string("echo plan\n"), std::nullopt, std::nullopt, std::move(preconditions),
                     effort_minutes, std::move(rollback), reversible, std::move(risk));
}

// Designated initializers must follow declaration order, so moving a field here breaks callers:
// .waste before .priority compiles, the reverse does not. A spec left as it is gives a finding
// with 10.0 of monthly waste, no priority label and no proposal.
struct FindingSpec {
  std::string rule_id = "AWS-EC2-001";
  Category category = Category::IDLE;
  std::optional<double> waste = 10.0;
  std::optional<std::string> priority{};
  Confidence confidence = Confidence::MEDIUM;
  std::string resource_id = "i-0123456789abcdef0";
  std::string resource_type = "ec2:instance";
  std::string account_id = "111111111111";
  std::string region = "us-east-1";
  OwnershipSignal ownership = OwnershipSignal::UNKNOWN;
  std::optional<std::string> drift{};
  std::string pricing_basis = "on-demand";
  BlastRadiusLevel impact_scope = BlastRadiusLevel::LOW;
  std::optional<Remediation> remediation{};
};

inline Finding make_finding(const FindingSpec& s) {
  Finding f;
  f.tenant_id = "acme";
  f.account_id = s.account_id;
  f.region = s.region;
  f.resource_id = s.resource_id;
  f.resource_type = s.resource_type;
  f.rule_id = s.rule_id;
  f.category = s.category;
  f.confidence = s.confidence;
  f.impact_scope = s.impact_scope;
  f.estimated_monthly_waste_usd = s.waste;
  f.ownership_signal = s.ownership;
  f.pricing_basis = s.pricing_basis;
  f.priority_label = s.priority;
  f.drift_status = s.drift;
  f.scanned_at = "2026-06-01T08:30:00+00:00";
  f.remediation = s.remediation;
  return f;
}

inline ScanEnvelope make_envelope(std::vector<Finding> findings, std::vector<std::string> regions = {"us-east-1"},
                                  std::vector<AccountSummary> summaries = {},
                                  std::optional<double> spend_pct = std::nullopt) {
  return ScanEnvelope::build("acme", std::move(regions), "deep", "2026-06-01T08:30:00+00:00", std::move(findings), {},
                             std::nullopt, std::move(summaries), spend_pct);
}

}  // namespace quillmere::testing
