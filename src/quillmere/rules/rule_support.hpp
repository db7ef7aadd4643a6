// What the detection rules share, so that each rule's scan keeps only what
// is its own. RuleRun carries one rule run in one region: the per-run values
// (account id through STS, scan time, declared thresholds), the exemption
// and parking tests, the finding's identity fields, discounting and
// cumulative waste, CloudWatch reads, and the record of every per-resource
// read that failed and was worked around. A failed read is unknown: the
// rule skips the resource or leaves the probe unknown, and RuleRun records
// it so the scan reports itself partial. The free functions below are the
// same pieces for callers without a run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmere/core/errors.hpp"
#include "quillmere/core/impact_scope.hpp"
#include "quillmere/core/rule_contract.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/cloudwatch.hpp"
#include "quillmere/core/confidence.hpp"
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

// "Operation: ErrorCode", the text a failed dependency probe leaves under
// the evidence key "failed_probes".
std::string failed_probe_text(const std::string& operation, const std::exception& error);

// Days from `since` to `scan_time`, fractional and unrounded; negative when
// `since` is later.
double days_since(TimePoint since, TimePoint scan_time);

// The time member `key` of an EC2 reply record ("CreateTime", "StartTime"):
// text is read as ISO 8601 (no zone means UTC). A missing or unreadable
// member is a malformed reply and throws std::runtime_error naming `what`.
TimePoint required_time(const nlohmann::json& record, const char* key, const char* what);

// The impact scope reason when dependency probes failed:
// "<what> could not be checked (<probe>, <probe>); downstream dependencies unknown".
std::string dependents_unknown_reason(const std::string& what, const std::vector<std::string>& failed_probes);

// What a rule does with a failed dependency probe: records it and returns
// its "Operation: ErrorCode" text (RuleRun::probe_failed in a scan,
// failed_probe_text outside one).
using FailedProbe = std::function<std::string(const std::string& operation, const std::exception& error)>;

// An empty evidence object with room for `entries` members: an ordered
// object that regrows copies every member it holds.
OrderedJson evidence_object(std::size_t entries);

// evidence["failed_probes"] = the context's failed probe texts, when any.
void add_failed_probes(OrderedJson& evidence, const DependencyContext& context);

class RuleRun {
 public:
  // Resolves the account id through STS in `region` (errors reach the caller,
  // failing the run).
  RuleRun(const BaseRule& rule, aws::Session& session, std::string region, std::string tenant_id,
          const ScanParams& params);

  const BaseRule& rule() const { return rule_; }
  aws::Session& session() const { return session_; }
  const std::string& region() const { return region_; }
  const std::string& account_id() const { return account_id_; }
  TimePoint scan_time() const { return params_.scan_time; }
  const ScanParams& params() const { return params_; }
  const CostEstimator* pricing() const { return params_.waste_pricing; }
  const ExemptionChecker* exemptions() const { return params_.exemption_checker; }

  // The service's client in this run's region.
  std::shared_ptr<aws::Client> client(const std::string& service) const;

  // The threshold's override, else its declared default; a name the rule
  // does not declare is a programming error (std::logic_error).
  double threshold(const std::string& name) const;

  // Exempt until after the scan time, else parked.
  bool exempt_or_parked(const TagMap& tags) const;
  // Exempt only, for rules that do not honour parking.
  bool exempt(const TagMap& tags) const;
  // evidence["exempt_expired"] = true when the exemption has lapsed.
  void flag_expired_exemption(OrderedJson& evidence, const TagMap& tags) const;

  // `read()`, or none when it threw: the failure is logged at WARNING and
  // recorded as a degraded read with `action` ("skipped", "unpriced", ...).
  template <typename Read>
  auto attempt(const std::string& resource_id, const std::string& operation, const std::string& action,
               Read&& read) const -> std::optional<decltype(read())> {
    try {
      return read();
    } catch (const std::exception& e) {
      record_failed_read(resource_id, operation, e, action);
      return std::nullopt;
    }
  }

  // The resource's tags, or none when they could not be read: the resource
  // is then skipped, since its exemption cannot be checked.
  std::optional<TagMap> tags(const std::string& resource_id, const std::string& operation,
                             const std::function<TagMap()>& read) const;

  // One CloudWatch series over the lookback, oldest first; none when the
  // read failed (recorded with `action`). Reads are cached per run.
  std::optional<Datapoints> metric(const std::string& resource_id, const std::string& namespace_,
                                   const std::string& metric_name, const MetricDimensions& dimensions,
                                   const std::vector<std::string>& statistics, int period_seconds,
                                   int lookback_days, const std::string& action = "skipped") const;
  // Sum of one statistic over the datapoints (0 without datapoints).
  static double sum_of(const Datapoints& points, const char* statistic);

  // A failed dependency probe: recorded ("probe unknown") and returned as
  // its "Operation: ErrorCode" text for evidence["failed_probes"].
  std::string probe_failed(const std::string& resource_id, const std::string& operation,
                           const std::exception& error) const;

  void record_failed_read(const std::string& resource_id, const std::string& operation, const std::exception& error,
                          const std::string& action) const;
  void record_failed_read(const std::string& resource_id, const std::string& operation,
                          const std::string& error_code, const std::string& detail, const std::string& action) const;

  // monthly_waste after the scan's discount; none without pricing or amount.
  std::optional<double> discounted(std::optional<double> monthly_waste) const;
  // Waste accrued since `since` at `monthly_waste` a month, on the decay
  // curve; none without pricing, amount or start.
  std::optional<double> cumulative_since(std::optional<double> monthly_waste,
                                         std::optional<TimePoint> since) const;

  Confidence confidence(const std::vector<ConfidenceSignal>& signals) const;

  // `finding` with the run's identity fields (and region, when empty).
  Finding finding(Finding finding) const;

 private:
  const BaseRule& rule_;
  aws::Session& session_;
  std::string region_;
  std::string tenant_id_;
  const ScanParams& params_;
  std::string scanned_at_;  // isoformat(scan_time), written into every finding
  std::string account_id_;
  mutable std::unique_ptr<CloudWatchMetricsCollector> metrics_;
};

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

// The evidence text under `key`, `fallback` when the key is missing, none when it
// holds null; any other value throws std::invalid_argument (it would not
// be text to sanitise).
std::optional<std::string> evidence_text(const OrderedJson& evidence, const char* key, const std::string& fallback);

// A number from the evidence as the proposal texts write it: the shortest
// float text (2.5, 13.0), integers in digits, text unchanged; `fallback`
// when the key is missing.
std::string evidence_number_text(const OrderedJson& evidence, const char* key, const std::string& fallback);

// evidence_number_text for a line of a runbook or alert text: a text value
// is sanitised first, so that no evidence value can end the line it stands in.
std::string evidence_line_text(const OrderedJson& evidence, const char* key, const std::string& fallback);

// The list member `key` of a reply record, or an empty list when it has
// none. By reference: json::value() would copy the whole list, which for a
// page of a thousand instances costs more than reading it.
const nlohmann::json& list_member(const nlohmann::json& record, const char* key);

// The owner signal in the two spellings the rules use: "untagged_owner"
// (true, score 1.0) or "has_owner" (false, score 0.3); and "ownership",
// whose value is true when no owner tag was found (score 1.0, else 0.3).
ConfidenceSignal untagged_owner_signal(bool owned, double weight);
ConfidenceSignal ownership_signal(bool owned, double weight);

}  // namespace quillmere
