// Small pieces the detection rules share, so that each rule's scan keeps
// only what is its own: the identity fields every finding of a rule run
// carries, the tag tests that skip or flag a resource, text members of AWS
// replies, the snapshot price look-up, and the unit constants of the waste
// arithmetic. Nothing here calls AWS.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillmere/core/rule_contract.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/util/timeutil.hpp"

namespace spdlog {
class logger;
}

namespace quillmere {

class SnapshotLoader;

inline constexpr int HOURS_PER_MONTH = 730;
inline constexpr int SECONDS_PER_DAY = 86400;
inline constexpr double BYTES_PER_GB = 1073741824.0;

// `finding` with the fields every finding of one rule run shares filled in:
// the tenant and account, the rule's id, resource type and category, and
// the scan time as scanned_at. Whatever `finding` held in them is replaced.
Finding with_run_identity(const BaseRule& rule, const std::string& tenant_id, const std::string& account_id,
                          TimePoint scan_time, Finding finding);

// The resource is skipped for its tags: exempt until after scan_time, else
// parked (asked in that order). A null checker skips nothing. Rules that do
// not honour parking ask is_exempt alone.
bool exempt_or_parked(const ExemptionChecker* exemptions, const TagMap& tags, TimePoint scan_time);

// Sets evidence["exempt_expired"] = true when the resource's exemption date
// has passed; with a null checker, or no expired exemption, adds nothing.
void flag_expired_exemption(OrderedJson& evidence, const ExemptionChecker* exemptions, const TagMap& tags,
                            TimePoint scan_time);

// monthly_waste after the scan's discount; none without a pricing client or
// without an amount.
std::optional<double> discounted_waste(const CostEstimator* pricing, std::optional<double> monthly_waste);

// USD per month of something billed by the hour.
inline double monthly_from_hourly(double usd_per_hour) { return usd_per_hour * HOURS_PER_MONTH; }

// The snapshot's price, or none when it lists none or the look-up threw
// (logged at DEBUG on `log` as "Failed to load pricing snapshot for <what>
// lookup: <error>"). The caller then uses its fallback price and warns.
std::optional<double> snapshot_price(const SnapshotLoader& snapshot, const std::string& key, const std::string& region,
                                     const std::optional<std::string>& variant, spdlog::logger& log,
                                     const char* what);

// The text member `key` of a reply record (or of a finding's evidence), or
// `fallback` when it is absent or not text.
template <typename Json>
std::string optional_text(const Json& record, const char* key, const std::string& fallback = std::string()) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->template get<std::string>() : fallback;
}

// The text member `key` of one entry of the reply to `what` (an operation
// name); a missing or non-text member is a malformed reply and throws.
std::string required_text(const nlohmann::json& record, const char* key, const char* what);

}  // namespace quillmere
