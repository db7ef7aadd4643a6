#include "quillmere/rules/orphaned/unused_custom_bedrock_model.hpp"

#include <cmath>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/foundation_model_index.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration UnusedCustomBedrockModel::kDeclaration{
    .rule_id = "AWS-BEDROCK-003",
    .resource_type = "bedrock:custom-model",
    .category = Category::ORPHANED,
    .required_permissions = permissions_for("AWS-BEDROCK-003"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("bedrock", "list_custom_models", "fixed", 1,
                                    "Enumerate custom models (fine-tunes) in the region"),
                  ApiCallDescriptor("bedrock", "list_imported_models", "fixed", 1,
                                    "Enumerate imported models in the region"),
                  ApiCallDescriptor("bedrock", "list_tags_for_resource", "per_resource", 1,
                                    "Tags per model old enough to judge, for exemptions and ownership"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", std::nullopt,
                                    "Invocations (Sum) per model over 30 days")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.unused_custom_bedrock_model"); }

constexpr int kLookbackDays = 30;
constexpr double kMinAgeDays = 30;
constexpr double kHighAgeDays = 60;
constexpr long long kLowInvocationCeiling = 10;
constexpr const char* kCustom = "custom";
constexpr const char* kImported = "imported";
constexpr const char* kImpactReason =
    "Custom models represent sunk training cost \xe2\x80\x94 the fine-tuning job that produced them cannot be "
    "replayed without the original training data. Deletion is irreversible. Verify the original training artefacts "
    "(JSONL files, evaluation data) are archived and no downstream application references this model before "
    "deleting.";

const std::vector<std::string>& owner_keys() {
  static const std::vector<std::string> keys = {"Owner", "owner", "Team", "team", "CostCentre", "cost-centre"};
  return keys;
}

std::string first_text(const nlohmann::json& entry, const char* key, const char* fallback_key) {
  const std::string value = optional_text(entry, key);
  return value.empty() ? optional_text(entry, fallback_key) : value;
}

std::optional<TimePoint> creation_time_of(const nlohmann::json& entry) {
  const auto it = entry.find("creationTime");
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>().empty() ? std::nullopt : parse_timestamp(it->get<std::string>());
  if (it->is_number() && it->get<double>() == 0) return std::nullopt;
  return parse_timestamp(it->dump());
}

// Every model of one listing, all pages. Bedrock not offered in the region
// is no failure; any other refusal is recorded, and the models of the pages
// read before it are still judged.
std::vector<nlohmann::json> list_models(const RuleRun& run, aws::Client& bedrock, const std::string& operation) {
  std::vector<nlohmann::json> models;
  const auto on_error = [&](const std::exception& e) {
    if (is_bedrock_unavailable_error(e)) {
      logger()->debug("AWS-BEDROCK-003: Skipping {}: Bedrock unavailable", run.region());
      return;
    }
    if (operation == "ListCustomModels") {
      logger()->warn("AWS-BEDROCK-003: list_custom_models failed in {} ({})", run.region(), error_code_of(e));
    } else {
      logger()->debug("AWS-BEDROCK-003: list_imported_models unavailable in {} ({})", run.region(), error_code_of(e));
    }
    run.record_failed_read("*", operation, e,
                           models.empty() ? "skipped: models not listed" : "models of the pages read are judged");
  };
  try {
    bedrock.paginate_each(operation, nlohmann::json::object(), [&](const nlohmann::json& page) {
      for (const auto& model : list_member(page, "modelSummaries")) models.push_back(model);
      return true;
    });
  } catch (const aws::ServiceError& e) {
    on_error(e);
  } catch (const aws::TransportError& e) {
    on_error(e);
  }
  return models;
}

TagMap model_tags(aws::Client& bedrock, const std::string& arn) {
  const auto reply = bedrock.call("ListTagsForResource", {{"resourceARN", arn}});
  return tags_from_aws(list_member(reply, "tags"));
}

std::optional<Finding> evaluate(const UnusedCustomBedrockModel& rule, const RuleRun& run, aws::Client& bedrock,
                                const nlohmann::json& entry, const char* model_kind, const char* listing) {
  const std::string arn = first_text(entry, "modelArn", "modelId");
  const std::string name = first_text(entry, "modelName", "importedModelName");
  const std::string model_id = bedrock_model_id(arn);

  const std::optional<TimePoint> created = creation_time_of(entry);
  if (!created) {
    logger()->debug("AWS-BEDROCK-003: unknown creationTime for {} \xe2\x80\x94 skipping", model_id);
    run.record_failed_read(model_id, listing, "MissingCreationTime", "no readable creationTime",
                           "skipped: age unknown");
    return std::nullopt;
  }
  const double age_days = days_since(*created, run.scan_time());
  if (age_days < kMinAgeDays) return std::nullopt;

  if (arn.empty()) {  // nothing to read its tags by
    run.record_failed_read(model_id, listing, "MalformedResponse", "the entry has no modelArn or modelId",
                           "skipped: tags unknown, exemption cannot be checked");
    return std::nullopt;
  }
  const auto tags = run.tags(model_id, "ListTagsForResource", [&] { return model_tags(bedrock, arn); });
  if (!tags || run.exempt(*tags)) return std::nullopt;

  // An unknown invocation count is no evidence of disuse.
  const auto points = run.metric(model_id, "AWS/Bedrock", "Invocations", {{"ModelId", model_id}}, {"Sum"},
                                 SECONDS_PER_DAY, kLookbackDays);
  if (!points) return std::nullopt;
  const auto invocations = static_cast<long long>(std::trunc(RuleRun::sum_of(*points, "Sum")));

  Confidence confidence;
  if (invocations == 0) {
    confidence = age_days > kHighAgeDays ? Confidence::HIGH : Confidence::MEDIUM;
  } else if (invocations <= kLowInvocationCeiling) {
    confidence = Confidence::LOW;
  } else {
    return std::nullopt;
  }

  OrderedJson evidence = OrderedJson::object();
  evidence["model_arn"] = arn;
  evidence["model_id"] = model_id;
  evidence["model_name"] = name;
  evidence["model_kind"] = model_kind;
  evidence["base_model_arn"] = optional_text(entry, "baseModelArn");
  evidence["creation_time"] = isoformat(*created);
  evidence["age_days"] = py_round(age_days, 1);
  evidence["invocations_last_30d"] = invocations;
  evidence["lookback_days"] = kLookbackDays;
  evidence["impact_scope_reason"] = kImpactReason;
  evidence["cost_estimate_quality"] = "rough";

  Finding finding = run.finding(Finding{.resource_id = model_id,
                                        .confidence = confidence,
                                        .evidence = std::move(evidence),
                                        .tags = *tags,
                                        .impact_scope = BlastRadiusLevel::HIGH,
                                        .ownership_signal = determine_ownership(*tags, owner_keys()),
                                        .pricing_basis = "bedrock-custom-model-storage"});
  finding.remediation = BaseRule::stamp_proposal_headers(rule.generate_remediation(finding));
  return finding;
}

}  // namespace

std::string bedrock_model_id(const std::string& arn) {
  if (arn.empty()) return "unknown";
  return strip_arn(arn);
}

std::vector<Finding> UnusedCustomBedrockModel::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  std::shared_ptr<aws::Client> bedrock;
  try {
    bedrock = run.client("bedrock");
  } catch (const std::exception& e) {
    logger()->warn("AWS-BEDROCK-003: Bedrock client not available in {} ({})", region, error_code_of(e));
    run.record_failed_read("*", "CreateClient", e, "skipped: Bedrock not reachable");
    return {};
  }
  const auto custom = list_models(run, *bedrock, "ListCustomModels");
  const auto imported = list_models(run, *bedrock, "ListImportedModels");

  std::vector<Finding> findings;
  for (const auto& entry : custom) {
    if (auto f = evaluate(*this, run, *bedrock, entry, kCustom, "ListCustomModels")) findings.push_back(std::move(*f));
  }
  for (const auto& entry : imported) {
    if (auto f = evaluate(*this, run, *bedrock, entry, kImported, "ListImportedModels")) {
      findings.push_back(std::move(*f));
    }
  }
  return findings;
}

Remediation UnusedCustomBedrockModel::generate_remediation(const Finding& finding) const {
  const OrderedJson& evidence = finding.evidence;
  const ShellValue model(finding.resource_id);
  const ShellValue region(finding.region);
  // A name listed as null shows as empty; one the finding lacks as "unknown".
  const auto listed_name = evidence.find("model_name");
  const ShellValue name(listed_name == evidence.end() ? std::string("unknown")
                        : listed_name->is_null()      ? std::string()
                                                      : evidence_number_text(evidence, "model_name", ""));
  const std::string raw_kind = evidence_number_text(evidence, "model_kind", kCustom);
  const std::string kind = ShellValue(raw_kind).safe;
  const std::string command = raw_kind == kCustom ? "delete-custom-model" : "delete-imported-model";
  const std::string age = ShellValue(evidence_number_text(evidence, "age_days", "0")).safe;
  const std::string invocations = ShellValue(evidence_number_text(evidence, "invocations_last_30d", "0")).safe;

  const std::string script =
      "#!/bin/bash\n" +
      quillmere_comment_line(rule_id(), "Delete " + kind + " Bedrock model") +
      "# Model: " + name.safe + " (" + model.safe + ")\n"
      "# Age: " + age + " days | Invocations (30d): " + invocations + "\n"
      "#\n"
      "# WARNING: Deletion is effectively irreversible. The fine-tuning job\n"
      "# that produced this model cannot be replayed without the original\n"
      "# training data. Re-creating the model requires re-training and\n"
      "# re-validating from scratch. Confirm evaluation artefacts,\n"
      "# training JSONL, and downstream application references before\n"
      "# proceeding.\n"
      "set -euo pipefail\n"
      "\n"
      "MODEL_ID=" + model.quoted + "\n"
      "REGION=" + region.quoted + "\n"
      "\n"
      // Used more since the scan means in use: the count must not have grown.
      "SEEN_INVOCATIONS=" + shell_single_quote(invocations) + "\n"
      "INVOCATIONS=$(aws cloudwatch get-metric-statistics --namespace AWS/Bedrock --metric-name Invocations \\\n"
      "    --dimensions \"Name=ModelId,Value=$MODEL_ID\" --statistics Sum --period 86400 \\\n"
      "    --start-time \"$(date -u -d '30 days ago' +%Y-%m-%dT%H:%M:%SZ)\" "
      "--end-time \"$(date -u +%Y-%m-%dT%H:%M:%SZ)\" \\\n"
      "    --region \"$REGION\" --query 'sum(Datapoints[].Sum)' --output text)\n"
      "if ! awk -v now=\"$INVOCATIONS\" -v seen=\"$SEEN_INVOCATIONS\" 'BEGIN { exit !(now + 0 <= seen + 0) }'; then\n"
      "  echo \"Model $MODEL_ID was invoked $INVOCATIONS times in the last 30 days. Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "\n"
      "read -p \"Delete " + kind + " model $MODEL_ID (IRREVERSIBLE)? Type DELETE: \" CONFIRM\n"
      "if [ \"$CONFIRM\" != \"DELETE\" ]; then echo \"Aborted.\"; exit 0; fi\n"
      "\n" +
      guarded_command("aws bedrock " + command + " \\\n    --model-identifier \"$MODEL_ID\" --region \"$REGION\"",
                      {&model, &region}) +
      "\n" + guarded_line("echo \"Deleted " + kind + " model $MODEL_ID.\"", {&model, &region}) + "\n";

  const std::string openops = "# Unused Bedrock " + kind + " model\n"
                              "# Model: " + name.safe + " (" + model.safe + ")\n"
                              "# Age: " + age + " days, Invocations (30d): " + invocations + "\n"
                              "# Action: Archive training artefacts, then delete.\n";

  return Remediation(
      false, true, script, std::nullopt, openops,
      {"Training data archived to durable storage (JSONL, evaluation sets)",
       "Sunk training cost acknowledged and signed off", "Evaluation artefacts saved (quality benchmarks, eval runs)",
       "No downstream application references this model ID", "Team owner notified and sign-off recorded"},
      30,
      {"WARNING: Deletion is effectively irreversible. Re-creating requires re-running the fine-tuning job with the "
       "original training data and re-validating from scratch."},
      false,
      "High risk: deletion cannot be undone. Verify training artefacts are archived and no application depends on the "
      "model ID before proceeding.");
}

BlastRadiusLevel UnusedCustomBedrockModel::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                               const std::string&) const {
  return BlastRadiusLevel::HIGH;
}

QUILLMERE_REGISTER_RULE(UnusedCustomBedrockModel);

}  // namespace quillmere
