#include "quillmere/rules/overprovisioned/dynamodb_without_autoscaling.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/dynamodb_support.hpp"
#include "quillmere/rules/overprovisioned_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration DynamoDBWithoutAutoscaling::kDeclaration{
    .rule_id = "AWS-DDB-002",
    .resource_type = "dynamodb:table",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_at("AWS-DDB-002"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("dynamodb", "list_tables", "fixed", 1, "Paginated list of DynamoDB tables"),
                  ApiCallDescriptor("dynamodb", "describe_table", "per_resource", 1, "Describe per table"),
                  ApiCallDescriptor("dynamodb", "list_tags_of_resource", "per_resource", 1,
                                    "Tag fetch per provisioned table"),
                  ApiCallDescriptor("application-autoscaling", "describe_scalable_targets", "per_resource", 1,
                                    "Check autoscaling targets per provisioned table")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.overprovisioned.dynamodb_without_autoscaling"); }

constexpr double kRcuPerHour = 0.00065;
constexpr double kWcuPerHour = 0.00065;  // the same price as a read unit
constexpr double kWasteFraction = 0.3;
constexpr const char* kReadDimension = "dynamodb:table:ReadCapacityUnits";
constexpr const char* kWriteDimension = "dynamodb:table:WriteCapacityUnits";
constexpr const char* kImpactReason =
    "Enabling autoscaling is non-disruptive and allows capacity to scale with demand";

// A capacity from the evidence; `fallback` when the key is missing. Whole
// numbers only: a proposal must not be built from a value it cannot write.
long long evidence_capacity(const OrderedJson& evidence, const char* key, long long fallback) {
  const auto it = evidence.find(key);
  if (it == evidence.end()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double v = it->get<double>();
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return static_cast<long long>(v);
  }
  throw std::invalid_argument(std::string(key) + " evidence is not a capacity: " + it->dump());
}

// Truth of an evidence flag, false when missing.
bool evidence_flag(const OrderedJson& evidence, const char* key) {
  const auto it = evidence.find(key);
  if (it == evidence.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get<std::string>().empty();
  return !it->empty();
}

// One capacity dimension as the proposal texts name it.
struct Dimension {
  const char* word;       // "read"
  const char* dimension;  // "dynamodb:table:ReadCapacityUnits"
  const char* metric;     // "DynamoDBReadCapacityUtilization"
  const char* label;      // Terraform label, "ddb_read"
  long long minimum;
  long long maximum;
};

}  // namespace

std::vector<ConfidenceSignal> ddb_autoscaling_signals(bool has_read, bool has_write, long long total_capacity,
                                                      bool owned) {
  const bool both_missing = !has_read && !has_write;
  return {
      {"no_autoscaling", both_missing, 0.5, both_missing ? 1.0 : 0.6},
      {"high_capacity", total_capacity, 0.3, total_capacity > 100 ? 1.0 : (total_capacity > 10 ? 0.6 : 0.3)},
      ownership_signal(owned, 0.2),
  };
}

std::pair<long long, long long> ddb_autoscaling_range(long long capacity) {
  const long long units = std::max(capacity, 1LL);
  return {std::max(1LL, units / 4), units * 4};
}

std::pair<bool, bool> DynamoDBWithoutAutoscaling::check_autoscaling(aws::Client& autoscaling,
                                                                    const std::string& resource_id) {
  bool has_read = false;
  bool has_write = false;
  try {
    autoscaling.paginate_each(
        "DescribeScalableTargets",
        {{"ServiceNamespace", "dynamodb"}, {"ResourceIds", nlohmann::json::array({resource_id})}},
        [&](const nlohmann::json& page) {
          const auto targets = page.find("ScalableTargets");
          if (targets == page.end() || targets->is_null()) return true;
          if (!targets->is_array()) throw std::runtime_error("ScalableTargets is not a list");
          for (const auto& target : *targets) {
            const std::string dimension = optional_text(target, "ScalableDimension");
            if (dimension == kReadDimension) {
              has_read = true;
            } else if (dimension == kWriteDimension) {
              has_write = true;
            }
          }
          return !(has_read && has_write);
        });
  } catch (const std::exception& e) {
    logger()->debug("describe_scalable_targets failed for {}: {}", resource_id, e.what());
    throw;
  }
  return {has_read, has_write};
}

std::vector<Finding> DynamoDBWithoutAutoscaling::scan(aws::Session& session, const std::string& region,
                                                      const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto dynamodb = run.client("dynamodb");
  auto autoscaling = run.client("application-autoscaling");

  std::vector<Finding> findings;
  for (const auto& name : ddb_table_names(*dynamodb)) {
    if (auto finding = evaluate_table(run, name, *dynamodb, *autoscaling)) findings.push_back(std::move(*finding));
  }
  return findings;
}

std::optional<Finding> DynamoDBWithoutAutoscaling::evaluate_table(const RuleRun& run, const std::string& table_name,
                                                                  aws::Client& dynamodb,
                                                                  aws::Client& autoscaling) const {
  const auto described = ddb_describe_table(run, dynamodb, table_name, *logger());
  if (!described) return std::nullopt;
  const nlohmann::json& table = *described;

  const std::string table_arn = optional_text(table, "TableArn");
  const long long item_count = ddb_whole_member(table, "ItemCount");
  if (optional_text(table, "TableStatus") != "ACTIVE") return std::nullopt;

  const nlohmann::json billing_summary = table.value("BillingModeSummary", nlohmann::json::object());
  const std::string billing_mode =
      billing_summary.is_object() ? optional_text(billing_summary, "BillingMode", "PROVISIONED") : "PROVISIONED";
  if (billing_mode == "PAY_PER_REQUEST") return std::nullopt;

  const auto [read_units, write_units] = ddb_provisioned_units(table);
  if (read_units == 0 && write_units == 0) return std::nullopt;

  const auto read_tags = ddb_run_table_tags(run, dynamodb, table_name, table_arn, *logger());
  if (!read_tags || run.exempt_or_parked(*read_tags)) return std::nullopt;
  const TagMap& tags = *read_tags;

  // An unanswered probe is not "no autoscaling": the table is skipped.
  const std::string resource_id = "table/" + table_name;
  const auto targets = run.attempt(table_name, "DescribeScalableTargets", "skipped: autoscaling unknown",
                                   [&] { return check_autoscaling(autoscaling, resource_id); });
  if (!targets) return std::nullopt;
  const auto [has_read, has_write] = *targets;
  if (has_read && has_write) return std::nullopt;

  const bool owned = has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
  const auto signals = ddb_autoscaling_signals(has_read, has_write, read_units + write_units, owned);

  const double monthly_provisioned =
      (static_cast<double>(read_units) * kRcuPerHour + static_cast<double>(write_units) * kWcuPerHour) *
      HOURS_PER_MONTH;
  const double monthly_waste = py_round(monthly_provisioned * kWasteFraction, 4);

  OrderedJson evidence = OrderedJson::object();
  evidence["table_name"] = table_name;
  evidence["table_arn"] = table_arn;
  evidence["billing_mode"] = "PROVISIONED";
  evidence["read_capacity_units"] = read_units;
  evidence["write_capacity_units"] = write_units;
  evidence["has_read_autoscaling"] = has_read;
  evidence["has_write_autoscaling"] = has_write;
  evidence["item_count"] = item_count;
  evidence["lookback_days"] = 0;
  evidence["impact_scope_reason"] = kImpactReason;
  evidence["cost_estimate_quality"] = "rough";

  return run.finding(Finding{.resource_id = table_name,
                             .confidence = run.confidence(signals),
                             .evidence = std::move(evidence),
                             .tags = tags,
                             .impact_scope = BlastRadiusLevel::MEDIUM,
                             .estimated_monthly_waste_usd = monthly_waste,
                             .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                             .ownership_signal = owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED});
}

Remediation DynamoDBWithoutAutoscaling::generate_remediation(const Finding& finding) const {
  const OrderedJson& ev = finding.evidence;
  const ShellValue table(evidence_text(ev, "table_name", finding.resource_id));
  const ShellValue region(finding.region);
  const long long read_capacity = evidence_capacity(ev, "read_capacity_units", 5);
  const long long write_capacity = evidence_capacity(ev, "write_capacity_units", 5);
  const bool has_read = evidence_flag(ev, "has_read_autoscaling");
  const bool has_write = evidence_flag(ev, "has_write_autoscaling");
  const auto [read_min, read_max] = ddb_autoscaling_range(read_capacity);
  const auto [write_min, write_max] = ddb_autoscaling_range(write_capacity);

  std::vector<Dimension> missing;
  if (!has_read) {
    missing.push_back({"read", kReadDimension, "DynamoDBReadCapacityUtilization", "ddb_read", read_min, read_max});
  }
  if (!has_write) {
    missing.push_back(
        {"write", kWriteDimension, "DynamoDBWriteCapacityUtilization", "ddb_write", write_min, write_max});
  }
  const GuardedValues values = {&table, &region};

  // Registering over a target that appeared since the scan would replace
  // its capacities, so the script checks every dimension before changing any.
  BashProposal script = BashProposal::about(rule_id(), "Enable autoscaling for " + table.safe + "\n# Region: " +
                                                           region.safe);
  script.text("TABLE_NAME=" + table.quoted + "\n"
              "REGION=" + region.quoted + "\n"
              "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region \"$REGION\")\n"
              "\n");
  for (const auto& d : missing) {
    script.text(std::string("if [ \"$(aws application-autoscaling describe-scalable-targets "
                            "--service-namespace dynamodb --resource-ids \"table/$TABLE_NAME\" "
                            "--scalable-dimension ") + d.dimension +
                " --region \"$REGION\" --query 'length(ScalableTargets)' --output text)\" != \"0\" ]; then\n"
                "  echo \"Table " + table.safe + " already has a " + d.word + " capacity scalable target. Aborting.\"\n"
                "  exit 1\n"
                "fi\n");
  }
  if (!missing.empty()) script.text("\n");
  for (const auto& d : missing) {
    const std::string dimension = std::string("  --scalable-dimension ") + d.dimension + " \\\n";
    script.text(std::string("# Register ") + d.word + " capacity as a scalable target\n");
    script.act("aws application-autoscaling register-scalable-target \\\n"
               "  --service-namespace dynamodb \\\n"
               "  --resource-id \"table/$TABLE_NAME\" \\\n" +
                   dimension +
                   "  --min-capacity " + std::to_string(d.minimum) + " \\\n"
                   "  --max-capacity " + std::to_string(d.maximum) + " \\\n"
                   "  --region \"$REGION\"",
               values);
    script.text(std::string("\n# Attach target-tracking scaling policy for ") + d.word + " capacity\n");
    script.act("aws application-autoscaling put-scaling-policy \\\n"
               "  --service-namespace dynamodb \\\n"
               "  --resource-id \"table/$TABLE_NAME\" \\\n" +
                   dimension +
                   "  --policy-name \"$TABLE_NAME-" + d.word + "-autoscaling\" \\\n"
                   "  --policy-type TargetTrackingScaling \\\n"
                   "  --target-tracking-scaling-policy-configuration "
                   "'{\"TargetValue\":70.0,\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":\"" +
                   d.metric + "\"}}' \\\n"
                   "  --region \"$REGION\"",
               values);
    script.text("\n");
  }
  script.after_act("echo \"Autoscaling enabled for " + table.safe + "\"", values);

  // Every resource line is a comment; the labels are fixed identifiers.
  std::vector<std::string> tf = {"# Quillmere — " + rule_id() + ": Enable autoscaling for " + table.safe};
  if (table.altered) tf.emplace_back(MANUAL_REVIEW_NOTE);
  tf.emplace_back("# Add the following resources to your Terraform configuration:");
  tf.emplace_back("");
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const Dimension& d = missing[i];
    const std::string scalable_dimension = std::string("#   scalable_dimension = \"") + d.dimension + "\"";
    const std::string target_id = "#   resource_id        = \"table/" + table.safe + "\"";
    for (const std::string& line : std::vector<std::string>{
             std::string("# resource \"aws_appautoscaling_target\" \"") + d.label + "\" {",
             "#   max_capacity       = " + std::to_string(d.maximum),
             "#   min_capacity       = " + std::to_string(d.minimum),
             target_id,
             scalable_dimension,
             "#   service_namespace  = \"dynamodb\"",
             "# }",
             "",
             std::string("# resource \"aws_appautoscaling_policy\" \"") + d.label + "\" {",
             "#   name               = \"" + table.safe + "-" + d.word + "-autoscaling\"",
             "#   policy_type        = \"TargetTrackingScaling\"",
             target_id,
             scalable_dimension,
             "#   service_namespace  = \"dynamodb\"",
             "#   target_tracking_scaling_policy_configuration {",
             "#     predefined_metric_specification {",
             std::string("#       predefined_metric_type = \"") + d.metric + "\"",
             "#     }",
             "#     target_value = 70",
             "#   }",
             "# }"}) {
      tf.push_back(line);
    }
    // The write block, when last, ends on its closing brace.
    if (!(i + 1 == missing.size() && std::string(d.word) == "write")) tf.emplace_back("");
  }
  std::string terraform;
  for (std::size_t i = 0; i < tf.size(); ++i) terraform += (i ? "\n" : "") + tf[i];

  std::vector<std::string> registers;
  for (const auto& d : missing) {
    registers.push_back(std::string("aws application-autoscaling register-scalable-target \\\n"
                                    "          --service-namespace dynamodb \\\n"
                                    "          --resource-id ") +
                        shell_single_quote("table/" + table.safe) + " \\\n" +
                        "          --scalable-dimension " + d.dimension + " \\\n" +
                        "          --min-capacity " + std::to_string(d.minimum) + " \\\n" +
                        "          --max-capacity " + std::to_string(d.maximum) + " \\\n" +
                        "          --region " + region.quoted);
  }
  std::string openops =
      "name: " + yaml_scalar("enable-autoscaling-" + table.safe) + "\n"
      "steps:\n"
      "  - notify:\n"
      "      message: |\n"
      "        DynamoDB table " + table.safe + " has no autoscaling.\n"
      "        Read: " + std::to_string(read_capacity) + " RCU (autoscaling: " + (has_read ? "True" : "False") + ")\n"
      "        Write: " + std::to_string(write_capacity) + " WCU (autoscaling: " + (has_write ? "True" : "False") +
      ")\n"
      "  - approve:\n"
      "      timeout: 48h\n";
  if (!registers.empty()) openops += "  - execute:\n" + runbook_action_block("      ", registers, values);

  return Remediation(false, true, script.str(), terraform, openops,
                     {"Verify application can handle capacity fluctuations", "Set appropriate min/max capacity values"},
                     20,
                     {"Deregister scalable targets: aws application-autoscaling deregister-scalable-target",
                      "Reset provisioned capacity to original values if needed"},
                     true, "Adding autoscaling is non-disruptive. Capacity adjusts to demand.");
}

BlastRadiusLevel DynamoDBWithoutAutoscaling::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                 const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(DynamoDBWithoutAutoscaling);

}  // namespace quillmere
