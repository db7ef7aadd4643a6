#include "quillmere/rules/idle/idle_sagemaker_notebook.hpp"

#include <map>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/rules/sagemaker_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration IdleSageMakerNotebook::kDeclaration{
    .rule_id = "AWS-SM-001",
    .resource_type = "sagemaker:notebook-instance",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-SM-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("sagemaker", "list_notebook_instances", "fixed", 1,
                                    "Paginated list of notebook instances"),
                  ApiCallDescriptor("sagemaker", "list_tags", "per_resource", 1, "Fetch tags per notebook"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "CPUUtilization metric over 7-day lookback")},
    .thresholds = {{"lookback_days", 7}, {"cpu_threshold_pct", 5.0}},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_sagemaker_notebook"); }

constexpr int kMaxDatapointsPerRequest = 1440;
constexpr double kDefaultHourlyPrice = 0.115;
constexpr const char* kListedTypeWhenAbsent = "ml.t3.medium";
constexpr const char* kImpactReason =
    "Notebook can be stopped without data loss; EBS volume persists independently and can be reattached when "
    "restarted";

const std::map<std::string, double>& NOTEBOOK_HOURLY_PRICE() {
  static const std::map<std::string, double> prices = {
      {"ml.t3.medium", 0.05},   {"ml.t3.large", 0.1},      {"ml.t3.xlarge", 0.2},     {"ml.t3.2xlarge", 0.4},
      {"ml.m5.large", 0.115},   {"ml.m5.xlarge", 0.23},    {"ml.m5.2xlarge", 0.461},  {"ml.m5.4xlarge", 0.922},
      {"ml.c5.large", 0.102},   {"ml.c5.xlarge", 0.204},   {"ml.p3.2xlarge", 3.825},  {"ml.p3.8xlarge", 15.3},
      {"ml.g4dn.xlarge", 0.736}, {"ml.g4dn.2xlarge", 0.94},
  };
  return prices;
}

// Unweighted mean of the datapoints' "Average" (0.0 for one without it);
// no datapoints is no CPU use.
double mean_cpu(const Datapoints& points) {
  if (points.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& dp : points) {
    const auto it = dp.find("Average");
    if (it != dp.end() && it->is_number()) sum += it->get<double>();
  }
  return sum / static_cast<double>(points.size());
}

// Terraform forgets the notebook without destroying it: the proposal is a
// stop, which Terraform cannot express.
std::string forget_block(const std::string& address) {
  return "removed {\n"
         "  from = " + address + "\n"
         "  lifecycle { destroy = false }\n"
         "}\n";
}

}  // namespace

int notebook_cpu_period_seconds(int lookback_days) {
  const int hours = std::max(1, lookback_days) * 24;
  const int hours_per_datapoint = (hours + kMaxDatapointsPerRequest - 1) / kMaxDatapointsPerRequest;
  return hours_per_datapoint * 3600;
}

std::vector<Finding> IdleSageMakerNotebook::scan(aws::Session& session, const std::string& region,
                                                 const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const int lookback_days = whole_lookback_days(run.threshold("lookback_days"));
  const double cpu_threshold = run.threshold("cpu_threshold_pct");
  const int period = notebook_cpu_period_seconds(lookback_days);
  auto sagemaker = run.client("sagemaker");

  std::vector<Finding> findings;
  sagemaker->paginate_each("ListNotebookInstances", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& notebook : list_member(page, "NotebookInstances")) {
      const std::string name = required_text(notebook, "NotebookInstanceName", "ListNotebookInstances");
      const std::string arn = required_text(notebook, "NotebookInstanceArn", "ListNotebookInstances");
      const std::string status = optional_text(notebook, "NotebookInstanceStatus");
      const std::string instance_type = optional_text(notebook, "InstanceType", kListedTypeWhenAbsent);
      if (status != "InService") continue;

      const auto tags = sagemaker_tags_unless_skipped(run, *sagemaker, "notebook", name, arn, *logger());
      if (!tags) continue;

      const auto points = run.metric(name, "AWS/SageMaker", "CPUUtilization", {{"NotebookInstanceName", name}},
                                     {"Average"}, period, lookback_days);
      if (!points) {
        logger()->debug("CloudWatch unavailable for notebook {}", name);
        continue;
      }
      const double cpu = mean_cpu(*points);
      if (cpu >= cpu_threshold) continue;

      const bool owned = sagemaker_owned(*tags);
      const std::vector<ConfidenceSignal> signals = {
          {"avg_cpu_below_threshold", cpu < cpu_threshold, 0.6, std::max(0.0, 1.0 - cpu / cpu_threshold)},
          ownership_signal(owned, 0.4),
      };

      const auto listed = NOTEBOOK_HOURLY_PRICE().find(instance_type);
      const double hourly = listed == NOTEBOOK_HOURLY_PRICE().end() ? kDefaultHourlyPrice : listed->second;
      const double monthly_waste = py_round(hourly * HOURS_PER_MONTH, 2);

      OrderedJson evidence = OrderedJson::object();
      evidence["notebook_name"] = name;
      evidence["notebook_arn"] = arn;
      evidence["instance_type"] = instance_type;
      evidence["status"] = status;
      evidence["avg_cpu_pct"] = py_round(cpu, 2);
      evidence["cpu_threshold_pct"] = cpu_threshold;
      evidence["lookback_days"] = lookback_days;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "approximate";
      findings.push_back(sagemaker_idle_finding(run, name, *tags, signals, std::move(evidence),
                                                BlastRadiusLevel::LOW, monthly_waste));
    }
    return true;
  });
  return findings;
}

Remediation IdleSageMakerNotebook::generate_remediation(const Finding& finding) const {
  const ShellValue name(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string avg_cpu = evidence_line_text(finding.evidence, "avg_cpu_pct", "?");
  const std::string lookback = evidence_line_text(finding.evidence, "lookback_days", "?");
  const std::string stop =
      "aws sagemaker stop-notebook-instance --notebook-instance-name " + name.quoted + " --region " + region.quoted;

  const std::string script =
      BashProposal::about(rule_id(), name.safe)
          .require_state("STATUS",
                         "aws sagemaker describe-notebook-instance --notebook-instance-name " + name.quoted +
                             " --region " + region.quoted + " --query 'NotebookInstanceStatus' --output text",
                         "InService", "Notebook " + name.safe)
          .confirm("Stop notebook instance " + name.safe)
          .text("\n")
          .act(stop, {&name, &region})
          .after_act("echo \"Stop requested for " + name.safe +
                         ". Poll describe-notebook-instance for Status=Stopped.\"",
                     {&name, &region})
          .str();

  const std::string block =
      forget_block("aws_sagemaker_notebook_instance." + terraform_name("idle_" + name.safe));
  const std::string terraform =
      quillmere_comment_line(rule_id(), name.safe) +
      "# Consider removing the notebook from Terraform or adding an\n"
      "# idle-shutdown lifecycle configuration instead of destroying.\n" +
      (name.altered ? std::string(MANUAL_REVIEW_NOTE) + "\n" + commented_out(block) : block);

  const std::string openops = slack_approval_runbook(
      "remediate-" + name.safe,
      {"Idle SageMaker notebook " + name.safe + " in " + region.safe,
       "Avg CPU " + avg_cpu + "% over last " + lookback + " days"},
      "resource-owner", guarded_action_line("      ", yaml_scalar(stop), {&name, &region}) + "\n");

  return Remediation(false, true, script, terraform, openops,
                     {"Notebook is still in InService state", "No scheduled jobs depend on this notebook being online"},
                     10,
                     {"Start notebook again via start-notebook-instance",
                      "EBS volume and files persist while stopped \xe2\x80\x94 no data loss"},
                     true,
                     "Stopping an InService notebook interrupts any running kernels. EBS volume and files persist, "
                     "so restarting is safe.");
}

BlastRadiusLevel IdleSageMakerNotebook::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                            const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(IdleSageMakerNotebook);

}  // namespace quillmere
