#include "quillmere/rules/overprovisioned/oversized_rds_instance.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/overprovisioned_support.hpp"
#include "quillmere/rules/rds_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration OversizedRDSInstance::kDeclaration{
    .rule_id = "AWS-RDS-001",
    .resource_type = "rds:db-instance",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_at("AWS-RDS-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("rds", "describe_db_instances", "fixed", 1, "Paginated list of DB instances"),
                  ApiCallDescriptor("rds", "list_tags_for_resource", "per_resource", 1, "Tag fetch per DB instance"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "CPU utilization per instance (14-day window)"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "DatabaseConnections per instance (14-day window)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.overprovisioned.oversized_rds_instance"); }

constexpr int kLookbackDays = 14;
constexpr const char* kNamespace = "AWS/RDS";
constexpr const char* kImpactReason = "Database resize affects all connected applications";

constexpr std::array<const char*, 11> kRdsSizes = {"micro",   "small",   "medium",  "large",    "xlarge",  "2xlarge",
                                                   "4xlarge", "8xlarge", "12xlarge", "16xlarge", "24xlarge"};

// One loader for the life of the process, this module's own; it loads its
// file on first use and retries on the next look-up when that fails.
const SnapshotLoader& rds_snapshot() {
  static const SnapshotLoader loader;
  return loader;
}

// us-east-1 on-demand list prices, USD per hour.
const std::map<std::string, double>& rds_hourly_prices() {
  static const std::map<std::string, double> table = {
      {"db.t3.micro", 0.017},   {"db.t3.small", 0.034},   {"db.t3.medium", 0.068},  {"db.t3.large", 0.136},
      {"db.t3.xlarge", 0.272},  {"db.t3.2xlarge", 0.544}, {"db.m5.large", 0.171},   {"db.m5.xlarge", 0.342},
      {"db.m5.2xlarge", 0.684}, {"db.m5.4xlarge", 1.368}, {"db.m6i.large", 0.171},  {"db.m6i.xlarge", 0.342},
      {"db.m6i.2xlarge", 0.684}, {"db.m6i.4xlarge", 1.368}, {"db.r5.large", 0.25},  {"db.r5.xlarge", 0.5},
      {"db.r5.2xlarge", 1.0},   {"db.r5.4xlarge", 2.0},   {"db.r6i.large", 0.25},   {"db.r6i.xlarge", 0.5},
      {"db.r6i.2xlarge", 1.0},
  };
  return table;
}

std::optional<double> table_price(const std::string& instance_class) {
  const auto it = rds_hourly_prices().find(instance_class);
  if (it == rds_hourly_prices().end()) return std::nullopt;
  return it->second;
}

bool known_price(const std::optional<double>& price) { return price && *price != 0.0; }

}  // namespace

std::optional<std::string> get_next_rds_size_down(const std::string& instance_class) {
  const auto first = instance_class.find('.');
  if (first == std::string::npos || instance_class.substr(0, first) != "db") return std::nullopt;
  const auto second = instance_class.find('.', first + 1);
  if (second == std::string::npos || instance_class.find('.', second + 1) != std::string::npos) return std::nullopt;
  const std::string family = instance_class.substr(first + 1, second - first - 1);
  const std::string size = instance_class.substr(second + 1);
  const auto at = std::find(kRdsSizes.begin(), kRdsSizes.end(), size);
  if (at == kRdsSizes.end() || at == kRdsSizes.begin()) return std::nullopt;
  return "db." + family + "." + *(at - 1);
}

std::optional<double> get_rds_hourly_price(const std::string& instance_class, const std::string& region,
                                           const SnapshotLoader& snapshot) {
  if (auto price = snapshot_price(snapshot, "rds_instance", region, instance_class, *logger(), "RDS")) return price;
  const auto price = table_price(instance_class);
  if (price) {
    logger()->warn("Using hardcoded us-east-1 price for {} (region {} not in snapshot)", instance_class, region);
  }
  return price;
}

std::optional<double> get_rds_hourly_price(const std::string& instance_class, const std::string& region) {
  return get_rds_hourly_price(instance_class, region, rds_snapshot());
}

bool is_offered_rds_class(const std::string& instance_class, const std::string& region) {
  auto price = snapshot_price(rds_snapshot(), "rds_instance", region, instance_class, *logger(), "RDS");
  if (!price) price = table_price(instance_class);
  return known_price(price);
}

std::vector<Finding> OversizedRDSInstance::scan(aws::Session& session, const std::string& region,
                                                const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto rds = run.client("rds");

  std::vector<Finding> findings;
  for_each_db_instance(*rds, [&](const nlohmann::json& db) {
    const std::string db_id = required_text(db, "DBInstanceIdentifier", "DescribeDBInstances");
    const std::string db_class = optional_text(db, "DBInstanceClass", "unknown");
    const std::string engine = optional_text(db, "Engine", "unknown");
    // Only available instances can be judged; their tags are read after
    // that test, so a tag read that fails never concerns one left alone.
    if (optional_text(db, "DBInstanceStatus") != "available") return;

    const auto tags = run.tags(db_id, "ListTagsForResource", [&] { return db_instance_tags(*rds, db); });
    if (!tags || run.exempt_or_parked(*tags)) return;

    const MetricDimensions dims = {{"DBInstanceIdentifier", db_id}};
    const auto cpu_points =
        run.metric(db_id, kNamespace, "CPUUtilization", dims, {"Average", "Maximum"}, 3600, kLookbackDays);
    if (!cpu_points) return;
    const AverageAndMax cpu = average_and_max(*cpu_points);
    if (!cpu.average || !(*cpu.average < 10.0)) return;
    const double avg_cpu = *cpu.average;

    // Connections only weigh into the confidence: an unreadable count is
    // recorded and leaves its signal out, like a series without data.
    const auto conn_points = run.metric(db_id, kNamespace, "DatabaseConnections", dims, {"Average", "Maximum"},
                                        3600, kLookbackDays, "reported without the low_connections signal");
    const AverageAndMax conn = conn_points ? average_and_max(*conn_points) : AverageAndMax{false, {}, {}};

    std::vector<ConfidenceSignal> signals = {
        {"cpu_avg_utilization", avg_cpu, 0.4, std::max(0.0, 1.0 - avg_cpu / 10.0)}};
    if (cpu.maximum) {
      signals.push_back({"cpu_max_utilization", *cpu.maximum, 0.3, std::max(0.0, 1.0 - *cpu.maximum / 30.0)});
    }
    if (conn.maximum) {
      signals.push_back({"low_connections", *conn.maximum, 0.3, std::max(0.0, 1.0 - *conn.maximum / 10.0)});
    }
    const bool untagged = !has_owner_tag(*tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);

    const std::optional<std::string> recommended = get_next_rds_size_down(db_class);
    const std::optional<double> current_price = get_rds_hourly_price(db_class, region);
    const std::optional<double> recommended_price =
        recommended ? get_rds_hourly_price(*recommended, region) : std::nullopt;
    std::optional<double> monthly_waste;
    if (known_price(current_price) && known_price(recommended_price)) {
      monthly_waste = py_round(monthly_from_hourly(*current_price - *recommended_price), 2);
    }

    const auto rounded = [](const std::optional<double>& v, int places) {
      return v ? OrderedJson(py_round(*v, places)) : OrderedJson(nullptr);
    };
    OrderedJson evidence = OrderedJson::object();
    evidence["db_instance_class"] = db_class;
    evidence["db_engine"] = engine;
    evidence["avg_cpu_pct"] = py_round(avg_cpu, 2);
    evidence["max_cpu_pct"] = rounded(cpu.maximum, 2);
    evidence["avg_connections"] = rounded(conn.average, 1);
    evidence["max_connections"] = rounded(conn.maximum, 1);
    evidence["lookback_days"] = kLookbackDays;
    evidence["recommended_instance_class"] = recommended ? OrderedJson(*recommended) : OrderedJson(nullptr);
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "approximate";

    findings.push_back(run.finding(
        Finding{.resource_id = db_id,
                .confidence = run.confidence(signals),
                .evidence = std::move(evidence),
                .tags = *tags,
                .impact_scope = BlastRadiusLevel::HIGH,
                .estimated_monthly_waste_usd = monthly_waste,
                .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED}));
  });
  return findings;
}

Remediation OversizedRDSInstance::generate_remediation(const Finding& finding) const {
  const ShellValue db(finding.resource_id);
  const ShellValue region(finding.region);
  const ShellValue current(evidence_text(finding.evidence, "db_instance_class", "unknown"));
  const ShellValue recommended(evidence_text(finding.evidence, "recommended_instance_class", "unknown"));
  const std::string avg_cpu = evidence_number_text(finding.evidence, "avg_cpu_pct", "?");
  const ShellValue engine(evidence_text(finding.evidence, "db_engine", "engine"));

  const std::string advisory = resize_advisory_reason(
      current, recommended, is_offered_rds_class(recommended.safe, region.safe), "instance class");
  const std::vector<std::string> preconditions = {
      "RDS instance is in available state", "Application tolerates brief downtime during resize",
      "Multi-AZ deployment provides failover during modification",
      advisory.empty() ? "Target class " + recommended.safe + " supports " + engine.safe
                       : "A smaller instance class that exists in " + region.safe + " and supports " + engine.safe +
                             " is chosen by hand"};
  const std::vector<std::string> rollback = {"Modify RDS instance back to original instance class"};
  const ResizeTexts texts{rule_id(), db, region, current, recommended, "instance class", "instance_class",
                          "aws_db_instance", "resize-rds-" + db.safe,
                          "Oversized RDS " + db.safe + " (" + current.safe + ")", avg_cpu};

  if (!advisory.empty()) {
    // Nothing to run: the instance keeps its class until someone picks one.
    return Remediation(false, true, texts.advisory_script(advisory, "changes the DB instance"),
                       texts.advisory_terraform(advisory), texts.advisory_runbook(advisory), preconditions, 45,
                       rollback, true, "Advisory only: no resize is proposed");
  }

  const std::string where = " --region " + region.quoted;
  const std::string modify = "aws rds modify-db-instance --db-instance-identifier " + db.quoted +
                             " --db-instance-class " + recommended.quoted + " --no-apply-immediately" + where;
  const GuardedValues values = {&db, &region, &recommended};

  const std::string script =
      BashProposal::about(rule_id(), texts.subject())
          .require_state("STATUS",
                         "aws rds describe-db-instances --db-instance-identifier " + db.quoted + where +
                             " --query 'DBInstances[0].DBInstanceStatus' --output text",
                         "available", "RDS " + db.safe)
          .text("read -p \"Resize " + db.safe + " to " + recommended.safe +
                "? This will cause a brief outage. Type YES: \" CONFIRM\n"
                "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
                "\n")
          .act(modify, values)
          .text("# WARNING: This applies during the next maintenance window.\n"
                "# Add --apply-immediately instead only if you accept a brief outage NOW.\n")
          .after_act("echo \"Resize scheduled for " + db.safe + " to " + recommended.safe +
                         " (next maintenance window)\"",
                     values)
          .str();

  return Remediation(false, true, script, texts.terraform(), texts.runbook({modify}, values), preconditions, 45,
                     rollback, true,
                     "Brief failover if Multi-AZ; verify connections before proceeding");
}

BlastRadiusLevel OversizedRDSInstance::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                           const std::string&) const {
  return BlastRadiusLevel::HIGH;
}

QUILLMERE_REGISTER_RULE(OversizedRDSInstance);

}  // namespace quillmere
