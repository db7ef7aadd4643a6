#include "quillmere/rules/rule_support.hpp"

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/decay.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/providers/aws/identity.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/strings.hpp"

namespace quillmere {

namespace {

void set_run_identity(const BaseRule& rule, const std::string& tenant_id, const std::string& account_id,
                      const std::string& scanned_at, Finding& finding) {
  finding.tenant_id = tenant_id;
  finding.account_id = account_id;
  finding.resource_type = rule.resource_type();
  finding.rule_id = rule.rule_id();
  finding.category = rule.category();
  finding.scanned_at = scanned_at;
}

}  // namespace

Finding with_run_identity(const BaseRule& rule, const std::string& tenant_id, const std::string& account_id,
                          TimePoint scan_time, Finding finding) {
  set_run_identity(rule, tenant_id, account_id, isoformat(scan_time), finding);
  return finding;
}

bool exempt_or_parked(const ExemptionChecker* exemptions, const TagMap& tags, TimePoint scan_time) {
  if (!exemptions) return false;
  return exemptions->is_exempt(tags, scan_time) || exemptions->is_parked(tags);
}

void flag_expired_exemption(OrderedJson& evidence, const ExemptionChecker* exemptions, const TagMap& tags,
                            TimePoint scan_time) {
  if (exemptions && exemptions->is_expired_exemption(tags, scan_time)) evidence["exempt_expired"] = true;
}

std::optional<double> discounted_waste(const CostEstimator* pricing, std::optional<double> monthly_waste) {
  if (!pricing || !monthly_waste) return std::nullopt;
  return pricing->apply_discount(*monthly_waste);
}

std::optional<double> snapshot_price(const SnapshotLoader& snapshot, const std::string& key, const std::string& region,
                                     const std::optional<std::string>& variant, spdlog::logger& log,
                                     const char* what) {
  try {
    return snapshot.get_price(key, region, variant);
  } catch (const std::exception& e) {
    log.debug("Failed to load pricing snapshot for {} lookup: {}", what, e.what());
    return std::nullopt;
  }
}

std::string failed_probe_text(const std::string& operation, const std::exception& error) {
  return operation + ": " + error_code_of(error);
}

double days_since(TimePoint since, TimePoint scan_time) {
  return std::chrono::duration<double>(scan_time - since).count() / SECONDS_PER_DAY;
}

TimePoint required_time(const nlohmann::json& record, const char* key, const char* what) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) {
    throw std::runtime_error(std::string(what) + " entry has no \"" + key + "\": " + record.dump());
  }
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  const auto t = parse_timestamp(text);
  if (!t) throw std::runtime_error(std::string(what) + " \"" + key + "\" is not an ISO 8601 time: '" + text + "'");
  return *t;
}

std::string dependents_unknown_reason(const std::string& what, const std::vector<std::string>& failed_probes) {
  return what + " could not be checked (" + join(failed_probes, ", ") + "); downstream dependencies unknown";
}

OrderedJson evidence_object(std::size_t entries) {
  OrderedJson evidence = OrderedJson::object();
  evidence.get_ref<OrderedJson::object_t&>().reserve(entries);
  return evidence;
}

void add_failed_probes(OrderedJson& evidence, const DependencyContext& context) {
  if (!context.failed_probes.empty()) evidence["failed_probes"] = context.failed_probes;
}

std::optional<std::string> evidence_text(const OrderedJson& evidence, const char* key, const std::string& fallback) {
  const auto it = evidence.find(key);
  if (it == evidence.end()) return fallback;
  if (it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " evidence is not text: " + it->dump());
  return it->get<std::string>();
}

std::string evidence_number_text(const OrderedJson& evidence, const char* key, const std::string& fallback) {
  const auto it = evidence.find(key);
  if (it == evidence.end()) return fallback;
  if (it->is_number_float()) return py_float_str(it->get<double>());
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return "None";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return it->dump();
}

std::string evidence_line_text(const OrderedJson& evidence, const char* key, const std::string& fallback) {
  const auto it = evidence.find(key);
  if (it != evidence.end() && it->is_string()) return sanitize_shell_arg(it->get<std::string>());
  return evidence_number_text(evidence, key, fallback);
}

namespace {

const std::shared_ptr<spdlog::logger>& run_logger() {
  static const auto log = get_logger("quillmere.rules.rule_support");
  return log;
}

}  // namespace

RuleRun::RuleRun(const BaseRule& rule, aws::Session& session, std::string region, std::string tenant_id,
                 const ScanParams& params)
    : rule_(rule),
      session_(session),
      region_(std::move(region)),
      tenant_id_(std::move(tenant_id)),
      params_(params),
      scanned_at_(isoformat(params.scan_time)) {
  account_id_ = caller_account_id(*session_.client("sts", region_));
}

std::shared_ptr<aws::Client> RuleRun::client(const std::string& service) const {
  return session_.client(service, region_);
}

double RuleRun::threshold(const std::string& name) const {
  for (const auto& spec : rule_.thresholds()) {
    if (spec.name == name) return params_.threshold(rule_.rule_id(), name).value_or(spec.default_value);
  }
  throw std::logic_error(rule_.rule_id() + " reads threshold '" + name + "' it does not declare");
}

bool RuleRun::exempt_or_parked(const TagMap& tags) const {
  return quillmere::exempt_or_parked(exemptions(), tags, scan_time());
}

bool RuleRun::exempt(const TagMap& tags) const {
  return exemptions() && exemptions()->is_exempt(tags, scan_time());
}

void RuleRun::flag_expired_exemption(OrderedJson& evidence, const TagMap& tags) const {
  quillmere::flag_expired_exemption(evidence, exemptions(), tags, scan_time());
}

std::optional<TagMap> RuleRun::tags(const std::string& resource_id, const std::string& operation,
                                    const std::function<TagMap()>& read) const {
  return attempt(resource_id, operation, "skipped: tags unknown, exemption cannot be checked", read);
}

std::optional<Datapoints> RuleRun::metric(const std::string& resource_id, const std::string& namespace_,
                                          const std::string& metric_name, const MetricDimensions& dimensions,
                                          const std::vector<std::string>& statistics, int period_seconds,
                                          int lookback_days, const std::string& action) const {
  if (!metrics_) metrics_ = std::make_unique<CloudWatchMetricsCollector>(session_, region_);
  auto points = metrics_->get_metric_statistics(namespace_, metric_name, dimensions, statistics, period_seconds,
                                                lookback_days, scan_time());
  if (!points) {
    record_failed_read(resource_id, "GetMetricStatistics", metrics_->last_error_code(), metrics_->last_error(),
                       action + " (" + namespace_ + " " + metric_name + " unknown)");
  }
  return points;
}

double RuleRun::sum_of(const Datapoints& points, const char* statistic) {
  double total = 0;
  for (const auto& dp : points) {
    const auto it = dp.find(statistic);
    if (it != dp.end() && it->is_number()) total += it->get<double>();
  }
  return total;
}

std::string RuleRun::probe_failed(const std::string& resource_id, const std::string& operation,
                                  const std::exception& error) const {
  record_failed_read(resource_id, operation, error, "probe unknown; impact scope kept at MEDIUM or above");
  return failed_probe_text(operation, error);
}

void RuleRun::record_failed_read(const std::string& resource_id, const std::string& operation,
                                 const std::exception& error, const std::string& action) const {
  record_failed_read(resource_id, operation, error_code_of(error), error.what(), action);
}

void RuleRun::record_failed_read(const std::string& resource_id, const std::string& operation,
                                 const std::string& error_code, const std::string& detail,
                                 const std::string& action) const {
  run_logger()->warn("{} in {}: {} failed for {} ({}); {}: {}", rule_.rule_id(), region_, operation, resource_id,
                     error_code, action, detail);
  if (params_.degraded_reads) {
    params_.degraded_reads->add(
        DegradedRead{rule_.rule_id(), account_id_, region_, resource_id, operation, error_code, action});
  }
}

std::optional<double> RuleRun::discounted(std::optional<double> monthly_waste) const {
  return discounted_waste(pricing(), monthly_waste);
}

std::optional<double> RuleRun::cumulative_since(std::optional<double> monthly_waste,
                                                std::optional<TimePoint> since) const {
  if (!pricing() || !monthly_waste || !since) return std::nullopt;
  return CostDecayCurveCalculator().calculate_cumulative_waste(*monthly_waste, since, scan_time());
}

Confidence RuleRun::confidence(const std::vector<ConfidenceSignal>& signals) const {
  return ConfidenceEngine().evaluate(signals);
}

Finding RuleRun::finding(Finding finding) const {
  if (finding.region.empty()) finding.region = region_;
  set_run_identity(rule_, tenant_id_, account_id_, scanned_at_, finding);
  return finding;
}

const nlohmann::json& list_member(const nlohmann::json& record, const char* key) {
  static const nlohmann::json kNone = nlohmann::json::array();
  // A record that is not an object fails as json::value() fails on it.
  if (!record.is_object()) (void)record.value(key, kNone);
  const auto it = record.find(std::string_view(key));
  return it == record.end() ? kNone : *it;
}

std::string required_text(const nlohmann::json& record, const char* key, const char* what) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) {
    throw std::runtime_error(std::string(what) + " entry has no text \"" + key + "\": " + record.dump());
  }
  return it->get<std::string>();
}

ConfidenceSignal untagged_owner_signal(bool owned, double weight) {
  return owned ? ConfidenceSignal{"has_owner", false, weight, 0.3} : ConfidenceSignal{"untagged_owner", true, weight, 1.0};
}

ConfidenceSignal ownership_signal(bool owned, double weight) {
  return ConfidenceSignal{"ownership", !owned, weight, owned ? 0.3 : 1.0};
}

}  // namespace quillmere
