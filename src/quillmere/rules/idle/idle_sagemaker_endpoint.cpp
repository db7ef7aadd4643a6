#include "quillmere/rules/idle/idle_sagemaker_endpoint.hpp"

#include <cmath>
#include <map>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/rules/sagemaker_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration IdleSageMakerEndpoint::kDeclaration{
    .rule_id = "AWS-SM-002",
    .resource_type = "sagemaker:endpoint",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-SM-002"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("sagemaker", "list_endpoints", "fixed", 1, "Paginated list of endpoints"),
                  ApiCallDescriptor("sagemaker", "describe_endpoint", "per_resource", 1,
                                    "Fetch endpoint config and production variants"),
                  ApiCallDescriptor("sagemaker", "describe_endpoint_config", "per_resource", 1,
                                    "Fetch production variant instance types and counts"),
                  ApiCallDescriptor("sagemaker", "list_tags", "per_resource", 1, "Fetch tags per endpoint"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "Invocations metric per production variant over lookback")},
    .thresholds = {{"lookback_days", 7}},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_sagemaker_endpoint"); }

constexpr double kDefaultHourlyPrice = 0.128;
constexpr const char* kDefaultInstanceType = "ml.m5.large";
constexpr const char* kImpactReason =
    "Endpoints serve client inference traffic; deletion breaks any caller still invoking it even if CloudWatch "
    "shows zero invocations";

const std::map<std::string, double>& ENDPOINT_HOURLY_PRICE() {
  static const std::map<std::string, double> prices = {
      {"ml.t2.medium", 0.065},  {"ml.t2.large", 0.128},     {"ml.t2.xlarge", 0.256},   {"ml.m5.large", 0.128},
      {"ml.m5.xlarge", 0.256},  {"ml.m5.2xlarge", 0.512},   {"ml.m5.4xlarge", 1.024},  {"ml.c5.large", 0.119},
      {"ml.c5.xlarge", 0.238},  {"ml.c5.2xlarge", 0.476},   {"ml.g4dn.xlarge", 0.736}, {"ml.g4dn.2xlarge", 1.052},
      {"ml.g5.xlarge", 1.408},  {"ml.p3.2xlarge", 4.284},
  };
  return prices;
}

// What DescribeEndpoint says of the endpoint: its configuration's name and
// the production variants the invocation counts are published under.
struct DeployedEndpoint {
  std::optional<std::string> config_name;
  std::vector<std::string> variant_names;
};

DeployedEndpoint describe_endpoint(aws::Client& sagemaker, const std::string& name) {
  const nlohmann::json reply = sagemaker.call("DescribeEndpoint", {{"EndpointName", name}});
  DeployedEndpoint deployed;
  if (const auto it = reply.find("EndpointConfigName"); it != reply.end() && it->is_string()) {
    deployed.config_name = it->get<std::string>();
  }
  for (const auto& variant : list_member(reply, "ProductionVariants")) {
    deployed.variant_names.push_back(required_text(variant, "VariantName", "DescribeEndpoint"));
  }
  return deployed;
}

nlohmann::json configured_variants(aws::Client& sagemaker, const std::string& config_name) {
  const nlohmann::json reply = sagemaker.call("DescribeEndpointConfig", {{"EndpointConfigName", config_name}});
  const auto& variants = list_member(reply, "ProductionVariants");
  if (!variants.is_array()) throw std::runtime_error("ProductionVariants is not a list");
  return variants;
}

// The configured instances' hourly price, and each variant as the evidence
// shows it. No variant at all is priced as one default instance.
struct EndpointPrice {
  double hourly = 0.0;
  OrderedJson variants = OrderedJson::array();
};

EndpointPrice price_of(const nlohmann::json& configured) {
  EndpointPrice price;
  for (const auto& variant : configured) {
    const std::string type = variant.value("InstanceType", kDefaultInstanceType);
    const nlohmann::json count = variant.contains("InitialInstanceCount") ? variant["InitialInstanceCount"]
                                                                         : nlohmann::json(1);
    if (!count.is_number()) throw std::runtime_error("InitialInstanceCount is not a number: " + count.dump());
    const auto listed = ENDPOINT_HOURLY_PRICE().find(type);
    const double hourly = listed == ENDPOINT_HOURLY_PRICE().end() ? kDefaultHourlyPrice : listed->second;
    price.hourly += hourly * count.get<double>();
    const auto name = variant.find("VariantName");
    price.variants.push_back({{"variant_name", name != variant.end() ? OrderedJson(*name) : OrderedJson(nullptr)},
                              {"instance_type", type},
                              {"instance_count", count}});
  }
  if (price.hourly == 0.0 && price.variants.empty()) price.hourly = kDefaultHourlyPrice;
  return price;
}

}  // namespace

std::vector<Finding> IdleSageMakerEndpoint::scan(aws::Session& session, const std::string& region,
                                                 const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const int lookback_days = whole_lookback_days(run.threshold("lookback_days"));
  auto sagemaker = run.client("sagemaker");

  std::vector<Finding> findings;
  sagemaker->paginate_each("ListEndpoints", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& endpoint : list_member(page, "Endpoints")) {
      const std::string name = required_text(endpoint, "EndpointName", "ListEndpoints");
      const std::string arn = required_text(endpoint, "EndpointArn", "ListEndpoints");
      const std::string status = optional_text(endpoint, "EndpointStatus");
      if (status != "InService") continue;

      const auto tags = sagemaker_tags_unless_skipped(run, *sagemaker, "endpoint", name, arn, *logger());
      if (!tags) continue;

      const auto deployed = run.attempt(name, "DescribeEndpoint", "skipped: production variants unknown",
                                        [&] { return describe_endpoint(*sagemaker, name); });
      if (!deployed) continue;
      if (deployed->variant_names.empty()) {
        run.record_failed_read(name, "DescribeEndpoint", "NoProductionVariants",
                               "the endpoint lists no production variant to read invocations for",
                               "skipped: invocations unknown");
        continue;
      }

      // Invocations are published per variant: every variant must be read.
      double invocations = 0.0;
      bool counted = true;
      for (const auto& variant : deployed->variant_names) {
        const auto points =
            run.metric(name, "AWS/SageMaker", "Invocations", {{"EndpointName", name}, {"VariantName", variant}},
                       {"Sum"}, lookback_days * SECONDS_PER_DAY, lookback_days);
        if (!points) {
          logger()->debug("CloudWatch unavailable for endpoint {}", name);
          counted = false;
          break;
        }
        invocations += RuleRun::sum_of(*points, "Sum");
      }
      if (!counted || std::trunc(invocations) > 0) continue;

      // Without a configuration name or variants the price is the rough
      // default; a configuration that could not be read leaves it unknown.
      std::optional<EndpointPrice> price = price_of(nlohmann::json::array());
      if (deployed->config_name && !deployed->config_name->empty()) {
        price = run.attempt(name, "DescribeEndpointConfig", "unpriced",
                            [&] { return price_of(configured_variants(*sagemaker, *deployed->config_name)); });
        if (!price) logger()->debug("Failed to describe endpoint config for {}", name);
      }
      const std::optional<double> monthly_waste =
          price ? std::optional<double>(py_round(price->hourly * HOURS_PER_MONTH, 2)) : std::nullopt;

      const bool owned = sagemaker_owned(*tags);
      const std::vector<ConfidenceSignal> signals = {{"no_invocations", true, 0.7, 1.0}, ownership_signal(owned, 0.3)};

      OrderedJson evidence = OrderedJson::object();
      evidence["endpoint_name"] = name;
      evidence["endpoint_arn"] = arn;
      evidence["endpoint_config_name"] =
          deployed->config_name ? OrderedJson(*deployed->config_name) : OrderedJson(nullptr);
      evidence["status"] = status;
      evidence["production_variants"] = price ? price->variants : OrderedJson::array();
      evidence["total_invocations_lookback"] = 0;
      evidence["lookback_days"] = lookback_days;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = !price ? "unknown" : price->variants.empty() ? "rough" : "approximate";
      findings.push_back(sagemaker_idle_finding(run, name, *tags, signals, std::move(evidence),
                                                BlastRadiusLevel::MEDIUM, monthly_waste));
    }
    return true;
  });
  return findings;
}

Remediation IdleSageMakerEndpoint::generate_remediation(const Finding& finding) const {
  const ShellValue name(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string lookback = evidence_line_text(finding.evidence, "lookback_days", "?");
  const std::string remove =
      "aws sagemaker delete-endpoint --endpoint-name " + name.quoted + " --region " + region.quoted;

  // The deletion is guarded: an endpoint whose name sanitising altered is
  // never deleted by running the script as it stands.
  const std::string script =
      BashProposal::about(rule_id(), name.safe)
          .require_state("STATUS",
                         "aws sagemaker describe-endpoint --endpoint-name " + name.quoted + " --region " +
                             region.quoted + " --query 'EndpointStatus' --output text",
                         "InService", "Endpoint " + name.safe)
          .confirm("Delete endpoint " + name.safe)
          .text("\n")
          .act(remove, {&name, &region})
          .after_act("echo \"Deleted endpoint " + name.safe +
                         ". EndpointConfig and Model objects persist and can redeploy.\"",
                     {&name, &region})
          .str();

  const std::string terraform =
      quillmere_comment_line(rule_id(), name.safe) +
      guarded_removed_block("aws_sagemaker_endpoint." + terraform_name("idle_" + name.safe), BlockLayout::COMPACT,
                            {&name});

  const std::string openops = slack_approval_runbook(
      "remediate-" + name.safe,
      {"Idle SageMaker endpoint " + name.safe + " in " + region.safe,
       "Zero invocations over last " + lookback + " days"},
      "resource-owner", guarded_action_line("      ", yaml_scalar(remove), {&name, &region}) + "\n");

  return Remediation(false, true, script, terraform, openops,
                     {"No clients are still calling this endpoint",
                      "EndpointConfig and Model resources still exist (preserved for redeploy)"},
                     15,
                     {"Recreate endpoint from preserved EndpointConfig via create-endpoint",
                      "Verify clients can reach the new endpoint URL before enabling traffic"},
                     true,
                     "Clients still invoking this endpoint will fail until a replacement is deployed. "
                     "EndpointConfig and Model are preserved, so redeploy is straightforward.");
}

BlastRadiusLevel IdleSageMakerEndpoint::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                            const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(IdleSageMakerEndpoint);

}  // namespace quillmere
