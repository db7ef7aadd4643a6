#include "quillmere/rules/commitment_mismatch/underutilised_bedrock_pt.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quillmere/core/errors.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/core/signal_grading.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/providers/aws/foundation_model_index.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/commitment_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration UnderUtilisedBedrockPT::kDeclaration{
    .rule_id = "AWS-BEDROCK-001",
    .resource_type = "bedrock:provisioned-throughput",
    .category = Category::COMMITMENT_MISMATCH,
    .required_permissions = permissions_at("AWS-BEDROCK-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("bedrock", "list_provisioned_model_throughputs", "fixed", 1,
                                    "Enumerate PT reservations in the region"),
                  ApiCallDescriptor("bedrock", "list_tags_for_resource", "per_resource", std::nullopt,
                                    "Fetch tags for each PT for ownership signal"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", std::nullopt,
                                    "ProvisionedModelThroughputUtilization per PT (14-day window)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.commitment_mismatch.underutilised_bedrock_pt"); }

constexpr double kHighConfidenceMax = 20.0;
constexpr double kMediumConfidenceMax = 50.0;
constexpr double kLowConfidenceMax = 80.0;
constexpr int kLookbackDays = 14;
constexpr double kStaleSnapshotDays = 30;
constexpr int kPeriodSeconds = 3600;
constexpr int kSamplesPerDay = 24;
constexpr const char* kImpactReason =
    "Deleting an active Provisioned Throughput reservation before its commitment term ends may incur AWS "
    "early-termination charges. Traffic currently routed to this PT will need on-demand failover or will receive "
    "HTTP 429 errors. No customer data is destroyed.";

// One loader for the life of the process (function-local: made once, whichever thread asks first).
const SnapshotLoader& process_snapshot() {
  static const SnapshotLoader loader;
  return loader;
}

const std::vector<std::string>& pt_owner_keys() {
  static const std::vector<std::string> keys = {"Owner", "owner", "Team", "team", "cost-centre", "CostCentre"};
  return keys;
}

std::vector<nlohmann::json> list_provisioned_throughputs(aws::Client& bedrock) {
  std::vector<nlohmann::json> out;
  bedrock.paginate_each("ListProvisionedModelThroughputs", {{"maxResults", 100}}, [&](const nlohmann::json& page) {
    for (const auto& pt : list_member(page, "provisionedModelSummaries")) out.push_back(pt);
    return true;
  });
  return out;
}

TagMap pt_tags(aws::Client& bedrock, const std::string& arn) {
  return tags_from_aws(bedrock.call("ListTagsForResource", {{"resourceARN", arn}}).value("tags",
                                                                                          nlohmann::json::array()));
}

std::string model_id_of(const nlohmann::json& pt) {
  std::string model = optional_text(pt, "modelArn");
  if (model.empty()) model = optional_text(pt, "foundationModelArn");
  if (const auto slash = model.rfind('/'); slash != std::string::npos) model = model.substr(slash + 1);
  if (model.empty()) model = optional_text(pt, "modelId", "unknown");
  return model;
}

long long model_units_of(const nlohmann::json& pt) {
  auto units = [&](const char* key) -> long long {
    const auto it = pt.find(key);
    if (it == pt.end() || it->is_null()) return 0;
    if (!it->is_number()) throw std::invalid_argument(std::string("provisioned throughput ") + key + " is not a number");
    return it->get<long long>();
  };
  const long long current = units("modelUnits");
  return current != 0 ? current : units("desiredModelUnits");
}

std::string stale_snapshot_note(const std::optional<double>& age) {
  const std::string why =
      age ? "Bedrock prices in the price snapshot are " + whole_or_real(*age).dump() + " days old (more than " +
                whole_or_real(kStaleSnapshotDays).dump() + " counts as stale)"
          : "The price snapshot gives no date for its Bedrock prices";
  return why + ": the waste is left unpriced and a HIGH confidence is lowered to MEDIUM.";
}

}  // namespace

std::string extract_pt_id_from_arn(const std::string& arn) {
  if (arn.empty()) return "unknown";
  const auto slash = arn.rfind('/');
  return slash == std::string::npos ? arn : arn.substr(slash + 1);
}

std::optional<double> compute_p95(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  const auto index = std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.95), n - 1);
  return values[index];
}

UnderUtilisedBedrockPT::UnderUtilisedBedrockPT() : UnderUtilisedBedrockPT(process_snapshot()) {}

UnderUtilisedBedrockPT::UnderUtilisedBedrockPT(const SnapshotLoader& snapshot)
    : BaseRule(kDeclaration), snapshot_(snapshot) {}

std::vector<Finding> UnderUtilisedBedrockPT::scan(aws::Session& session, const std::string& region,
                                                  const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);

  std::shared_ptr<aws::Client> bedrock;
  try {
    bedrock = run.client("bedrock");
  } catch (const std::exception& e) {
    logger()->warn("AWS-BEDROCK-001: Bedrock client not available in {} ({}). Bedrock may not be GA in this region.",
                   region, error_code_of(e));
    return {};
  }

  std::vector<nlohmann::json> throughputs;
  try {
    throughputs = list_provisioned_throughputs(*bedrock);
  } catch (const aws::Error& e) {
    if (is_bedrock_unavailable_error(e)) {
      logger()->debug("AWS-BEDROCK-001: Skipping {}: Bedrock unavailable", region);
    } else {
      logger()->warn(
          "AWS-BEDROCK-001: list_provisioned_model_throughputs failed in {}. Required IAM: "
          "bedrock:ListProvisionedModelThroughputs. ({})",
          region, error_code_of(e));
      record_check_failed(run, "all provisioned throughputs", "ListProvisionedModelThroughputs", e);
    }
    return {};
  }

  std::vector<Finding> findings;
  for (const auto& pt : throughputs) {
    const std::string pt_arn = optional_text(pt, "provisionedModelArn");
    const std::string pt_id = extract_pt_id_from_arn(pt_arn);
    const std::string model_id = model_id_of(pt);
    const long long model_units = model_units_of(pt);
    const std::string commitment = optional_text(pt, "commitmentDuration", "NoCommitment");
    const std::string status = optional_text(pt, "status", "unknown");
    if (status != "InService") continue;

    const auto tags = run.tags(pt_arn, "ListTagsForResource", [&] { return pt_tags(*bedrock, pt_arn); });
    if (!tags || run.exempt(*tags)) continue;

    const auto points = run.metric(pt_arn, "AWS/Bedrock", "ProvisionedModelThroughputUtilization",
                                   {{"ProvisionedModelId", pt_id}}, {"Average"}, kPeriodSeconds, kLookbackDays);
    if (!points) continue;
    if (points->empty()) {
      logger()->debug("AWS-BEDROCK-001: No CloudWatch data for PT {} \xe2\x80\x94 skipping", pt_id);
      continue;
    }
    std::vector<double> averages;
    for (const auto& dp : *points) {
      const auto it = dp.find("Average");
      if (it != dp.end() && it->is_number() && std::isfinite(it->get<double>())) averages.push_back(it->get<double>());
    }
    if (averages.empty()) continue;

    const double p95 = *compute_p95(averages);
    const double mean = std::accumulate(averages.begin(), averages.end(), 0.0) / static_cast<double>(averages.size());
    if (p95 >= kLowConfidenceMax) continue;

    Confidence confidence = p95 < kHighConfidenceMax     ? Confidence::HIGH
                            : p95 < kMediumConfidenceMax ? Confidence::MEDIUM
                                                         : Confidence::LOW;
    const SignalQualityResult density =
        assess_sample_density(static_cast<long long>(averages.size()), kLookbackDays, kSamplesPerDay);
    if (confidence == Confidence::HIGH && !density.is_sufficient) confidence = Confidence::MEDIUM;

    const std::optional<double> snapshot_age = snapshot_.bedrock_snapshot_age_days();
    const bool stale = !snapshot_age || *snapshot_age > kStaleSnapshotDays;
    if (confidence == Confidence::HIGH && stale) confidence = Confidence::MEDIUM;
    const std::optional<double> hourly_price = snapshot_.get_bedrock_pt_price(model_id, commitment, region);

    const double wasted_hours =
        model_units != 0 ? py_round((1.0 - p95 / 100.0) * static_cast<double>(model_units) * HOURS_PER_MONTH, 2)
                         : 0.0;
    std::optional<double> monthly_waste;
    if (hourly_price && !stale && model_units != 0) {
      const double amount = py_round(wasted_hours * *hourly_price, 2);
      if (std::isfinite(amount)) monthly_waste = amount;
    }
    const std::optional<double> adjusted_waste = run.discounted(monthly_waste);
    const bool owned = has_owner_tag(*tags, pt_owner_keys(), OwnerTagTest::KEY_PRESENT);

    OrderedJson evidence = OrderedJson::object();
    evidence["provisioned_model_arn"] = pt_arn;
    evidence["provisioned_model_id"] = pt_id;
    evidence["model_id"] = model_id;
    evidence["model_units"] = model_units;
    evidence["commitment_duration"] = commitment;
    evidence["status"] = status;
    evidence["p95_utilization_pct"] = py_round(p95, 2);
    evidence["mean_utilization_pct"] = py_round(mean, 2);
    evidence["utilization_datapoints"] = averages.size();
    evidence["wasted_mu_hours_per_month"] = wasted_hours;
    evidence["monthly_waste_usd"] = json_number(monthly_waste);
    evidence["hourly_mu_price_usd"] = json_number(hourly_price);
    evidence["pricing_snapshot_stale"] = stale;
    evidence["pricing_snapshot_age_days"] = json_number(snapshot_age);
    evidence["lookback_days"] = kLookbackDays;
    evidence["threshold_high_pct"] = kHighConfidenceMax;
    evidence["threshold_medium_pct"] = kMediumConfidenceMax;
    evidence["threshold_low_pct"] = kLowConfidenceMax;
    evidence["sample_coverage_ratio"] = py_round(density.coverage_ratio, 3);
    evidence["sample_density_sufficient"] = density.is_sufficient;
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = monthly_waste ? "approximate" : "rough";
    if (!density.reason.empty()) evidence["confidence_downgrade_reason"] = density.reason;
    if (stale) evidence["pricing_snapshot_note"] = stale_snapshot_note(snapshot_age);

    Finding finding = run.finding(Finding{.resource_id = pt_id,
                                          .confidence = confidence,
                                          .evidence = std::move(evidence),
                                          .tags = *tags,
                                          .impact_scope = BlastRadiusLevel::MEDIUM,
                                          .estimated_monthly_waste_usd = monthly_waste,
                                          .adjusted_monthly_waste_usd = adjusted_waste,
                                          .ownership_signal = owned ? OwnershipSignal::OWNED
                                                                    : OwnershipSignal::UNOWNED,
                                          .pricing_basis = "bedrock-pt-snapshot"});
    finding.remediation = stamp_proposal_headers(generate_remediation(finding));
    findings.push_back(std::move(finding));
  }
  return findings;
}

Remediation UnderUtilisedBedrockPT::generate_remediation(const Finding& finding) const {
  const ShellValue pt(evidence_text(finding.evidence, "provisioned_model_id", finding.resource_id));
  const ShellValue region(finding.region);
  const ShellValue model(evidence_text(finding.evidence, "model_id", "unknown"));
  const ShellValue duration(evidence_text(finding.evidence, "commitment_duration", "unknown"));
  const std::string units = proposal_number(finding.evidence, "model_units", "0");
  const std::string p95 = proposal_number(finding.evidence, "p95_utilization_pct", "0");

  const std::string script =
      BashProposal::about(rule_id(), "Delete Provisioned Throughput " + pt.safe)
          .text("# Model: " + model.safe + " | Units: " + units + " | Commitment: " + duration.safe + "\n"
                "# p95 utilisation (14d): " + p95 + "%\n"
                "#\n"
                "# WARNING: If this PT is still inside its " + duration.safe + " commitment term,\n"
                "# AWS may charge early-termination fees. Verify commitment end-date\n"
                "# before running this script. When in doubt, let the term expire and\n"
                "# simply do not renew.\n"
                "\n"
                "PT_ID=" + pt.quoted + "\n"
                "REGION=" + region.quoted + "\n"
                "\n"
                "# Preflight: confirm PT is InService\n"
                "STATUS=$(aws bedrock get-provisioned-model-throughput \\\n"
                "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\" \\\n"
                "    --query 'status' --output text)\n"
                "if [ \"$STATUS\" != \"InService\" ]; then\n"
                "  echo \"PT $PT_ID is in state '$STATUS', not InService. Aborting.\"\n"
                "  exit 1\n"
                "fi\n"
                "\n")
          .confirm("Delete PT $PT_ID (irreversible; may incur term-end fees)")
          .text("\n")
          .act("aws bedrock delete-provisioned-model-throughput \\\n"
               "    --provisioned-model-id \"$PT_ID\" --region \"$REGION\"",
               {&pt, &region})
          .after_act("echo \"Deleted PT $PT_ID.\"", {&pt, &region})
          .str();

  const std::string alert = "# Bedrock PT Utilisation Alert\n"
                            "# PT: " + pt.safe + " (" + model.safe + ", " + units + " MU, " + duration.safe + ")\n"
                            "# p95 utilisation: " + p95 + "% over 14 days\n"
                            "# Action: do not renew at term end; route traffic to on-demand.\n";

  return Remediation(
      false, true, script, std::nullopt, alert,
      {"Verify current commitment term end-date and any early-termination fees",
       "Deploy on-demand failover logic BEFORE deletion (traffic routed to this PT will otherwise receive HTTP 429 "
       "errors)",
       "Confirm no dependent application relies on latency guarantees of this PT",
       "Archive CloudWatch utilisation data for post-mortem"},
      45,
      {"WARNING: Deletion is effectively irreversible. Re-purchase Provisioned Throughput for the same model "
       "(subject to AWS availability and a new commitment term)."},
      false,
      "Medium risk: no customer data destroyed, but in-flight traffic may see 429 errors if on-demand failover is "
      "not in place. Commitment-term fees may apply.");
}

BlastRadiusLevel UnderUtilisedBedrockPT::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                            const std::string&) const {
  return BlastRadiusLevel::MEDIUM;
}

QUILLMERE_REGISTER_RULE(UnderUtilisedBedrockPT);

}  // namespace quillmere
