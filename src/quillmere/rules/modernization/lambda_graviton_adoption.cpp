#include "quillmere/rules/modernization/lambda_graviton_adoption.hpp"

#include <algorithm>
#include <stdexcept>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"

namespace quillmere {

const RuleDeclaration LambdaGravitonAdoption::kDeclaration{
    .rule_id = "AWS-LAMBDA-003",
    .resource_type = "lambda:function",
    .category = Category::MODERNIZATION,
    .required_permissions = permissions_at("AWS-LAMBDA-003"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("lambda", "list_functions", "fixed", 1, "Paginated list of Lambda functions"),
                  ApiCallDescriptor("lambda", "list_tags", "per_resource_conditional", 1,
                                    "Tag fetch per x86_64 function with an arm64-capable runtime")},
};

const std::vector<std::string>& GRAVITON_COMPATIBLE_PREFIXES() {
  static const std::vector<std::string> prefixes = {"python3.", "nodejs18.", "nodejs20.", "nodejs22.",
                                                    "java11",   "java17",    "java21",    "dotnet6",
                                                    "dotnet8",  "ruby3.",    "provided.al2", "provided.al2023"};
  return prefixes;
}

bool is_graviton_compatible(const std::string& runtime) {
  return std::any_of(GRAVITON_COMPATIBLE_PREFIXES().begin(), GRAVITON_COMPATIBLE_PREFIXES().end(),
                     [&](const std::string& prefix) { return runtime.rfind(prefix, 0) == 0; });
}

namespace {

constexpr const char* kImpactReason =
    "Architecture change from x86_64 to arm64. Native compiled dependencies must be rebuilt for ARM. Requires testing.";

// Runs only on x86_64: "Architectures" absent means x86_64; a list naming
// arm64, or not naming x86_64, does not.
bool runs_on_x86_only(const nlohmann::json& function) {
  const auto it = function.find("Architectures");
  if (it == function.end() || it->is_null()) return true;
  if (!it->is_array()) throw std::runtime_error("ListFunctions entry has an Architectures value that is not a list");
  const auto names = [&](const char* arch) { return std::find(it->begin(), it->end(), arch) != it->end(); };
  return !names("arm64") && names("x86_64");
}

TagMap function_tags(aws::Client& lambda, const std::string& arn) {
  return tags_from_aws(lambda.call("ListTags", {{"Resource", arn}}).value("Tags", nlohmann::json::object()));
}

}  // namespace

std::vector<Finding> LambdaGravitonAdoption::scan(aws::Session& session, const std::string& region,
                                                  const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto lambda = run.client("lambda");

  std::vector<Finding> findings;
  lambda->paginate_each("ListFunctions", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& function : list_member(page, "Functions")) {
      const std::string name = required_text(function, "FunctionName", "ListFunctions");
      const std::string arn = required_text(function, "FunctionArn", "ListFunctions");
      const std::string package_type = optional_text(function, "PackageType", "Zip");
      if (package_type == "Image") continue;
      if (!runs_on_x86_only(function)) continue;
      const std::string runtime = optional_text(function, "Runtime");
      if (!is_graviton_compatible(runtime)) continue;

      // Tags are read for candidates only: the tests above need none.
      const auto tags = run.tags(arn, "ListTags", [&] { return function_tags(*lambda, arn); });
      if (!tags) continue;
      // Exemption only: parking keeps a resource from removal, not from advice.
      if (run.exempt(*tags)) continue;

      const bool owned = has_owner_tag(*tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
      const std::vector<ConfidenceSignal> signals = {
          {"graviton_compatible_runtime", true, 0.6, 1.0},
          ownership_signal(owned, 0.4),
      };

      OrderedJson evidence = OrderedJson::object();
      evidence["function_name"] = name;
      evidence["function_arn"] = arn;
      evidence["runtime"] = runtime;
      evidence["current_architecture"] = "x86_64";
      evidence["recommended_architecture"] = "arm64";
      evidence["estimated_savings_pct"] = "up to 20%";
      evidence["package_type"] = package_type;
      evidence["compatibility_unknown"] = true;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "approximate";
      evidence["lookback_days"] = 0;

      findings.push_back(run.finding(Finding{.resource_id = arn,
                                             .confidence = run.confidence(signals),
                                             .evidence = std::move(evidence),
                                             .tags = *tags,
                                             .impact_scope = BlastRadiusLevel::HIGH,
                                             .estimated_monthly_waste_usd = 0.0,
                                             .ownership_signal =
                                                 owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED}));
    }
    return true;
  });
  return findings;
}

Remediation LambdaGravitonAdoption::generate_remediation(const Finding& finding) const {
  const ShellValue name(optional_text(finding.evidence, "function_name", "unknown"));
  const ShellValue region(finding.region);
  // The architecture belongs to the code: it changes back with the x86_64
  // package, through update-function-code.
  std::vector<std::string> rollback_steps;
  if (name.altered || region.altered) rollback_steps.push_back(MANUAL_REVIEW_NOTE);
  rollback_steps.push_back(
      "Update the function code to set Architectures back to x86_64, with the x86_64 build of its package: "
      "aws lambda update-function-code --function-name " + name.quoted +
      " --architectures x86_64 --zip-file fileb://<x86_64-package.zip> --region " + region.quoted);
  return Remediation(false, true, std::nullopt, std::nullopt, std::nullopt,
                     {"Verify all Lambda layers are available for arm64",
                      "Test function with arm64 architecture in non-production",
                      "Rebuild any native compiled dependencies for ARM"},
                     30, rollback_steps, true,
                     "Architecture change. Native dependencies must support ARM. AWS reports ~20% cost improvement.");
}

BlastRadiusLevel LambdaGravitonAdoption::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                             const std::string&) const {
  return BlastRadiusLevel::HIGH;
}

QUILLMERE_REGISTER_RULE(LambdaGravitonAdoption);

}  // namespace quillmere
