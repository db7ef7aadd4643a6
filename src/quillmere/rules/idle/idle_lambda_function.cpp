/*
 * Flags functions with no invocations in the last 30 days and writes the scripts that would delete
 * them. The scan runs page by page: tags come first, because an exemption ends the work, then the
 * invocation total, and the provisioned concurrency is read just for functions still idle. A
 * failed tag or metric read drops the function, while a failed concurrency read keeps it without a
 * price. What the scan stores as evidence is also input to the remediation, which reads the
 * function name back from it.
 */
#include "quillmere/rules/idle/idle_lambda_function.hpp"

#include <cmath>
#include <stdexcept>

#include "quillmere/core/signal_grading.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

// The per-resource calls stand in the order the scan makes them. The concurrency call is
// conditional because exempt and invoked functions leave the loop before it.
const RuleDeclaration IdleLambdaFunction::kDeclaration{
    .rule_id = "AWS-LAMBDA-001",
    .resource_type = "lambda:function",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-LAMBDA-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("lambda", "list_functions", "fixed", 1, "Paginated list of all Lambda functions"),
                  ApiCallDescriptor("lambda", "get_function", "per_resource", 1, "Fetch tags per function"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                                    "Invocations metric per function over 30-day lookback"),
                  ApiCallDescriptor("lambda", "list_provisioned_concurrency_configs", "per_resource_conditional", 1,
                                    "Check provisioned concurrency only for functions with zero invocations")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_lambda_function"); }

// Sets the metric window, the age check and the reported lookback. The number 30 is also written
// out in the impact reason, the total_invocations_30d key and the runbook text, so a change here
// has to be carried to those by hand.
constexpr int kLookbackDays = 30;
// Multiplied by gigabytes and by kSecondsPerMonth: one configuration at 1024 MB comes to 4.646e-06
// × 2592000 = 12.0424 a month.
constexpr double kProvisionedConcurrencyCostPerGbSecond = 4.646e-06;
constexpr int kSecondsPerMonth = 2592000;  // 30 days
constexpr const char* kImpactReason =
    "Function has not been invoked in 30+ days; likely safe to delete but verify no scheduled triggers";

// Logs a failure and passes it on, so that the caller can tell unreadable tags from a function
// without tags. A reply that lacks "Tags" is read as an empty object.
TagMap function_tags(aws::Client& lambda, const std::string& name) {
  try {
    const auto reply = lambda.call("GetFunction", {{"FunctionName", name}});
    return tags_from_aws(reply.value("Tags", nlohmann::json::object()));
  } catch (const std::exception& e) {
    logger()->debug("Failed to fetch tags for Lambda {}: {}", name, e.what());
    throw;
  }
}

// Every page counts: each configuration is priced.
std::size_t provisioned_config_count(aws::Client& lambda, const std::string& name) {
  try {
    std::size_t count = 0;
    lambda.paginate_each("ListProvisionedConcurrencyConfigs", {{"FunctionName", name}},
                         [&](const nlohmann::json& page) {
                           const auto it = page.find("ProvisionedConcurrencyConfigs");
                           // A page without the list adds nothing and the count goes on. A value
                           // of another type throws instead, so a malformed reply ends as an
                           // unknown count and not as zero.
                           if (it == page.end() || it->is_null()) return true;
                           if (!it->is_array()) throw std::runtime_error("ProvisionedConcurrencyConfigs is not a list");
                           count += it->size();
                           return true;
                         });
    return count;
  } catch (const std::exception& e) {
    logger()->debug("Could not check provisioned concurrency for Lambda {}: {}", name, e.what());
    throw;
  }
}

}  // namespace

// Rewrites the offset "+0000" as "+00:00" before parsing, so "10:30:00.000+0000" becomes
// "10:30:00.000+00:00". Text with another offset reaches the parser unchanged.
std::optional<TimePoint> parse_lambda_last_modified(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string iso = text;
  // The search resumes six characters on, which is the length of the replacement, so it never
  // rescans what it has just written.
  for (std::size_t at = iso.find("+0000"); at != std::string::npos; at = iso.find("+0000", at + 6)) {
    iso.replace(at, 5, "+00:00");
  }
  return parse_timestamp(iso);
}

std::vector<Finding> IdleLambdaFunction::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto lambda = run.client("lambda");

  std::vector<Finding> findings;
  lambda->paginate_each("ListFunctions", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& function : list_member(page, "Functions")) {
      // Name and ARN are required, and at() throws without them: the name addresses the API calls,
      // the ARN identifies the finding. The fields below are optional, and their defaults apply
      // when the key is absent.
      const std::string name = function.at("FunctionName").get<std::string>();
      const std::string arn = function.at("FunctionArn").get<std::string>();
      const OrderedJson runtime = function.contains("Runtime") ? function["Runtime"] : nlohmann::json("unknown");
      const OrderedJson memory_mb = function.contains("MemorySize") ? function["MemorySize"] : nlohmann::json(128);
      const OrderedJson code_size = function.contains("CodeSize") ? function["CodeSize"] : nlohmann::json(0);
      const std::string last_modified = optional_text(function, "LastModified");

      const auto tags = run.tags(arn, "GetFunction", [&] { return function_tags(*lambda, name); });
      // Without tags an exemption can't be ruled out, so a failed tag read skips the function just
      // as an exemption does.
      if (!tags || run.exempt_or_parked(*tags)) continue;

      // The period equals the whole window, 30 days in seconds, so the sums are asked for over the
      // full span and not day by day.
      const auto points = run.metric(arn, "AWS/Lambda", "Invocations", {{"FunctionName", name}}, {"Sum"},
                                     kLookbackDays * SECONDS_PER_DAY, kLookbackDays);
      if (!points) {
        logger()->debug("CloudWatch metrics unavailable for Lambda {}", name);
        continue;
      }
      // Truncation means that a total below 1 still counts as idle: 0.4 becomes 0 and stays, 1.0
      // leaves the loop.
      if (std::trunc(RuleRun::sum_of(*points, "Sum")) > 0) continue;

      // Unknown provisioned concurrency leaves the function unpriced, not at $0.
      const std::optional<std::size_t> configs =
          run.attempt(arn, "ListProvisionedConcurrencyConfigs", "unpriced",
                      [&] { return provisioned_config_count(*lambda, name); });

      const bool untagged = !has_owner_tag(*tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
      // The first signal is at full strength for each function that gets here, so the owner tag
      // alone makes the difference. Weight times score adds up to 1.0 without an owner tag and to
      // 0.7 + 0.3 × 0.3 = 0.79 with one.
      const std::vector<ConfidenceSignal> signals = {
          {"no_invocations", true, 0.7, 1.0},
          {"ownership", untagged, 0.3, untagged ? 1.0 : 0.3},
      };
      Confidence confidence = run.confidence(signals);
      const SignalQualityResult age =
          assess_resource_age(parse_lambda_last_modified(last_modified), run.scan_time(), kLookbackDays);
      // A recently modified function has too little history for full certainty. Only HIGH is
      // lowered; a lower grade stays as it is.
      if (confidence == Confidence::HIGH && !age.is_sufficient) confidence = Confidence::MEDIUM;

      std::optional<double> monthly_waste;
      std::optional<double> adjusted_waste;
      // Three outcomes stay distinct: no value when the count is unknown, 0.0 when there are no
      // configurations, and a price otherwise. The discounted figure is set for a positive price
      // only.
      if (configs) {
        monthly_waste = 0.0;
        if (*configs > 0) {
          // Two configurations at 512 MB give 2 × 0.5 × 4.646e-06 × 2592000 = 12.042432, rounded
          // to 12.0424.
          const double total_pc_cost = static_cast<double>(*configs) * (memory_mb.get<double>() / 1024) *
                                       kProvisionedConcurrencyCostPerGbSecond * kSecondsPerMonth;
          monthly_waste = py_round(total_pc_cost, 4);
        }
        if (*monthly_waste > 0) adjusted_waste = run.discounted(monthly_waste);
      }

      OrderedJson evidence = OrderedJson::object();
      evidence["function_name"] = name;
      evidence["function_arn"] = arn;
      evidence["runtime"] = runtime;
      evidence["memory_mb"] = memory_mb;
      evidence["code_size_bytes"] = code_size;
      evidence["last_modified"] = last_modified;
      // The literal 0 holds because functions with a truncated total above 0 have already been
      // skipped.
      evidence["total_invocations_30d"] = 0;
      evidence["age_days_since_last_modified"] = py_round(age.observed, 1);
      evidence["age_coverage_ratio"] = py_round(age.coverage_ratio, 3);
      evidence["age_coverage_sufficient"] = age.is_sufficient;
      evidence["lookback_days"] = kLookbackDays;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = configs ? "approximate" : "unknown";
      if (!age.reason.empty()) evidence["confidence_downgrade_reason"] = age.reason;
      // The key is missing both for zero configurations and for an unknown count;
      // cost_estimate_quality tells the two apart.
      if (configs && *configs > 0) evidence["has_provisioned_concurrency"] = true;
      // Has to run before the finding is built, since the evidence is moved into it there.
      run.flag_expired_exemption(evidence, *tags);

      findings.push_back(run.finding(
          Finding{.resource_id = arn,
                  .confidence = confidence,
                  .evidence = std::move(evidence),
                  .tags = *tags,
                  .impact_scope = BlastRadiusLevel::LOW,
                  .estimated_monthly_waste_usd = monthly_waste,
                  .adjusted_monthly_waste_usd = adjusted_waste,
                  .ownership_signal = untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED}));
    }
    return true;
  });
  return findings;
}

Remediation IdleLambdaFunction::generate_remediation(const Finding& finding) const {
  // The evidence name wins over the resource id, which is the ARN. A null entry clears the name
  // instead of falling back, and an entry that is not text throws.
  std::optional<std::string> raw_name = finding.resource_id;
  if (const auto entry = finding.evidence.find("function_name"); entry != finding.evidence.end()) {
    if (entry->is_null()) {
      raw_name = std::nullopt;
    } else if (entry->is_string()) {
      raw_name = entry->get<std::string>();
    } else {
      throw std::invalid_argument("function_name evidence is not text: " + entry->dump());
    }
  }
  const ShellValue name(raw_name);
  const ShellValue region(finding.region);
  const std::string resource = "aws_lambda_function." + terraform_name("idle_" + name.safe);
  const std::string remove = "aws lambda delete-function --function-name " + name.quoted + " --region " + region.quoted;

  // When sanitising altered the name or region, the delete and the line that
  // would report it done stay commented, behind the review note.
  const std::string script = BashProposal::about(rule_id(), name.safe)
                                 .confirm("Delete Lambda function " + name.safe)
                                 .text("\n")
                                 .act(remove, {&name, &region})
                                 .after_act("echo \"Deleted Lambda function " + name.safe + "\"", {&name, &region})
                                 .str();

  const std::string removed_block = terraform_removed_block(resource, BlockLayout::COMPACT);
  // The import command is a comment in either case, as it must be run by hand before the block can
  // act on the function. An altered name also comments out the block itself.
  const std::string terraform =
      quillmere_comment_line(rule_id(), name.safe) +
      "# Import the function into state before destroying:\n" +
      (name.altered ? std::string(MANUAL_REVIEW_NOTE) + "\n" : "") +
      "# terraform import " + resource + " " + name.quoted + "\n" +
      (name.altered ? commented_out(removed_block) : removed_block);

  // The same delete command is reused here as a YAML scalar, and it is guarded by the name and
  // region just as in the shell script.
  const std::string openops = slack_approval_runbook(
      "remediate-" + name.safe,
      {"Idle Lambda function " + name.safe + " in " + region.safe, "Zero invocations in last 30 days"},
      "resource-owner", guarded_action_line("      ", yaml_scalar(remove), {&name, &region}) + "\n");

  return Remediation(false, true, script, terraform, openops,
                     {"Verify function is not triggered by CloudWatch Events/EventBridge rules",
                      "Check for API Gateway integrations", "Export function code if not in source control"},
                     20, {"Warning: function deletion is permanent",
                          "Recreate from source code if available in version control"},
                     false, "Function deletion is permanent. Verify no scheduled triggers or API integrations.");
}

// Ignores its arguments and gives the same level that the scan writes into each finding, so the
// two have to change together.
BlastRadiusLevel IdleLambdaFunction::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                         const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(IdleLambdaFunction);

}  // namespace quillmere
