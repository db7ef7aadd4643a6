#include "quillmere/rules/idle/idle_dynamodb_table.hpp"

#include <cmath>
#include <stdexcept>

#include "quillmere/core/signal_grading.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/identity.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/dynamodb_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/confidence.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration IdleDynamoDBTable::kDeclaration{
    .rule_id = "AWS-DDB-001",
    .resource_type = "dynamodb:table",
    .category = Category::IDLE,
    .required_permissions = permissions_for("AWS-DDB-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("dynamodb", "list_tables", "fixed", 1, "Paginated list of DynamoDB tables"),
                  ApiCallDescriptor("dynamodb", "describe_table", "per_resource", 1,
                                    "Describe per table for billing mode and capacity"),
                  ApiCallDescriptor("dynamodb", "list_tags_of_resource", "per_resource", 1,
                                    "Tag fetch per active table"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "ConsumedReadCapacityUnits sum per table (30-day window)"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "ConsumedWriteCapacityUnits sum per table (30-day window)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_dynamodb_table"); }

constexpr int kLookbackDays = 30;
constexpr double kRcuPerHour = 0.00065;
constexpr double kWcuPerHour = 0.00065;  // reads are priced at this write rate too
constexpr double kStoragePerGbMonth = 0.25;
constexpr const char* kProvisioned = "PROVISIONED";
constexpr const char* kImpactReason =
    "DynamoDB tables contain production data. Deletion is permanent and irreversible.";

std::optional<TimePoint> creation_time_of(const nlohmann::json& table) {
  const auto it = table.find("CreationDateTime");
  if (it == table.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    if (auto t = parse_timestamp(it->get<std::string>())) return t;
  }
  throw std::runtime_error("CreationDateTime is not a time: " + it->dump());
}

std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

namespace {

// The daily "Sum" datapoints of one metric added up; errors and malformed
// replies throw.
double cw_sum(aws::Client& cw, const std::string& namespace_, const std::string& metric_name,
              const nlohmann::json& dimensions, TimePoint start_time, TimePoint end_time) {
  {
    const nlohmann::json reply = cw.call("GetMetricStatistics", {{"Namespace", namespace_},
                                                                 {"MetricName", metric_name},
                                                                 {"Dimensions", dimensions},
                                                                 {"StartTime", isoformat(start_time)},
                                                                 {"EndTime", isoformat(end_time)},
                                                                 {"Period", SECONDS_PER_DAY},
                                                                 {"Statistics", nlohmann::json::array({"Sum"})}});
    if (!reply.is_object()) throw std::runtime_error("GetMetricStatistics reply is not an object");
    double total = 0;
    const auto points = reply.find("Datapoints");
    if (points != reply.end() && !points->is_null()) {
      if (!points->is_array()) throw std::runtime_error("Datapoints is not a list");
      for (const auto& point : *points) {
        if (!point.is_object()) throw std::runtime_error("a datapoint is not an object");
        const auto sum = point.find("Sum");
        if (sum == point.end() || sum->is_null()) continue;
        if (!sum->is_number()) throw std::runtime_error("a datapoint's Sum is not a number");
        total += sum->get<double>();
      }
    }
    if (!std::isfinite(total)) throw std::runtime_error("the Sum datapoints do not add up to a finite number");
    return total;
  }
}

}  // namespace

std::optional<double> IdleDynamoDBTable::get_cw_sum(aws::Client& cw, const std::string& namespace_,
                                                    const std::string& metric_name, const nlohmann::json& dimensions,
                                                    TimePoint start_time, TimePoint end_time) {
  try {
    return cw_sum(cw, namespace_, metric_name, dimensions, start_time, end_time);
  } catch (const std::exception& e) {
    logger()->debug("get_metric_statistics failed for {}/{}: {}", namespace_, metric_name, e.what());
    return std::nullopt;
  }
}

std::optional<double> IdleDynamoDBTable::estimate_monthly_waste(const std::string& billing_mode,
                                                                long long read_capacity_units,
                                                                long long write_capacity_units,
                                                                long long table_size_bytes,
                                                                const CostEstimator* /*waste_pricing*/) {
  double monthly = 0;
  if (billing_mode == kProvisioned) {
    // Storage is not added for a provisioned table: its capacity is the waste.
    const double r = static_cast<double>(std::max(read_capacity_units, 0LL));
    const double w = static_cast<double>(std::max(write_capacity_units, 0LL));
    monthly = monthly_from_hourly(r * kRcuPerHour + w * kWcuPerHour);
  } else {
    monthly = static_cast<double>(table_size_bytes) / BYTES_PER_GB * kStoragePerGbMonth;
  }
  // Compared before rounding: a tiny positive amount is 0.0, not "no amount".
  if (monthly > 0) return py_round(monthly, 4);
  return std::nullopt;
}

std::vector<Finding> IdleDynamoDBTable::scan(aws::Session& session, const std::string& region,
                                             const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto dynamodb = run.client("dynamodb");
  auto cw = run.client("cloudwatch");

  std::vector<Finding> findings;
  for (const auto& name : ddb_table_names(*dynamodb)) {
    if (auto finding = evaluate_table(run, name, *dynamodb, *cw)) findings.push_back(std::move(*finding));
  }
  return findings;
}

std::optional<Finding> IdleDynamoDBTable::evaluate_table(const RuleRun& run, const std::string& table_name,
                                                         aws::Client& dynamodb, aws::Client& cw) const {
  const TimePoint scan_time = run.scan_time();
  const auto described = ddb_describe_table(run, dynamodb, table_name, *logger());
  if (!described) return std::nullopt;
  const nlohmann::json& table = *described;

  const std::string table_arn = table.value("TableArn", "");
  const long long item_count = ddb_whole_member(table, "ItemCount");
  const long long table_size_bytes = ddb_whole_member(table, "TableSizeBytes");
  const std::string status = table.value("TableStatus", "");
  const std::optional<TimePoint> created = creation_time_of(table);
  const nlohmann::json billing_summary = table.value("BillingModeSummary", nlohmann::json::object());
  const std::string billing_mode =
      billing_summary.is_object() ? billing_summary.value("BillingMode", kProvisioned) : kProvisioned;
  const auto [read_units, write_units] = ddb_provisioned_units(table);

  if (status != "ACTIVE") return std::nullopt;

  const auto read_tags = ddb_run_table_tags(run, dynamodb, table_name, table_arn, *logger());
  if (!read_tags || run.exempt_or_parked(*read_tags)) return std::nullopt;
  const TagMap& tags = *read_tags;

  const TimePoint start = scan_time - std::chrono::hours(24) * kLookbackDays;
  const nlohmann::json dimensions = nlohmann::json::array({{{"Name", "TableName"}, {"Value", table_name}}});
  auto consumed = [&](const char* metric) {
    return run.attempt(table_name, "GetMetricStatistics",
                       std::string("skipped (AWS/DynamoDB ") + metric + " unknown)", [&] {
                         try {
                           return cw_sum(cw, "AWS/DynamoDB", metric, dimensions, start, scan_time);
                         } catch (const std::exception& e) {
                           logger()->debug("get_metric_statistics failed for {}/{}: {}", "AWS/DynamoDB", metric,
                                           e.what());
                           throw;
                         }
                       });
  };
  const auto read_sum = consumed("ConsumedReadCapacityUnits");
  const auto write_sum = consumed("ConsumedWriteCapacityUnits");
  if ((read_sum && *read_sum > 0) || (write_sum && *write_sum > 0)) return std::nullopt;
  // Consumption we could not read is unknown, not zero.
  if (!read_sum || !write_sum) {
    logger()->debug("Skipping {}: its consumed capacity could not be read", table_name);
    return std::nullopt;
  }

  const bool untagged_owner = !has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
  const std::vector<ConfidenceSignal> signals = {
      {"no_activity", true, 0.6, 1.0},
      {"ownership", untagged_owner, 0.4, untagged_owner ? 1.0 : 0.3},
  };
  Confidence confidence = run.confidence(signals);
  const SignalQualityResult age = assess_resource_age(created, scan_time, kLookbackDays);
  if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

  const std::optional<double> monthly_waste =
      estimate_monthly_waste(billing_mode, read_units, write_units, table_size_bytes, run.pricing());
  const std::optional<double> adjusted_waste = run.discounted(monthly_waste);
  const bool provisioned = billing_mode == kProvisioned;

  OrderedJson evidence = OrderedJson::object();
  evidence["table_name"] = table_name;
  evidence["table_arn"] = table_arn;
  evidence["billing_mode"] = billing_mode;
  evidence["item_count"] = item_count;
  evidence["table_size_bytes"] = table_size_bytes;
  evidence["total_read_consumed_30d"] = *read_sum;
  evidence["total_write_consumed_30d"] = *write_sum;
  evidence["age_days"] = py_round(age.observed, 1);
  evidence["age_coverage_ratio"] = py_round(age.coverage_ratio, 3);
  evidence["age_coverage_sufficient"] = age.is_sufficient;
  evidence["lookback_days"] = kLookbackDays;
  evidence["impact_scope_reason"] = kImpactReason;
  evidence["cost_estimate_quality"] = provisioned ? "approximate" : "rough";
  if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
  if (provisioned) {
    evidence["read_capacity_units"] = read_units;
    evidence["write_capacity_units"] = write_units;
  }

  return run.finding(Finding{.resource_id = table_name,
                                   .confidence = confidence,
                                   .evidence = std::move(evidence),
                                   .tags = tags,
                                   .impact_scope = BlastRadiusLevel::HIGH,
                                   .estimated_monthly_waste_usd = monthly_waste,
                                   .adjusted_monthly_waste_usd = adjusted_waste,
                                   .ownership_signal = untagged_owner ? OwnershipSignal::UNOWNED
                                                                      : OwnershipSignal::OWNED});
}

Remediation IdleDynamoDBTable::generate_remediation(const Finding& finding) const {
  const auto& ev = finding.evidence;
  const ShellValue table(optional_text(ev, "table_name", finding.resource_id));
  const auto mode_entry = ev.find("billing_mode");
  const ShellValue billing_mode(mode_entry != ev.end() ? text_of(*mode_entry) : std::string(kProvisioned));
  const auto count_entry = ev.find("item_count");
  const std::string item_count =
      count_entry == ev.end() ? "0" : sanitize_shell_arg(text_of(*count_entry));

  // Every line stays a comment; the commands are for the reader to copy, so
  // the name is quoted in them, and a name that sanitising changed is flagged.
  const std::string advisory =
      "# DynamoDB Idle Table Advisory\n"
      "# Table: " + table.safe + "\n" +
      (table.altered ? std::string(MANUAL_REVIEW_NOTE) + "\n" : std::string()) +
      "# Billing mode: " + billing_mode.safe + "\n"
      "# Item count: " + item_count + "\n"
      "# Actions to evaluate:\n"
      "#   1. Create an on-demand backup: aws dynamodb create-backup --table-name " + table.quoted +
      " --backup-name " + shell_single_quote(table.safe + "-final-backup") + "\n"
      "#   2. Verify no application code references this table\n"
      "#   3. Check for DynamoDB Streams consumers\n"
      "#   4. If safe to delete: aws dynamodb delete-table --table-name " + table.quoted + "\n"
      "# WARNING: Table deletion is permanent. Data cannot be recovered without a backup.\n";

  return Remediation(false, true, std::nullopt, std::nullopt, advisory,
                     {"Create on-demand backup before deletion", "Verify no application references this table",
                      "Check for DynamoDB Streams consumers"},
                     60, {"Restore table from on-demand backup: aws dynamodb restore-table-from-backup"}, false,
                     "Table deletion is permanent. Data cannot be recovered. Create a backup first.");
}

BlastRadiusLevel IdleDynamoDBTable::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                        const std::string&) const {
  return BlastRadiusLevel::HIGH;
}

QUILLMERE_REGISTER_RULE(IdleDynamoDBTable);

}  // namespace quillmere
