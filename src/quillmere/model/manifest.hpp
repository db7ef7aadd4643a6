// The finished scan handed to every output, and the record of a rule run
// that failed. The envelope is built once by the front end; outputs only
// read it.
//
// Choices fixed here: integrity_checksum is the SHA-256 (hex) of the
// findings' canonical JSON (their to_dict() forms in order, compact, keys
// sorted); failed_rules holds RuleFailure records written as their
// dictionaries. Keys added since the first file format (degraded_reads,
// failed_accounts, a failure's account_id, an account's failed_rule_count)
// come after the older ones, so readers of older files keep working.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/model/schemas.hpp"

namespace quillmere {

struct RuleFailure {
  std::string rule_id;
  std::string region;
  std::string error;
  std::string account_id{};  // the scanned account; empty when STS could not say

  OrderedJson to_dict() const;
  bool operator==(const RuleFailure&) const = default;
};

// A per-resource read that failed and was handled by the rule (the resource
// skipped, a probe left unknown, a price left out) instead of failing the run.
// Any such record makes the scan partial.
struct DegradedRead {
  std::string rule_id;
  std::string account_id;
  std::string region;
  std::string resource_id;
  std::string operation;   // "GetFunction", "GetMetricStatistics", ...
  std::string error_code;  // the service's code, "TransportError", "MalformedResponse", ...
  std::string action;      // what was done: "skipped", "probe unknown", "unpriced", ...

  OrderedJson to_dict() const;
  bool operator==(const DegradedRead&) const = default;
};

struct AccountSummary {
  std::string account_id;
  std::string account_name;
  int finding_count = 0;
  double monthly_waste_usd = 0.0;
  int failed_rule_count = 0;

  OrderedJson to_dict() const;
};

// An account of an organization scan that could not be scanned at all.
struct FailedAccount {
  std::string account_id;
  std::string account_name;
  std::string error;

  OrderedJson to_dict() const;
  bool operator==(const FailedAccount&) const = default;
};

struct ScanEnvelope {
  std::string tenant_id = "default";
  std::string provider = "aws";
  std::vector<std::string> regions;
  std::string scan_profile = "deep";
  std::string scanned_at;
  std::string integrity_checksum;
  int finding_count = 0;
  double total_monthly_waste_usd = 0.0;
  double total_annual_waste_usd = 0.0;
  std::string pricing_basis = "actual";
  std::optional<double> discount_factor;
  std::vector<Finding> findings;
  std::vector<RuleFailure> failed_rules;
  std::vector<AccountSummary> account_summaries;
  std::optional<double> spend_context_pct;
  std::vector<DegradedRead> degraded_reads;
  std::vector<FailedAccount> failed_accounts;

  // Fills checksum, counts and totals from `findings` (totals sum the
  // effective monthly waste of each finding, rounded to 2 decimals).
  static ScanEnvelope build(std::string tenant_id, std::vector<std::string> regions, std::string scan_profile,
                            std::string scanned_at, std::vector<Finding> findings,
                            std::vector<RuleFailure> failed_rules, std::optional<double> discount_factor = {},
                            std::vector<AccountSummary> account_summaries = {},
                            std::optional<double> spend_context_pct = {});

  // A rule run or an account failed, or a read was worked around.
  bool is_partial() const { return !failed_rules.empty() || !degraded_reads.empty() || !failed_accounts.empty(); }

  OrderedJson to_dict() const;

  // to_dict() in parts, for writers that stream the findings: every member
  // with "findings" left empty, and each finding's dictionary as it is
  // written there, handed to `visit` in turn.
  OrderedJson to_dict_without_findings() const;
  void each_finding_dict(const std::function<void(OrderedJson&)>& visit) const;
};

std::string findings_checksum(const std::vector<Finding>& findings);

// The output layer installs the plain-language explanation that to_dict()
// writes into each remediation ("explanation"); without one none is written.
using RemediationExplainer = std::function<std::string(const Finding&)>;
void set_remediation_explainer(RemediationExplainer explainer);

}  // namespace quillmere
