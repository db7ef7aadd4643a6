#include "quillmere/rules/overprovisioned/ecs_fargate_without_autoscaling.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "aws/text.hpp"

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/overprovisioned_support.hpp"
#include "quillmere/rules/ecs_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration ECSFargateServiceWithoutAutoscaling::kDeclaration{
    .rule_id = "AWS-ECS-001",
    .resource_type = "ecs:service",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_for("AWS-ECS-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ecs", "list_clusters", "fixed", 1, "Paginated list of ECS clusters"),
                  ApiCallDescriptor("ecs", "list_services", "per_resource", 1, "Paginated service list per cluster"),
                  ApiCallDescriptor("ecs", "describe_services", "per_resource", 1,
                                    "Describe services in batches of 10 per cluster"),
                  ApiCallDescriptor("ecs", "list_tags_for_resource", "per_resource", 1, "Tag fetch per Fargate service"),
                  ApiCallDescriptor("application-autoscaling", "describe_scalable_targets", "per_resource", 1,
                                    "Check autoscaling per service")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.overprovisioned.ecs_fargate_without_autoscaling"); }

constexpr double kFargateMonthlyCostPerTask = 36.0;
constexpr double kWasteFraction = 0.3;
constexpr std::size_t kDescribeBatchSize = 10;
constexpr const char* kImpactReason =
    "Enabling autoscaling is non-disruptive and allows task count to scale with demand";
constexpr const char* kScalingPolicyConfig =
    "'{\"TargetValue\":70.0,\"PredefinedMetricSpecification\":{\"PredefinedMetricType\":"
    "\"ECSServiceAverageCPUUtilization\"}}'";

// A task count of a DescribeServices entry; 0 when absent.
long long task_count(const nlohmann::json& service, const char* key) {
  const auto it = service.find(key);
  if (it == service.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::runtime_error(std::string("DescribeServices ") + key + " is not a count");
  return it->get<long long>();
}

std::string cluster_name_of(const std::string& cluster_arn) {
  const auto slash = cluster_arn.rfind('/');
  return slash == std::string::npos ? cluster_arn : cluster_arn.substr(slash + 1);
}

TagMap service_tags(aws::Client& ecs, const std::string& service_arn) {
  try {
    const auto reply = ecs.call("ListTagsForResource", {{"resourceArn", service_arn}});
    return tags_from_aws(list_member(reply, "tags"), MissingTagField::AS_EMPTY);
  } catch (const std::exception& e) {
    logger()->debug("list_tags_for_resource failed for {}: {}", service_arn, e.what());
    throw;
  }
}

// Whether any scalable target (of any dimension, with or without a policy)
// is registered for the service, over every page of the reply.
bool has_scalable_target(aws::Client& autoscaling, const std::string& target_id) {
  bool found = false;
  try {
    autoscaling.paginate_each("DescribeScalableTargets",
                              {{"ServiceNamespace", "ecs"}, {"ResourceIds", nlohmann::json::array({target_id})}},
                              [&](const nlohmann::json& page) {
                                found = !list_member(page, "ScalableTargets").empty();
                                return !found;
                              });
  } catch (const std::exception& e) {
    logger()->debug("describe_scalable_targets failed for {}: {}", target_id, e.what());
    throw;
  }
  return found;
}

// The desired count a proposal is built for: 1 when the evidence has none.
long long desired_count_of(const OrderedJson& evidence) {
  const auto it = evidence.find("desired_count");
  if (it == evidence.end()) return 1;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return static_cast<long long>(d);
  }
  throw std::invalid_argument("desired_count evidence is not a task count: " + it->dump());
}

}  // namespace

std::vector<Finding> ECSFargateServiceWithoutAutoscaling::scan(aws::Session& session, const std::string& region,
                                                               const std::string& tenant_id,
                                                               const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ecs = run.client("ecs");
  auto autoscaling = run.client("application-autoscaling");
  std::vector<Finding> findings;

  const auto evaluate = [&](const nlohmann::json& service, const std::string& cluster_name) {
    const std::string service_name = optional_text(service, "serviceName", "unknown");
    const std::string service_arn = optional_text(service, "serviceArn");
    const long long desired_count = task_count(service, "desiredCount");
    const long long running_count = task_count(service, "runningCount");
    if (optional_text(service, "status") != "ACTIVE") return;
    if (desired_count == 0) return;
    if (!is_fargate_service(service)) return;
    const std::string resource_id = service_arn.empty() ? cluster_name + "/" + service_name : service_arn;

    TagMap tags;
    if (!service_arn.empty()) {
      const auto read = run.tags(resource_id, "ListTagsForResource", [&] { return service_tags(*ecs, service_arn); });
      if (!read) return;
      tags = *read;
    }
    if (run.exempt_or_parked(tags)) return;

    // An unknown probe is not "no autoscaling": the service is skipped.
    const std::string target_id = "service/" + cluster_name + "/" + service_name;
    const auto has_autoscaling = run.attempt(resource_id, "DescribeScalableTargets", "skipped: autoscaling unknown",
                                             [&] { return has_scalable_target(*autoscaling, target_id); });
    if (!has_autoscaling || *has_autoscaling) return;

    const bool untagged = !has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
    const std::vector<ConfidenceSignal> signals = {
        {"no_autoscaling", true, 0.5, 1.0},
        {"task_count", desired_count, 0.3, desired_count > 2 ? 1.0 : 0.6},
        {"ownership", untagged, 0.2, untagged ? 1.0 : 0.3},
    };
    const double monthly_waste =
        py_round(static_cast<double>(desired_count) * kFargateMonthlyCostPerTask * kWasteFraction, 2);

    OrderedJson evidence = OrderedJson::object();
    evidence["cluster_name"] = cluster_name;
    evidence["service_name"] = service_name;
    evidence["service_arn"] = service_arn;
    evidence["launch_type"] = "FARGATE";
    evidence["desired_count"] = desired_count;
    evidence["running_count"] = running_count;
    evidence["has_autoscaling"] = false;
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "rough";
    evidence["lookback_days"] = 0;

    findings.push_back(run.finding(
        Finding{.resource_id = resource_id,
                .confidence = run.confidence(signals),
                .evidence = std::move(evidence),
                .tags = tags,
                .impact_scope = BlastRadiusLevel::MEDIUM,
                .estimated_monthly_waste_usd = monthly_waste,
                .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED}));
  };

  ecs->paginate_each("ListClusters", nlohmann::json::object(), [&](const nlohmann::json& clusters) {
    for (const auto& arn : list_member(clusters, "clusterArns")) {
      const std::string cluster_arn = arn.get<std::string>();
      const std::string cluster_name = cluster_name_of(cluster_arn);

      std::vector<std::string> service_arns;
      ecs->paginate_each("ListServices", {{"cluster", cluster_arn}}, [&](const nlohmann::json& page) {
        for (const auto& s : list_member(page, "serviceArns")) {
          service_arns.push_back(s.get<std::string>());
        }
        return true;
      });

      for (std::size_t offset = 0; offset < service_arns.size(); offset += kDescribeBatchSize) {
        const std::vector<std::string> batch(
            service_arns.begin() + static_cast<std::ptrdiff_t>(offset),
            service_arns.begin() + static_cast<std::ptrdiff_t>(std::min(offset + kDescribeBatchSize,
                                                                        service_arns.size())));
        nlohmann::json reply;
        try {
          reply = ecs->call("DescribeServices", {{"cluster", cluster_arn}, {"services", batch}});
        } catch (const std::exception& e) {
          logger()->debug("describe_services failed for cluster {}: {}", cluster_arn, e.what());
          run.record_failed_read(cluster_arn, "DescribeServices", e,
                                 fmt::format("skipped: {} services not evaluated", batch.size()));
          continue;
        }
        // A service deleted since the listing is gone, not unread.
        for (const auto& failure : list_member(reply, "failures")) {
          const std::string reason = optional_text(failure, "reason", "unknown");
          if (reason == "MISSING") continue;
          run.record_failed_read(optional_text(failure, "arn", cluster_arn), "DescribeServices", reason,
                                 optional_text(failure, "detail"), "skipped: service not described");
        }
        for (const auto& service : list_member(reply, "services")) evaluate(service, cluster_name);
      }
    }
    return true;
  });
  return findings;
}

Remediation ECSFargateServiceWithoutAutoscaling::generate_remediation(const Finding& finding) const {
  const ShellValue cluster(evidence_text(finding.evidence, "cluster_name", "unknown"));
  const ShellValue service(evidence_text(finding.evidence, "service_name", "unknown"));
  const ShellValue region(finding.region);
  const long long desired_count = desired_count_of(finding.evidence);
  // The minimum is today's count: autoscaling may add tasks, never remove
  // ones the service runs now.
  const long long min_capacity = std::max(1LL, desired_count);
  const long long max_capacity = std::max(min_capacity, desired_count * 3);
  const std::string min_text = std::to_string(min_capacity);
  const std::string max_text = std::to_string(max_capacity);
  const GuardedValues values = {&cluster, &service, &region};
  const std::string target_id = "service/" + cluster.safe + "/" + service.safe;
  const ShellValue target(target_id);

  const std::string register_target =
      "aws application-autoscaling register-scalable-target \\\n"
      "  --service-namespace ecs \\\n"
      "  --resource-id \"service/$CLUSTER/$SERVICE\" \\\n"
      "  --scalable-dimension ecs:service:DesiredCount \\\n"
      "  --min-capacity " + min_text + " \\\n"
      "  --max-capacity " + max_text + " \\\n"
      "  --region \"$REGION\"";
  const std::string put_policy =
      "aws application-autoscaling put-scaling-policy \\\n"
      "  --service-namespace ecs \\\n"
      "  --resource-id \"service/$CLUSTER/$SERVICE\" \\\n"
      "  --scalable-dimension ecs:service:DesiredCount \\\n"
      "  --policy-name \"$SERVICE-cpu-autoscaling\" \\\n"
      "  --policy-type TargetTrackingScaling \\\n"
      "  --target-tracking-scaling-policy-configuration " + std::string(kScalingPolicyConfig) + " \\\n"
      "  --region \"$REGION\"";

  // Registering over an existing target would replace its capacities, so
  // the script stops when one appeared since the scan.
  const std::string script =
      BashProposal::about(rule_id(), "Enable autoscaling for " + service.safe + "\n# Cluster: " + cluster.safe +
                                         "  Region: " + region.safe)
          .text("CLUSTER=" + cluster.quoted + "\n"
                "SERVICE=" + service.quoted + "\n"
                "REGION=" + region.quoted + "\n"
                "ACCOUNT_ID=$(aws sts get-caller-identity --query Account --output text --region \"$REGION\")\n"
                "\n"
                "TARGETS=$(aws application-autoscaling describe-scalable-targets --service-namespace ecs "
                "--resource-ids \"service/$CLUSTER/$SERVICE\" --region \"$REGION\" "
                "--query 'length(ScalableTargets)' --output text)\n"
                "if [ \"$TARGETS\" != \"0\" ]; then\n"
                "  echo \"Service " + service.safe + " already has a scalable target. Aborting.\"\n"
                "  exit 1\n"
                "fi\n"
                "\n")
          .confirm("Register autoscaling for " + service.safe + " in " + cluster.safe + " (" + min_text + " to " +
                   max_text + " tasks, target 70% CPU)")
          .text("\n"
                "# Register the ECS service task count as a scalable target\n")
          .act(register_target, values)
          .text("\n"
                "# Attach a target-tracking policy (target 70% CPU utilization)\n")
          .act(put_policy, values)
          .text("\n")
          .after_act("echo \"Autoscaling enabled for $SERVICE in $CLUSTER\"", values)
          .str();

  const std::string label = terraform_name("ecs_" + service.safe);
  const std::string terraform =
      quillmere_comment_line(rule_id(), "Enable autoscaling for " + service.safe) +
      (cluster.altered || service.altered ? std::string(MANUAL_REVIEW_NOTE) + "\n" : "") +
      "# Add the following resources to your Terraform configuration:\n"
      "\n"
      "# resource \"aws_appautoscaling_target\" \"" + label + "\" {\n"
      "#   max_capacity       = " + max_text + "\n"
      "#   min_capacity       = " + min_text + "\n"
      "#   resource_id        = \"" + target_id + "\"\n"
      "#   scalable_dimension = \"ecs:service:DesiredCount\"\n"
      "#   service_namespace  = \"ecs\"\n"
      "# }\n"
      "\n"
      "# resource \"aws_appautoscaling_policy\" \"" + terraform_name("ecs_" + service.safe + "_cpu") + "\" {\n"
      "#   name               = \"" + service.safe + "-cpu-autoscaling\"\n"
      "#   policy_type        = \"TargetTrackingScaling\"\n"
      "#   resource_id        = aws_appautoscaling_target." + label + ".resource_id\n"
      "#   scalable_dimension = aws_appautoscaling_target." + label + ".scalable_dimension\n"
      "#   service_namespace  = aws_appautoscaling_target." + label + ".service_namespace\n"
      "#   target_tracking_scaling_policy_configuration {\n"
      "#     predefined_metric_specification {\n"
      "#       predefined_metric_type = \"ECSServiceAverageCPUUtilization\"\n"
      "#     }\n"
      "#     target_value = 70\n"
      "#   }\n"
      "# }\n";

  const std::string existing_check =
      "if [ \"$(aws application-autoscaling describe-scalable-targets --service-namespace ecs --resource-ids " +
      target.quoted + " --region " + region.quoted +
      " --query 'length(ScalableTargets)' --output text)\" != \"0\" ]; then echo \"" + service.safe +
      " already has a scalable target\"; exit 1; fi";
  const std::string runbook_register =
      "aws application-autoscaling register-scalable-target \\\n"
      "          --service-namespace ecs \\\n"
      "          --resource-id " + target.quoted + " \\\n"
      "          --scalable-dimension ecs:service:DesiredCount \\\n"
      "          --min-capacity " + min_text + " \\\n"
      "          --max-capacity " + max_text + " \\\n"
      "          --region " + region.quoted;
  const std::string openops =
      "name: " + yaml_scalar("enable-ecs-autoscaling-" + service.safe) + "\n"
      "steps:\n"
      "  - notify:\n"
      "      message: |\n"
      "        ECS Fargate service " + service.safe + " (cluster: " + cluster.safe + ")\n"
      "        has no autoscaling. Desired tasks: " + std::to_string(desired_count) + ".\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      runbook_action_block("      ", {existing_check, runbook_register}, values);

  return Remediation(
      false, true, script, terraform, openops,
      {"Verify service can handle task count changes without connection disruption",
       "Set appropriate min/max task counts based on observed load patterns",
       "Ensure ECS service IAM role has application-autoscaling permissions"},
      20,
      {"Deregister scalable target: aws application-autoscaling deregister-scalable-target --service-namespace ecs "
       "--resource-id " + target.quoted + " --scalable-dimension ecs:service:DesiredCount",
       "Reset desired count if needed: aws ecs update-service --cluster " + cluster.quoted + " --service " +
           service.quoted + " --desired-count " + std::to_string(desired_count)},
      true, "Adding autoscaling is non-disruptive. Task count will scale with CPU demand.");
}

BlastRadiusLevel ECSFargateServiceWithoutAutoscaling::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                          const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(ECSFargateServiceWithoutAutoscaling);

}  // namespace quillmere
