#include "quillmere/rules/orphaned/stale_sagemaker_studio_app.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration StaleSageMakerStudioApp::kDeclaration{
    .rule_id = "AWS-SM-003",
    .resource_type = "sagemaker:app",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-SM-003"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("sagemaker", "list_apps", "fixed", 1, "Paginated list of all Studio apps"),
                  ApiCallDescriptor("sagemaker", "describe_app", "per_resource", 1,
                                    "Fetch ResourceSpec (instance type) per app"),
                  ApiCallDescriptor("sagemaker", "list_tags", "per_resource", 1,
                                    "Fetch tags per stale app for exemptions and ownership")},
    .thresholds = {{"stale_hours", 24}},
};

const std::set<std::string>& studio_billable_app_types() {
  static const std::set<std::string> types = {"JupyterServer", "KernelGateway", "JupyterLab", "CodeEditor"};
  return types;
}

const std::map<std::string, double>& studio_hourly_prices() {
  static const std::map<std::string, double> prices = {
      {"ml.t3.medium", 0.05},  {"ml.t3.large", 0.1},     {"ml.m5.large", 0.115},     {"ml.m5.xlarge", 0.23},
      {"ml.m5.2xlarge", 0.461}, {"ml.c5.large", 0.102},  {"ml.c5.xlarge", 0.204},    {"ml.g4dn.xlarge", 0.736},
      {"ml.g4dn.2xlarge", 0.94}, {"ml.p3.2xlarge", 3.825},
  };
  return prices;
}

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.stale_sagemaker_studio_app"); }

// The instance type of an app whose description names none.
constexpr const char* kDefaultInstanceType = "ml.t3.medium";
constexpr const char* kImpactReason =
    "Deleting a running app closes the user's notebook session; unsaved work in the kernel is lost but persistent "
    "files remain";
// Values of the evidence key "owner_type": whose app it is decides how the
// delete command names it.
constexpr const char* kUserProfile = "user_profile";
constexpr const char* kSpace = "space";

std::optional<TimePoint> creation_time_of(const nlohmann::json& app) {
  const auto it = app.find("CreationTime");
  if (it == app.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) return std::nullopt;
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  const auto t = parse_timestamp(text);
  if (!t) throw std::runtime_error("ListApps CreationTime is not an ISO 8601 time: '" + text + "'");
  return t;
}

TagMap app_tags(aws::Client& sagemaker, const std::string& app_arn) {
  TagMap tags;
  sagemaker.paginate_each("ListTags", {{"ResourceArn", app_arn}}, [&](const nlohmann::json& page) {
    for (const auto& [key, value] : tags_from_aws(list_member(page, "Tags"))) tags[key] = value;
    return true;
  });
  return tags;
}

}  // namespace

std::vector<Finding> StaleSageMakerStudioApp::scan(aws::Session& session, const std::string& region,
                                                   const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const double stale_hours = run.threshold("stale_hours");
  if (!(stale_hours > 0)) {
    throw std::invalid_argument(rule_id() + " stale_hours must be greater than 0, not " + py_float_str(stale_hours));
  }
  auto sagemaker = run.client("sagemaker");

  std::vector<Finding> findings;
  sagemaker->paginate_each("ListApps", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& app : list_member(page, "Apps")) {
      const std::string app_type = optional_text(app, "AppType");
      const std::string app_name = optional_text(app, "AppName");
      const std::string domain_id = optional_text(app, "DomainId");
      const std::string user_profile = optional_text(app, "UserProfileName");
      const bool is_space_app = user_profile.empty();
      const std::string owner = is_space_app ? optional_text(app, "SpaceName") : user_profile;
      const std::string resource_id = domain_id + "/" + owner + "/" + app_type + "/" + app_name;

      if (optional_text(app, "Status") != "InService") continue;
      if (!studio_billable_app_types().count(app_type)) continue;
      const std::optional<TimePoint> created = creation_time_of(app);
      if (!created) {
        run.record_failed_read(resource_id, "ListApps", "MissingCreationTime", "the app summary has no CreationTime",
                               "skipped: running time unknown");
        continue;
      }
      const double hours_running = std::chrono::duration<double>(run.scan_time() - *created).count() / 3600.0;
      if (hours_running < stale_hours) continue;

      nlohmann::json request = {{"DomainId", domain_id}, {"AppType", app_type}, {"AppName", app_name}};
      request[is_space_app ? "SpaceName" : "UserProfileName"] = owner;
      // The description gives the instance type and the ARN the tags hang on.
      const auto described = run.attempt(resource_id, "DescribeApp", "skipped: instance type and tags unknown",
                                         [&] { return sagemaker->call("DescribeApp", request); });
      if (!described) {
        logger()->debug("Failed to describe Studio app {}", app_name);
        continue;
      }
      const std::string app_arn = optional_text(*described, "AppArn");
      if (app_arn.empty()) {
        run.record_failed_read(resource_id, "DescribeApp", "MalformedResponse", "the reply has no AppArn",
                               "skipped: tags unknown, exemption cannot be checked");
        continue;
      }
      const auto resource_spec = described->find("ResourceSpec");
      std::string instance_type = kDefaultInstanceType;
      if (resource_spec != described->end() && resource_spec->is_object()) {
        instance_type = optional_text(*resource_spec, "InstanceType", instance_type);
      }

      const auto tags = run.tags(resource_id, "ListTags", [&] { return app_tags(*sagemaker, app_arn); });
      if (!tags || run.exempt(*tags)) continue;

      const std::vector<ConfidenceSignal> signals = {
          {"hours_running", hours_running, 0.8, std::min(hours_running / (stale_hours * 3), 1.0)},
          {"jupyter_or_kernel", true, 0.2, 1.0},
      };

      const auto price = studio_hourly_prices().find(instance_type);
      const double hourly = price == studio_hourly_prices().end() ? STUDIO_DEFAULT_HOURLY_PRICE : price->second;
      const double monthly_waste = py_round(monthly_from_hourly(hourly), 2);

      OrderedJson evidence = OrderedJson::object();
      evidence["app_type"] = app_type;
      evidence["app_name"] = app_name;
      evidence["domain_id"] = domain_id;
      evidence["user_profile_or_space"] = owner;
      evidence["owner_type"] = is_space_app ? kSpace : kUserProfile;
      evidence["instance_type"] = instance_type;
      evidence["hours_running"] = py_round(hours_running, 1);
      evidence["stale_hours_threshold"] = whole_or_real(stale_hours);
      evidence["creation_time"] = isoformat(*created);
      evidence["lookback_days"] = 0;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "approximate";

      findings.push_back(run.finding(Finding{.resource_id = resource_id,
                                             .confidence = run.confidence(signals),
                                             .evidence = std::move(evidence),
                                             .tags = *tags,
                                             .impact_scope = BlastRadiusLevel::LOW,
                                             .estimated_monthly_waste_usd = monthly_waste,
                                             .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                                             .ownership_signal = determine_ownership_non_blank(*tags)}));
    }
    return true;
  });
  return findings;
}

Remediation StaleSageMakerStudioApp::generate_remediation(const Finding& finding) const {
  const OrderedJson& evidence = finding.evidence;
  const ShellValue domain(evidence_number_text(evidence, "domain_id", ""));
  const ShellValue app_type(evidence_number_text(evidence, "app_type", ""));
  const ShellValue app_name(evidence_number_text(evidence, "app_name", ""));
  const ShellValue owner(evidence_number_text(evidence, "user_profile_or_space", ""));
  const ShellValue region(finding.region);
  const std::string raw_hours = evidence_number_text(evidence, "hours_running", "");
  const std::string hours = raw_hours.empty() ? "?" : sanitize_shell_arg(raw_hours);
  // A space's app is addressed by the space; the same name as a user
  // profile would be somebody else's app.
  const bool space_app = evidence_number_text(evidence, "owner_type", kUserProfile) == kSpace;
  const std::string owner_flag = space_app ? " --space-name " : " --user-profile-name ";
  const std::string app_args = "--domain-id " + domain.quoted + owner_flag + owner.quoted + " --app-type " +
                               app_type.quoted + " --app-name " + app_name.quoted + " --region " + region.quoted;
  const std::string remove = "aws sagemaker delete-app " + app_args;
  const GuardedValues values = {&domain, &app_type, &app_name, &owner, &region};

  // Right before the delete: the app must still be in service, and still be
  // the app that was found (a new app of the same name is a new session).
  std::string recheck =
      "APP_STATE=$(aws sagemaker describe-app " + app_args + " --query '[Status, CreationTime]' --output text)\n"
      "read -r APP_STATUS APP_CREATED <<< \"$APP_STATE\"\n"
      "if [ \"$APP_STATUS\" != \"InService\" ]; then\n"
      "  echo \"App " + app_name.safe + " is $APP_STATUS, not InService. Aborting.\"\n"
      "  exit 1\n"
      "fi\n";
  if (const auto created = parse_timestamp(evidence_number_text(evidence, "creation_time", ""))) {
    const auto epoch = std::chrono::duration_cast<std::chrono::seconds>(created->time_since_epoch()).count();
    recheck += "if [ \"$(date -u -d \"$APP_CREATED\" +%s)\" != \"" + std::to_string(epoch) + "\" ]; then\n"
               "  echo \"App " + app_name.safe + " was created again since the scan. Aborting.\"\n"
               "  exit 1\n"
               "fi\n";
  }

  const std::string script =
      BashProposal::about(rule_id(), app_name.safe)
          .text(recheck + "\n")
          .confirm("Delete SageMaker Studio app " + app_name.safe + " (" + app_type.safe + ")")
          .text("\n")
          .act(remove, values)
          .after_act("echo \"Delete requested for " + app_name.safe + ". User will need to relaunch to resume work.\"",
                     values)
          .str();

  const std::string terraform = quillmere_comment_line(rule_id(), app_name.safe) +
                                "# SageMaker Studio apps are ephemeral session resources and typically\n"
                                "# not managed in Terraform. Prefer the AWS CLI for cleanup.\n";

  const std::string openops = slack_approval_runbook(
      "remediate-" + app_name.safe,
      {"Stale SageMaker Studio app " + app_name.safe + " (" + app_type.safe + ") in " + region.safe,
       "Running for " + hours + " hours"},
      "resource-owner", guarded_action_line("      ", yaml_scalar(remove), values) + "\n", "24h");

  return Remediation(false, true, script, terraform, openops,
                     {"User is not actively running notebooks in this app",
                      "Unsaved kernel state has been checkpointed or discarded"},
                     5, {"User can re-open their Studio workspace and launch a new app",
                         "Persistent files in EFS/S3 are unaffected"},
                     true,
                     "Deleting an app ends the user's active kernel session. Unsaved work in notebook cells is lost; "
                     "persistent files in Studio EFS survive.");
}

BlastRadiusLevel StaleSageMakerStudioApp::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                              const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(StaleSageMakerStudioApp);

}  // namespace quillmere
