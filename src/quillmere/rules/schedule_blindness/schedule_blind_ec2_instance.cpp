#include "quillmere/rules/schedule_blindness/schedule_blind_ec2_instance.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/providers/aws/cloudwatch.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/ec2_support.hpp"
#include "quillmere/rules/overprovisioned/ec2_hourly_price.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration ScheduleBlindEC2Instance::kDeclaration{
    .rule_id = "AWS-EC2-003",
    .resource_type = "ec2:instance",
    .category = Category::SCHEDULE_BLINDNESS,
    .required_permissions = permissions_at("AWS-EC2-003"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of running instances"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "Hourly CPU datapoints per instance (14-day window, 1-hour period)")},
};

namespace {

// 128 of the week's 168 hours count as savable, although the business-hours
// test spans 60 of them: the estimate and the test are separate choices.
constexpr double kOffHoursFraction = 128.0 / 168.0;
constexpr double kOffHoursPerMonth = 730.0 * kOffHoursFraction;
constexpr double kOffHoursCpuThreshold = 5.0;
constexpr double kBusinessCpuThreshold = 15.0;
constexpr int kLookbackDays = 14;
constexpr double kUnknownHourlyPrice = 0.1;
constexpr const char* kBusinessHours = "Mon-Fri 08:00-20:00 UTC";
constexpr const char* kImpactReason = "Scheduling change requires coordination with workload owners";

constexpr std::array<const char*, 5> kScheduleTagKeys = {"schedule", "auto:start", "auto:stop", "quillmere:schedule",
                                                         "aws:autoscaling:groupname"};

double mean(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

struct CpuSplit {
  std::vector<double> business, off_hours;
};

// Each datapoint's "Average" (0.0 when absent) in business or off-hours by
// its own timestamp; a datapoint without one is left out.
CpuSplit split_by_hours(const Datapoints& points) {
  CpuSplit split;
  for (const auto& dp : points) {
    const auto ts = dp.find("Timestamp");
    if (ts == dp.end() || ts->is_null()) continue;
    const std::string text = ts->is_string() ? ts->get<std::string>() : ts->dump();
    const auto when = parse_timestamp(text);
    if (!when) throw std::runtime_error("CPU datapoint Timestamp is not an ISO 8601 time: '" + text + "'");
    const auto avg = dp.find("Average");
    const double value = avg != dp.end() && avg->is_number() ? avg->get<double>() : 0.0;
    (is_business_hours(*when) ? split.business : split.off_hours).push_back(value);
  }
  return split;
}

}  // namespace

bool is_business_hours(TimePoint t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const unsigned weekday = std::chrono::weekday(day).iso_encoding();  // Monday 1 .. Sunday 7
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(t - day).count();
  return weekday <= 5 && hour >= 8 && hour < 20;
}

bool has_schedule_tags(const TagMap& tags) {
  for (const auto& [key, value] : tags) {
    const std::string lowered = lower_case(key);
    if (std::find(kScheduleTagKeys.begin(), kScheduleTagKeys.end(), lowered) != kScheduleTagKeys.end()) return true;
  }
  return false;
}

std::vector<Finding> ScheduleBlindEC2Instance::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ec2 = run.client("ec2");
  // Shared by the run's instances; its windows end at each read, not at the scan time.
  CloudWatchMetricsCollector cw(session, region);

  std::vector<Finding> findings;
  for_each_running_instance(*ec2, [&](const nlohmann::json& instance) {
    const std::string instance_id = required_text(instance, "InstanceId", "DescribeInstances");
    const std::string instance_type = optional_text(instance, "InstanceType", "unknown");
    const TagMap tags = tags_from_aws(list_member(instance, "Tags"));
    if (has_schedule_tags(tags)) return;
    if (run.exemptions() && run.exemptions()->is_exempt(tags, utc_now())) return;

    const auto points = cw.get_metric_statistics("AWS/EC2", "CPUUtilization", {{"InstanceId", instance_id}},
                                                 std::vector<std::string>{"Average"}, 3600, kLookbackDays);
    if (!points) {
      run.record_failed_read(instance_id, "GetMetricStatistics", cw.last_error_code(), cw.last_error(),
                             "skipped (AWS/EC2 CPUUtilization unknown)");
      return;
    }
    const CpuSplit split = split_by_hours(*points);
    if (split.business.empty() || split.off_hours.empty()) return;
    const double business_cpu = mean(split.business);
    const double off_hours_cpu = mean(split.off_hours);
    if (off_hours_cpu >= kOffHoursCpuThreshold || business_cpu <= kBusinessCpuThreshold) return;

    const double hourly_price = get_hourly_price(instance_type, region).value_or(kUnknownHourlyPrice);
    const double monthly_waste = py_round(hourly_price * kOffHoursPerMonth * 0.9, 2);

    const double ratio = business_cpu / std::max(off_hours_cpu, 0.1);
    const std::vector<ConfidenceSignal> signals = {
        {"off_hours_idle", off_hours_cpu, 0.5, std::max(0.0, 1.0 - off_hours_cpu / kOffHoursCpuThreshold)},
        {"business_vs_off_ratio", ratio, 0.3, std::min(ratio, 1.0)},
        {"no_schedule_tags", true, 0.2, 1.0},
    };

    OrderedJson evidence = OrderedJson::object();
    evidence["instance_type"] = instance_type;
    evidence["avg_business_cpu_pct"] = py_round(business_cpu, 1);
    evidence["avg_offhours_cpu_pct"] = py_round(off_hours_cpu, 1);
    evidence["business_hours_definition"] = kBusinessHours;
    evidence["off_hours_pct"] = py_round(kOffHoursFraction * 100, 1);
    evidence["lookback_days"] = kLookbackDays;
    evidence["has_schedule_tags"] = false;
    evidence["current_hourly_price_usd"] = hourly_price;
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "approximate";

    Finding finding = run.finding(Finding{.resource_id = instance_id,
                                          .confidence = run.confidence(signals),
                                          .evidence = std::move(evidence),
                                          .tags = tags,
                                          .impact_scope = BlastRadiusLevel::MEDIUM});
    finding.remediation = stamp_proposal_headers(generate_remediation(finding));
    finding.estimated_monthly_waste_usd = monthly_waste;
    finding.ownership_signal = OwnershipSignal::UNKNOWN;
    findings.push_back(std::move(finding));
  });
  return findings;
}

Remediation ScheduleBlindEC2Instance::generate_remediation(const Finding& finding) const {
  const ShellValue instance(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string off_hours = evidence_line_text(finding.evidence, "avg_offhours_cpu_pct", "0");
  const std::string business = evidence_line_text(finding.evidence, "avg_business_cpu_pct", "0");

  // Tagging an instance whose id sanitising changed could put another
  // instance on a stop schedule: such a command stays commented for review.
  const std::string script = guarded_command("aws ec2 create-tags --resources " + instance.quoted + " --region " +
                                                 region.quoted + " --tags Key=Schedule,Value=office-hours",
                                             {&instance, &region});

  const std::string tag_block = "resource \"aws_ec2_tag\" \"schedule\" {\n"
                                "  resource_id = \"" + instance.safe + "\"\n"
                                "  key         = \"Schedule\"\n"
                                "  value       = \"office-hours\"\n"
                                "}\n";
  const std::string terraform =
      "# Add schedule tag to instance " + instance.safe + "\n" +
      (instance.altered ? std::string(MANUAL_REVIEW_NOTE) + "\n" + commented_out(tag_block) : tag_block);

  const std::string openops = "# Schedule-Blind Instance Alert\n"
                              "# Instance: " + instance.safe + "\n"
                              "# Off-hours CPU: " + off_hours + "%\n"
                              "# Business CPU: " + business + "%\n"
                              "# Action: Configure Instance Scheduler or add schedule tags\n";

  return Remediation(false, true, script, terraform, openops,
                     {"Verify application can tolerate nightly stops",
                      "Confirm business hours alignment with team timezone"},
                     20, {"Remove the Schedule tag from the instance"}, true,
                     "None \xe2\x80\x94 tagging is non-destructive");
}

BlastRadiusLevel ScheduleBlindEC2Instance::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                               const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(ScheduleBlindEC2Instance);

}  // namespace quillmere
