#include "quillmere/rules/modernization/on_demand_training_job_advisory.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration OnDemandTrainingJobAdvisory::kDeclaration{
    .rule_id = "AWS-SM-004",
    .resource_type = "sagemaker:training-job",
    .category = Category::MODERNIZATION,
    .required_permissions = permissions_at("AWS-SM-004"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("sagemaker", "list_training_jobs", "fixed", 1,
                                    "Paginated list of training jobs in lookback window"),
                  ApiCallDescriptor("sagemaker", "describe_training_job", "per_resource", 1,
                                    "Fetch instance config and spot flag per job"),
                  ApiCallDescriptor("sagemaker", "list_tags", "per_resource_conditional", 1,
                                    "Tag fetch per job that ran on demand")},
    .thresholds = {{"lookback_days", 30}},
};

const std::map<std::string, double>& TRAINING_HOURLY_PRICE() {
  static const std::map<std::string, double> prices = {
      {"ml.m5.large", 0.138},     {"ml.m5.xlarge", 0.275},    {"ml.m5.2xlarge", 0.55},    {"ml.m5.4xlarge", 1.1},
      {"ml.m5.12xlarge", 3.3},    {"ml.c5.xlarge", 0.238},    {"ml.c5.2xlarge", 0.476},   {"ml.c5.4xlarge", 0.952},
      {"ml.c5.9xlarge", 2.142},   {"ml.g4dn.xlarge", 0.736},  {"ml.g4dn.2xlarge", 0.94},  {"ml.g5.xlarge", 1.408},
      {"ml.g5.2xlarge", 1.515},   {"ml.p3.2xlarge", 4.284},   {"ml.p3.8xlarge", 14.688},  {"ml.p3.16xlarge", 28.152},
      {"ml.p4d.24xlarge", 37.688},
  };
  return prices;
}

namespace {

auto logger() { return get_logger("quillmere.rules.modernization.on_demand_training_job_advisory"); }

constexpr double kSpotSavingsPct = 0.7;
constexpr int kSpotSavingsPercent = 70;
constexpr double kDefaultHourlyPrice = 0.275;  // the ml.m5.xlarge row
constexpr const char* kImpactReason =
    "Advisory only — existing job is complete; recommendation applies to future training jobs. Spot training "
    "requires checkpointing support.";

// What the rule reads from one job's description.
struct JobDescription {
  bool managed_spot = false;
  std::string instance_type = "unknown";
  nlohmann::json instance_count = 1;  // as the description gives it
  double billable_seconds = 0;
};

double finite_number(const nlohmann::json& value, const char* what) {
  if (!value.is_number()) throw std::runtime_error(std::string(what) + " is not a number: " + value.dump());
  const double v = value.get<double>();
  if (!std::isfinite(v)) throw std::runtime_error(std::string(what) + " is not finite");
  return v;
}

TimePoint time_member(const nlohmann::json& description, const char* key) {
  const auto at = parse_timestamp(description.at(key).get<std::string>());
  if (!at) throw std::runtime_error(std::string(key) + " is not a time: " + description.at(key).dump());
  return *at;
}

// A malformed description throws, like a failed call: the job is unread.
JobDescription describe_job(aws::Client& sagemaker, const std::string& name) {
  const nlohmann::json d = sagemaker.call("DescribeTrainingJob", {{"TrainingJobName", name}});
  JobDescription job;
  const auto spot = d.find("EnableManagedSpotTraining");
  job.managed_spot = spot != d.end() && spot->is_boolean() && spot->get<bool>();
  if (job.managed_spot) return job;

  const nlohmann::json config = d.value("ResourceConfig", nlohmann::json::object());
  if (config.is_object()) {
    job.instance_type = optional_text(config, "InstanceType", "unknown");
    if (config.contains("InstanceCount") && !config["InstanceCount"].is_null()) {
      job.instance_count = config["InstanceCount"];
      finite_number(job.instance_count, "InstanceCount");
    }
  }
  const auto billable = d.find("BillableTimeInSeconds");
  if (billable != d.end() && !billable->is_null()) {
    job.billable_seconds = finite_number(*billable, "BillableTimeInSeconds");
  } else if (d.contains("TrainingStartTime") && d.contains("TrainingEndTime") && !d["TrainingStartTime"].is_null() &&
             !d["TrainingEndTime"].is_null()) {
    const auto span = time_member(d, "TrainingEndTime") - time_member(d, "TrainingStartTime");
    job.billable_seconds = std::chrono::duration<double>(span).count();
  }
  return job;
}

// Every page of the job's tags.
TagMap job_tags(aws::Client& sagemaker, const std::string& arn) {
  nlohmann::json entries = nlohmann::json::array();
  sagemaker.paginate_each("ListTags", {{"ResourceArn", arn}}, [&](const nlohmann::json& page) {
    for (const auto& tag : list_member(page, "Tags")) entries.push_back(tag);
    return true;
  });
  return tags_from_aws(entries, MissingTagField::REJECT);
}

}  // namespace

std::vector<Finding> OnDemandTrainingJobAdvisory::scan(aws::Session& session, const std::string& region,
                                                       const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const double lookback_days = run.threshold("lookback_days");
  if (!std::isfinite(lookback_days) || lookback_days < 0 || lookback_days > 36500) {
    throw std::invalid_argument("AWS-SM-004 lookback_days must be a number of days, got " +
                                py_float_str(lookback_days));
  }
  auto sagemaker = run.client("sagemaker");
  const TimePoint cutoff =
      run.scan_time() - std::chrono::duration_cast<Micros>(std::chrono::duration<double>(lookback_days * SECONDS_PER_DAY));

  std::vector<Finding> findings;
  const nlohmann::json request = {{"CreationTimeAfter", isoformat(cutoff)}, {"StatusEquals", "Completed"}};
  sagemaker->paginate_each("ListTrainingJobs", request, [&](const nlohmann::json& page) {
    for (const auto& summary : list_member(page, "TrainingJobSummaries")) {
      const std::string name = required_text(summary, "TrainingJobName", "ListTrainingJobs");
      const std::string arn = required_text(summary, "TrainingJobArn", "ListTrainingJobs");

      const auto job = run.attempt(name, "DescribeTrainingJob", "skipped", [&] {
        try {
          return describe_job(*sagemaker, name);
        } catch (const std::exception& e) {
          logger()->debug("Failed to describe training job {}: {}", name, e.what());
          throw;
        }
      });
      if (!job || job->managed_spot) continue;

      const auto tags = run.tags(name, "ListTags", [&] { return job_tags(*sagemaker, arn); });
      if (!tags || run.exempt(*tags)) continue;

      const auto row = TRAINING_HOURLY_PRICE().find(job->instance_type);
      const double hourly = row != TRAINING_HOURLY_PRICE().end() ? row->second : kDefaultHourlyPrice;
      const double billable_hours = job->billable_seconds != 0 ? job->billable_seconds / 3600 : 0.0;
      const double on_demand_cost = py_round(hourly * job->instance_count.get<double>() * billable_hours, 2);
      const double spot_savings = py_round(on_demand_cost * kSpotSavingsPct, 2);
      const bool owned = has_owner_tag(*tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
      const std::vector<ConfidenceSignal> signals = {
          {"no_spot_training", true, 0.7, 1.0},
          ownership_signal(owned, 0.3),
      };

      OrderedJson evidence = OrderedJson::object();
      evidence["training_job_name"] = name;
      evidence["training_job_arn"] = arn;
      evidence["instance_type"] = job->instance_type;
      evidence["instance_count"] = job->instance_count;
      evidence["billable_seconds"] = static_cast<long long>(std::trunc(job->billable_seconds));
      evidence["billable_hours"] = json_number(py_round(billable_hours, 2));
      evidence["enable_managed_spot_training"] = false;
      evidence["estimated_on_demand_cost_usd"] = json_number(on_demand_cost);
      evidence["estimated_spot_savings_usd"] = json_number(spot_savings);
      evidence["spot_savings_pct"] = kSpotSavingsPercent;
      evidence["lookback_days"] = whole_or_real(lookback_days);
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "approximate";

      findings.push_back(run.finding(Finding{.resource_id = name,
                                             .confidence = run.confidence(signals),
                                             .evidence = std::move(evidence),
                                             .tags = *tags,
                                             .impact_scope = BlastRadiusLevel::LOW,
                                             .ownership_signal =
                                                 owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED}));
    }
    return true;
  });
  return findings;
}

Remediation OnDemandTrainingJobAdvisory::generate_remediation(const Finding&) const {
  return Remediation(false, true, std::nullopt, std::nullopt, std::nullopt,
                     {"Training code supports checkpointing and resuming from checkpoints",
                      "Model training tolerates 2-minute interruption notice",
                      "S3 checkpoint path is configured in the estimator"},
                     60,
                     {"Revert EnableManagedSpotTraining=False on affected estimators if interruption rate proves "
                      "unworkable"},
                     true,
                     "Add EnableManagedSpotTraining=True and MaxWaitTimeInSeconds to future training job configs. "
                     "Expect ~" + std::to_string(kSpotSavingsPercent) +
                         "% compute savings. Jobs can be interrupted; ensure the training script checkpoints "
                         "progress.");
}

BlastRadiusLevel OnDemandTrainingJobAdvisory::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                  const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(OnDemandTrainingJobAdvisory);

}  // namespace quillmere
