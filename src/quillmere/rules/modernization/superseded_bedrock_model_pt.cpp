#include "quillmere/rules/modernization/superseded_bedrock_model_pt.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/providers/aws/foundation_model_index.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"

namespace quillmere {

const RuleDeclaration SupersededBedrockModelPT::kDeclaration{
    .rule_id = "AWS-BEDROCK-002",
    .resource_type = "bedrock:provisioned-throughput",
    .category = Category::MODERNIZATION,
    .required_permissions = permissions_at("AWS-BEDROCK-002"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                                    "Enumerate PT reservations in the region"),
                  ApiCallDescriptor("bedrock", "list_foundation_models", "fixed", 1,
                                    "Enumerate models GA in the region"),
                  ApiCallDescriptor("bedrock", "list_tags_for_resource", "per_resource_conditional", 1,
                                    "Tag fetch per PT on a superseded model")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.modernization.superseded_bedrock_model_pt"); }

constexpr const char* kImpactReason =
    "Switching to a newer model version is a behavioural change: output characteristics, prompt compatibility, "
    "and evaluation metrics must be re-validated before cutover. A parallel PT reservation is typically maintained "
    "during the validation window. No customer data is destroyed by this advisory.";

const std::vector<std::string>& pt_owner_keys() {
  static const std::vector<std::string> keys = {"Owner", "owner", "Team", "team", "CostCentre", "cost-centre"};
  return keys;
}

// The module's one loader, created on first use.
const SnapshotLoader& shared_snapshot() {
  static const SnapshotLoader loader;
  return loader;
}

bool is_aws_error(const std::exception& e) {
  return dynamic_cast<const aws::ServiceError*>(&e) || dynamic_cast<const aws::TransportError*>(&e);
}

// A model-unit count: a whole number, 0 when absent.
long long unit_count(const nlohmann::json& pt, const char* key) {
  const auto it = pt.find(key);
  if (it == pt.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float() && std::isfinite(it->get<double>())) return static_cast<long long>(it->get<double>());
  throw std::runtime_error(std::string("ListProvisionedModelThroughputs ") + key + " is not a count: " + it->dump());
}

TagMap pt_tags(aws::Client& bedrock, const std::string& arn) {
  const auto reply = bedrock.call("ListTagsForResource", {{"resourceARN", arn}});
  return tags_from_aws(list_member(reply, "tags"), MissingTagField::REJECT);
}

std::optional<double> pt_price(const SnapshotLoader& snapshot, const std::string& model_id,
                               const std::string& commitment, const std::string& region) {
  try {
    return snapshot.get_bedrock_pt_price(model_id, commitment, region);
  } catch (const std::exception& e) {
    logger()->debug("Failed to load pricing snapshot for Bedrock PT {} lookup: {}", model_id, e.what());
    return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> catalogue_newer_versions(const std::string& model_id, const std::string& family) {
  for (const auto& [vendor, families] : all_families()) {
    for (const auto& [key, ids] : *families) {
      if (key != family) continue;
      const auto at = std::find(ids.begin(), ids.end(), model_id);
      if (at != ids.end()) return std::vector<std::string>(ids.begin(), at);
    }
  }
  return {};
}

const SnapshotLoader& SupersededBedrockModelPT::snapshot() const {
  return snapshot_ ? *snapshot_ : shared_snapshot();
}

std::vector<Finding> SupersededBedrockModelPT::scan(aws::Session& session, const std::string& region,
                                                    const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  std::shared_ptr<aws::Client> bedrock;
  try {
    bedrock = run.client("bedrock");
  } catch (const std::exception& e) {
    logger()->warn("AWS-BEDROCK-002: Bedrock client not available in {} ({})", region, error_code_of(e));
    return {};
  }

  // Every page, or none: a listing that fails part-way counts as failed.
  std::vector<nlohmann::json> throughputs;
  try {
    bedrock->paginate_each("ListProvisionedModelThroughputs", {{"maxResults", 100}}, [&](const nlohmann::json& page) {
      for (const auto& pt : list_member(page, "provisionedModelSummaries")) throughputs.push_back(pt);
      return true;
    });
  } catch (const std::exception& e) {
    if (!is_aws_error(e)) throw;
    if (is_bedrock_unavailable_error(e)) {
      logger()->debug("AWS-BEDROCK-002: Skipping {}: Bedrock unavailable", region);
      return {};
    }
    logger()->warn(
        "AWS-BEDROCK-002: list_provisioned_model_throughputs failed in {}. Required IAM: "
        "bedrock:ListProvisionedModelThroughputs. ({})",
        region, error_code_of(e));
    run.record_failed_read("provisioned-model-throughputs", "ListProvisionedModelThroughputs", e,
                           "skipped: throughputs not evaluated");
    return {};
  }
  if (throughputs.empty()) return {};

  std::set<std::string> available;
  try {
    const auto reply = bedrock->call("ListFoundationModels");
    for (const auto& model : list_member(reply, "modelSummaries")) {
      const std::string id = optional_text(model, "modelId");
      if (!id.empty()) available.insert(id);
    }
  } catch (const std::exception& e) {
    if (!is_aws_error(e)) throw;
    logger()->debug("AWS-BEDROCK-002: list_foundation_models unavailable; falling back to catalog-only check");
    run.record_failed_read("foundation-models", "ListFoundationModels", e,
                           "catalogue-only check: newer versions not confirmed as offered in the region");
  }

  std::vector<Finding> findings;
  for (const auto& pt : throughputs) {
    if (auto finding = evaluate(run, pt, *bedrock, available)) findings.push_back(std::move(*finding));
  }
  return findings;
}

std::optional<Finding> SupersededBedrockModelPT::evaluate(const RuleRun& run, const nlohmann::json& pt,
                                                          aws::Client& bedrock,
                                                          const std::set<std::string>& available_models) const {
  const std::string pt_arn = optional_text(pt, "provisionedModelArn");
  const std::string pt_id = pt_arn.empty() ? "" : strip_arn(pt_arn);
  std::string model_arn = optional_text(pt, "modelArn");
  if (model_arn.empty()) model_arn = optional_text(pt, "foundationModelArn");
  std::string model_id = model_arn.empty() ? "" : strip_arn(model_arn);
  if (model_id.empty()) model_id = optional_text(pt, "modelId");
  const std::string status = optional_text(pt, "status", "unknown");
  const std::string commitment = optional_text(pt, "commitmentDuration", "NoCommitment");
  long long model_units = unit_count(pt, "modelUnits");
  if (model_units == 0) model_units = unit_count(pt, "desiredModelUnits");

  if (status != "InService") return std::nullopt;
  const auto family = classify_family(model_id);
  if (!family) return std::nullopt;
  const std::vector<std::string> candidates = available_models.empty()
                                                  ? catalogue_newer_versions(model_id, *family)
                                                  : newer_versions(model_id, available_models);
  if (candidates.empty()) return std::nullopt;
  const std::string& recommended = candidates.front();

  const std::string resource_id = pt_id.empty() ? pt_arn : pt_id;
  const auto tags = run.tags(resource_id, "ListTagsForResource", [&] { return pt_tags(bedrock, pt_arn); });
  if (!tags || run.exempt(*tags)) return std::nullopt;

  const std::optional<double> current_price = pt_price(snapshot(), model_id, commitment, run.region());
  const std::optional<double> recommended_price = pt_price(snapshot(), recommended, commitment, run.region());
  const bool cheaper = current_price && recommended_price && *recommended_price < *current_price;
  const bool owned = has_owner_tag(*tags, pt_owner_keys(), OwnerTagTest::KEY_PRESENT);

  OrderedJson newer = OrderedJson::array();
  for (const auto& id : candidates) newer.push_back(id);
  OrderedJson evidence = OrderedJson::object();
  evidence["provisioned_model_arn"] = pt_arn;
  evidence["provisioned_model_id"] = pt_id;
  evidence["model_id"] = model_id;
  evidence["family"] = *family;
  evidence["commitment_duration"] = commitment;
  evidence["model_units"] = model_units;
  evidence["newer_versions_available"] = std::move(newer);
  evidence["recommended_version"] = recommended;
  evidence["current_hourly_price_usd"] = json_number(current_price);
  evidence["recommended_hourly_price_usd"] = json_number(recommended_price);
  evidence["cheaper_available"] = cheaper;
  evidence["foundation_models_probe_succeeded"] = !available_models.empty();
  evidence["lookback_days"] = 0;
  evidence["impact_scope_reason"] = kImpactReason;
  evidence["cost_estimate_quality"] = "rough";

  Finding finding = run.finding(Finding{.resource_id = resource_id,
                                        .confidence = cheaper ? Confidence::MEDIUM : Confidence::LOW,
                                        .evidence = std::move(evidence),
                                        .tags = *tags,
                                        .impact_scope = BlastRadiusLevel::HIGH,
                                        .ownership_signal = owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED,
                                        .pricing_basis = "bedrock-pt-snapshot"});
  finding.remediation = stamp_proposal_headers(generate_remediation(finding));
  return finding;
}

Remediation SupersededBedrockModelPT::generate_remediation(const Finding& finding) const {
  const OrderedJson& ev = finding.evidence;
  const std::string pt_id = sanitize_shell_arg(evidence_text(ev, "provisioned_model_id", finding.resource_id));
  const std::string model = sanitize_shell_arg(evidence_text(ev, "model_id", "unknown"));
  const std::string recommended = sanitize_shell_arg(evidence_text(ev, "recommended_version", "unknown"));
  const std::string family = sanitize_shell_arg(evidence_text(ev, "family", "unknown"));
  const std::string advice =
      "# Bedrock Model Version Advisory\n"
      "# PT: " + pt_id + "\n"
      "# Current model: " + model + " (family: " + family + ")\n"
      "# Recommended:   " + recommended + "\n"
      "# Actions to evaluate:\n"
      "#   1. Run regression tests against the newer model version\n"
      "#   2. Compare prompt compatibility and output quality\n"
      "#   3. Confirm MU pricing for the newer version in your region\n"
      "#   4. Plan a parallel PT reservation during cutover\n"
      "#   5. Only after validation, let the current PT lapse at term end\n";
  return Remediation(false, true, std::nullopt, std::nullopt, advice,
                     {"Run evaluation benchmarks against the newer model version",
                      "Compare MU pricing at the same commitment duration",
                      "Plan parallel PT reservation during cutover validation",
                      "Budget approval for potential overlapping commitments"},
                     60, {}, true,
                     "No execution risk — advisory only. Model swap itself is a behavioural change requiring "
                     "regression testing.");
}

BlastRadiusLevel SupersededBedrockModelPT::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                               const std::string&) const {
  return BlastRadiusLevel::HIGH;
}

QUILLMERE_REGISTER_RULE(SupersededBedrockModelPT);

}  // namespace quillmere
