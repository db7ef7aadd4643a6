#include "quillmere/rules/overprovisioned/oversized_ec2_instance.hpp"

#include <algorithm>
#include <array>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/overprovisioned/ec2_hourly_price.hpp"
#include "quillmere/rules/overprovisioned_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration OversizedEC2Instance::kDeclaration{
    .rule_id = "AWS-EC2-002",
    .resource_type = "ec2:instance",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_at("AWS-EC2-002"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of running instances"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "CPU avg+max per instance (14-day window)")},
};

namespace {

constexpr int kLookbackDays = 14;
constexpr const char* kImpactReason = "Instance resize requires a stop/start cycle";

constexpr std::array<const char*, 13> kInstanceSizes = {"nano",    "micro",   "small",    "medium",   "large",
                                                        "xlarge",  "2xlarge", "4xlarge",  "8xlarge",  "12xlarge",
                                                        "16xlarge", "24xlarge", "metal"};

bool known_price(const std::optional<double>& price) { return price && *price != 0.0; }

}  // namespace

std::optional<std::string> get_next_size_down(const std::string& instance_type) {
  const auto dot = instance_type.find('.');
  if (dot == std::string::npos || instance_type.find('.', dot + 1) != std::string::npos) return std::nullopt;
  const std::string family = instance_type.substr(0, dot);
  const std::string size = instance_type.substr(dot + 1);
  const auto at = std::find(kInstanceSizes.begin(), kInstanceSizes.end(), size);
  if (at == kInstanceSizes.end() || at == kInstanceSizes.begin()) return std::nullopt;
  return family + "." + *(at - 1);
}

std::vector<Finding> OversizedEC2Instance::scan(aws::Session& session, const std::string& region,
                                                const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ec2 = run.client("ec2");

  std::vector<Finding> findings;
  const nlohmann::json filters = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"running"}}}}}};
  ec2->paginate_each("DescribeInstances", filters, [&](const nlohmann::json& page) {
    for (const auto& reservation : list_member(page, "Reservations")) {
      for (const auto& instance : list_member(reservation, "Instances")) {
        const std::string instance_id = required_text(instance, "InstanceId", "DescribeInstances");
        const std::string instance_type = optional_text(instance, "InstanceType", "unknown");
        const TagMap tags = tags_from_aws(list_member(instance, "Tags"));
        if (run.exempt_or_parked(tags)) continue;

        // An unreadable CPU series is unknown use: skipped and recorded.
        const auto points = run.metric(instance_id, "AWS/EC2", "CPUUtilization", {{"InstanceId", instance_id}},
                                       {"Average", "Maximum"}, 3600, kLookbackDays);
        if (!points) continue;
        const AverageAndMax cpu = average_and_max(*points);
        if (!cpu.average || !cpu.maximum) continue;
        const double avg_cpu = *cpu.average;
        const double max_cpu = *cpu.maximum;

        const bool is_high = max_cpu < 10.0;
        const bool is_medium = avg_cpu < 5.0 && max_cpu < 30.0;
        if (!is_high && !is_medium) continue;

        const std::vector<ConfidenceSignal> signals = {
            {"cpu_max_utilization", max_cpu, 0.5, std::max(0.0, 1.0 - max_cpu / 30.0)},
            {"cpu_avg_utilization", avg_cpu, 0.3, std::max(0.0, 1.0 - avg_cpu / 10.0)},
            {"observation_completeness", kLookbackDays, 0.2, 1.0},
        };
        const bool untagged = !has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);

        const std::optional<std::string> recommended = get_next_size_down(instance_type);
        const std::optional<double> current_price = get_hourly_price(instance_type, region);
        const std::optional<double> recommended_price =
            recommended ? get_hourly_price(*recommended, region) : std::nullopt;

        // One size step when both prices are known; the whole instance when
        // no smaller size exists; unpriced when a price is unknown.
        std::optional<double> monthly_waste;
        if (known_price(current_price) && known_price(recommended_price)) {
          monthly_waste = py_round(monthly_from_hourly(*current_price - *recommended_price), 2);
        } else if (known_price(current_price) && !recommended) {
          monthly_waste = py_round(monthly_from_hourly(*current_price), 2);
        }

        OrderedJson evidence = OrderedJson::object();
        evidence["instance_type"] = instance_type;
        evidence["avg_cpu_pct"] = py_round(avg_cpu, 2);
        evidence["max_cpu_pct"] = py_round(max_cpu, 2);
        evidence["lookback_days"] = kLookbackDays;
        evidence["recommended_instance_type"] = recommended ? OrderedJson(*recommended) : OrderedJson(nullptr);
        evidence["current_hourly_price_usd"] = json_number(current_price);
        evidence["recommended_hourly_price_usd"] = json_number(recommended_price);
        evidence["impact_scope_reason"] = kImpactReason;
        evidence["cost_estimate_quality"] = "approximate";

        findings.push_back(run.finding(
            Finding{.resource_id = instance_id,
                    .confidence = run.confidence(signals),
                    .evidence = std::move(evidence),
                    .tags = tags,
                    .impact_scope = BlastRadiusLevel::MEDIUM,
                    .estimated_monthly_waste_usd = monthly_waste,
                    .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                    .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED}));
      }
    }
    return true;
  });
  return findings;
}

Remediation OversizedEC2Instance::generate_remediation(const Finding& finding) const {
  const ShellValue instance(finding.resource_id);
  const ShellValue region(finding.region);
  const ShellValue recommended(evidence_text(finding.evidence, "recommended_instance_type", "unknown"));
  const ShellValue current(evidence_text(finding.evidence, "instance_type", "unknown"));
  const std::string avg_cpu = evidence_number_text(finding.evidence, "avg_cpu_pct", "?");

  const std::string advisory = resize_advisory_reason(
      current, recommended, is_offered_instance_type(recommended.safe, region.safe), "instance type");
  const std::vector<std::string> preconditions = {
      "Instance is in running state", "Application supports brief downtime for resize",
      advisory.empty() ? "Target instance type " + recommended.safe + " is available in " + region.safe
                       : "A smaller instance type that exists in " + region.safe + " is chosen by hand"};
  const std::vector<std::string> rollback = {"Stop instance and resize back to original instance type",
                                             "Start instance"};
  const ResizeTexts texts{rule_id(), instance, region, current, recommended, "instance type", "instance_type",
                          "aws_instance", "resize-" + instance.safe,
                          "Oversized EC2 " + instance.safe + " (" + current.safe + ")", avg_cpu};

  if (!advisory.empty()) {
    // Nothing to run: the instance keeps its type until someone picks one.
    return Remediation(false, true, texts.advisory_script(advisory, "stops or changes the instance"),
                       texts.advisory_terraform(advisory), texts.advisory_runbook(advisory), preconditions, 30,
                       rollback, true, "Advisory only: no resize is proposed");
  }

  const std::string where = " --region " + region.quoted;
  const std::string ids = " --instance-ids " + instance.quoted + where;
  const std::string stop = "aws ec2 stop-instances" + ids;
  const std::string wait = "aws ec2 wait instance-stopped" + ids;
  const std::string modify = "aws ec2 modify-instance-attribute --instance-id " + instance.quoted +
                             " --instance-type '{\"Value\": \"" + recommended.safe + "\"}'" + where;
  const std::string start = "aws ec2 start-instances" + ids;
  const std::string state = "aws ec2 describe-instances" + ids +
                            " --query 'Reservations[0].Instances[0].State.Name' --output text";
  const GuardedValues values = {&instance, &region, &recommended};

  // The script acts only on a running instance; if the type change fails
  // the instance is started again as it was, never left stopped.
  const std::string script =
      BashProposal::about(rule_id(), texts.subject())
          .require_state("STATE", state, "running", "Instance " + instance.safe)
          .confirm("Stop " + instance.safe + ", resize to " + recommended.safe + ", and restart")
          .text("\n")
          .act(stop + "\n" + wait + "\n" +
                   "if ! " + modify + "; then\n"
                   "  echo \"Resize failed; starting " + instance.safe + " again as " + current.safe + ".\"\n"
                   "  " + start + "\n"
                   "  exit 1\n"
                   "fi\n" +
                   start,
               values)
          .after_act("echo \"Resized " + instance.safe + " from " + current.safe + " to " + recommended.safe + "\"",
                     values)
          .str();

  // The runbook starts the instance again only when it was running before.
  const std::string openops = texts.runbook(
      {"STATE=$(" + state + ")", stop, wait, modify, "if [ \"$STATE\" = \"running\" ]; then " + start + "; fi"},
      values);

  return Remediation(false, true, script, texts.terraform(), openops, preconditions, 30, rollback, true,
                     "Brief downtime during stop/start cycle");
}

BlastRadiusLevel OversizedEC2Instance::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                           const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(OversizedEC2Instance);

}  // namespace quillmere
