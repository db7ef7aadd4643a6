#include "quillmere/rules/commitment_mismatch/ri_expiration_lookahead.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "quillmere/core/errors.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/rules/commitment_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration RIExpirationLookahead::kDeclaration{
    .rule_id = "AWS-RI-002",
    .resource_type = "ec2:reserved-instance",
    .category = Category::COMMITMENT_MISMATCH,
    .required_permissions = permissions_at("AWS-RI-002"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ec2", "describe_reserved_instances", "fixed", 1,
                                    "List active reserved instances")},
    .is_global = true,
    .thresholds = {{"warning_days", 60}},
};

namespace {

auto logger() { return get_logger("quillmere.rules.commitment_mismatch.ri_expiration_lookahead"); }

constexpr double kSecondsPerTermMonth = 2592000;  // 30 days
constexpr double kDefaultDurationSeconds = 31536000;  // 365 days
constexpr const char* kImpactReason =
    "RI expiration affects account-wide pricing; on-demand rates apply after expiry";

// A number member of a reservation; absent or null gives `fallback`, any
// other non-number is a malformed reply.
double number_or(const nlohmann::json& record, const char* key, double fallback) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  if (!it->is_number()) throw std::invalid_argument(std::string("reserved instance ") + key + " is not a number");
  return it->get<double>();
}

std::optional<TimePoint> end_of(const nlohmann::json& reservation) {
  const auto it = reservation.find("End");
  if (it == reservation.end() || it->is_null()) return std::nullopt;
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  auto t = parse_timestamp(text);
  if (!t) throw std::invalid_argument("reserved instance End is not an ISO 8601 time: '" + text + "'");
  return t;
}

}  // namespace

double ri_monthly_commitment(const nlohmann::json& reservation) {
  const double count = number_or(reservation, "InstanceCount", 1);
  const double fixed_price = number_or(reservation, "FixedPrice", 0.0);
  const double duration = number_or(reservation, "Duration", kDefaultDurationSeconds);
  double hourly = number_or(reservation, "UsagePrice", 0.0);
  for (const auto& charge : list_member(reservation, "RecurringCharges")) {
    if (charge.value("Frequency", "") == "Hourly") hourly += number_or(charge, "Amount", 0.0);
  }
  return fixed_price / std::max(duration / kSecondsPerTermMonth, 1.0) + hourly * HOURS_PER_MONTH * count;
}

std::vector<Finding> RIExpirationLookahead::scan(aws::Session& session, const std::string& region,
                                                 const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const double warning_days = run.threshold("warning_days");
  // The days score divides by the window: a window that is not a positive
  // number of days is a bad setting, not an empty result.
  if (!(warning_days > 0) || !std::isfinite(warning_days)) {
    throw std::invalid_argument("AWS-RI-002: threshold warning_days must be a positive number of days, got " +
                                py_float_str(warning_days));
  }

  nlohmann::json reply;
  try {
    const nlohmann::json filters = {{"Filters", {{{"Name", "state"}, {"Values", {"active"}}}}}};
    reply = run.client("ec2")->call("DescribeReservedInstances", filters);
  } catch (const std::exception& e) {
    logger()->warn("AWS-RI-002: Could not describe reserved instances \xe2\x80\x94 skipping");
    record_check_failed(run, "all reserved instances", "DescribeReservedInstances", e);
    return {};
  }

  std::vector<Finding> findings;
  for (const auto& ri : list_member(reply, "ReservedInstances")) {
    const std::optional<TimePoint> end = end_of(ri);
    if (!end) continue;
    const double days_until_expiry = std::chrono::duration<double>(*end - run.scan_time()).count() / SECONDS_PER_DAY;
    if (days_until_expiry > warning_days || days_until_expiry < 0) continue;

    const std::string ri_id = optional_text(ri, "ReservedInstancesId", "unknown");
    const OrderedJson instance_count = ri.contains("InstanceCount") && ri["InstanceCount"].is_number()
                                           ? OrderedJson(ri["InstanceCount"])
                                           : OrderedJson(1);
    const double count = number_or(ri, "InstanceCount", 1);
    const double monthly = ri_monthly_commitment(ri);
    if (!std::isfinite(monthly)) {
      logger()->warn("AWS-RI-002: reservation {} has no finite price; skipped", ri_id);
      continue;
    }

    const std::vector<ConfidenceSignal> signals = {
        {"days_until_expiry", days_until_expiry, 0.7, std::max(1.0 - days_until_expiry / warning_days, 0.0)},
        {"instance_count", instance_count, 0.3, std::min(count / 5.0, 1.0)},
    };

    OrderedJson evidence = OrderedJson::object();
    evidence["ri_id"] = ri_id;
    evidence["instance_type"] = optional_text(ri, "InstanceType", "unknown");
    evidence["instance_count"] = instance_count;
    evidence["offering_type"] = optional_text(ri, "OfferingType", "unknown");
    evidence["expiration_date"] = isoformat(*end);
    evidence["days_until_expiry"] = py_round(days_until_expiry, 1);
    evidence["monthly_commitment_usd"] = py_round(monthly, 2);
    evidence["warning_days"] = whole_or_real(warning_days);
    evidence["lookback_days"] = 0;
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "approximate";

    Finding finding = run.finding(Finding{.resource_id = ri_id,
                                          .confidence = run.confidence(signals),
                                          .evidence = std::move(evidence),
                                          .impact_scope = BlastRadiusLevel::MEDIUM,
                                          .estimated_monthly_waste_usd = py_round(monthly, 2),
                                          .ownership_signal = OwnershipSignal::UNKNOWN});
    finding.remediation = stamp_proposal_headers(generate_remediation(finding));
    findings.push_back(std::move(finding));
  }
  return findings;
}

Remediation RIExpirationLookahead::generate_remediation(const Finding& finding) const {
  const ShellValue ri_id(optional_text(finding.evidence, "ri_id", "unknown"));
  const ShellValue instance_type(optional_text(finding.evidence, "instance_type", "unknown"));
  const std::string days = proposal_number(finding.evidence, "days_until_expiry", "?");

  const std::string advisory = "# Reserved Instance Expiration Alert\n"
                               "# Reservation: " + ri_id.safe + "\n"
                               "# Instance type: " + instance_type.safe + "\n"
                               "# Expires in: " + days + " days\n"
                               "# Actions to evaluate:\n"
                               "#   1. Renew the RI if workload is steady\n"
                               "#   2. Convert to Savings Plan for flexibility\n"
                               "#   3. Let expire if workload is being decommissioned\n";

  return Remediation(false, true, std::nullopt, std::nullopt, advisory,
                     {"Review workload forecast for the next 1-3 years", "Compare RI renewal vs Savings Plan pricing",
                      "Check if the instance type is still appropriate (right-size first)"},
                     60, {}, true, "No execution risk \xe2\x80\x94 advisory only");
}

BlastRadiusLevel RIExpirationLookahead::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                           const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(RIExpirationLookahead);

}  // namespace quillmere
