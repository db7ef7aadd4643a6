#include "quillmere/rules/orphaned/unused_secret.hpp"

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration UnusedSecret::kDeclaration{
    .rule_id = "AWS-SECRETS-001",
    .resource_type = "secretsmanager:secret",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-SECRETS-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("secretsmanager", "list_secrets", "fixed", 1,
                                    "Paginated list of all secrets (includes LastAccessedDate)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.unused_secret"); }

constexpr double kSecretCostPerMonth = 0.4;
constexpr int kAccessLookbackDays = 90;
// Past this age a never-touched secret is scored as surely abandoned.
constexpr double kLongUnusedDays = 180;
constexpr const char* kImpactReason =
    "Deleting a secret that is still referenced by applications will cause authentication failures. Secret names "
    "cannot be reused for 7 days after deletion.";

bool present(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && !it->is_null();
}

// "CreatedDate" for the evidence: ISO 8601 when it reads as a time, else as sent.
std::string created_text(const nlohmann::json& secret) {
  if (!present(secret, "CreatedDate")) return "";
  const auto& value = secret["CreatedDate"];
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  const auto t = parse_timestamp(text);
  return t ? isoformat(*t) : text;
}

}  // namespace

std::vector<Finding> UnusedSecret::scan(aws::Session& session, const std::string& region,
                                        const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto secrets = run.client("secretsmanager");

  std::vector<Finding> findings;
  secrets->paginate_each("ListSecrets", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& secret : list_member(page, "SecretList")) {
      if (present(secret, "DeletedDate")) continue;  // already scheduled for deletion
      const std::string name = optional_text(secret, "Name", "unknown");
      const std::string arn = optional_text(secret, "ARN", "unknown");
      const TagMap tags = tags_from_aws(list_member(secret, "Tags"), MissingTagField::AS_EMPTY);
      if (run.exempt(tags)) {
        logger()->debug("Skipping exempt secret {}", name);
        continue;
      }

      // No LastAccessedDate is AWS saying "never read"; one that does not
      // read as a time says nothing, so the secret is not judged.
      std::optional<TimePoint> last_access;
      if (present(secret, "LastAccessedDate")) {
        const auto& raw = secret["LastAccessedDate"];
        const std::string text = raw.is_string() ? raw.get<std::string>() : raw.dump();
        last_access = parse_timestamp(text);
        if (!last_access) {
          logger()->debug("Could not parse LastAccessedDate for {}: {}", name, text);
          run.record_failed_read(arn, "ListSecrets", "MalformedResponse",
                                 "LastAccessedDate '" + text + "' is not a date-time", "skipped: last access unknown");
          continue;
        }
      }
      std::optional<double> days_since_access;
      if (last_access) {
        days_since_access = days_since(*last_access, run.scan_time());
        if (*days_since_access < kAccessLookbackDays) continue;
      }

      const auto rotation = secret.find("RotationEnabled");
      const bool rotation_enabled = rotation != secret.end() && rotation->is_boolean() && rotation->get<bool>();
      const bool owned = has_owner_tag(tags, owner_or_creator_tag_keys(), OwnerTagTest::KEY_PRESENT);
      const double access_score = !days_since_access || *days_since_access > kLongUnusedDays ? 1.0 : 0.7;
      const std::vector<ConfidenceSignal> signals = {
          {"no_recent_access", true, 0.5, access_score},
          {"rotation_disabled", !rotation_enabled, 0.2, rotation_enabled ? 0.3 : 1.0},
          ownership_signal(owned, 0.3),
      };

      OrderedJson evidence = OrderedJson::object();
      evidence["secret_name"] = name;
      evidence["secret_arn"] = arn;
      evidence["last_accessed_date"] = last_access ? OrderedJson(isoformat(*last_access)) : OrderedJson(nullptr);
      evidence["days_since_access"] = days_since_access ? json_number(py_round(*days_since_access, 1)) : nullptr;
      evidence["created_date"] = created_text(secret);
      evidence["rotation_enabled"] = rotation_enabled;
      evidence["lookback_days"] = kAccessLookbackDays;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "exact";

      findings.push_back(run.finding(Finding{.resource_id = arn,
                                             .confidence = run.confidence(signals),
                                             .evidence = std::move(evidence),
                                             .tags = tags,
                                             .impact_scope = BlastRadiusLevel::HIGH,
                                             .estimated_monthly_waste_usd = kSecretCostPerMonth,
                                             .adjusted_monthly_waste_usd = run.discounted(kSecretCostPerMonth),
                                             .ownership_signal = owned ? OwnershipSignal::OWNED
                                                                       : OwnershipSignal::UNOWNED}));
    }
    return true;
  });
  return findings;
}

Remediation UnusedSecret::generate_remediation(const Finding& finding) const {
  const ShellValue name(optional_text(finding.evidence, "secret_name", "unknown"));
  const ShellValue region(finding.region);
  // The restore names the finding's region: the same name may exist in another.
  std::string rollback =
      "Restore the secret within the 7-30 day recovery window using: aws secretsmanager restore-secret --secret-id " +
      name.quoted + " --region " + region.quoted;
  if (name.altered || region.altered) {
    rollback += " (MANUAL REVIEW: sanitising altered the secret name or region; verify them before running)";
  }
  return Remediation(false, true, std::nullopt, std::nullopt, std::nullopt,
                     {"Search codebase for references to this secret name/ARN",
                      "Verify no Lambda functions or ECS tasks reference this secret",
                      "Check CloudTrail for recent GetSecretValue API calls"},
                     20, {rollback}, true,
                     "Secret deletion breaks any application referencing it. AWS has a 7-30 day recovery window.");
}

BlastRadiusLevel UnusedSecret::assess_impact_scope(aws::Session&, const nlohmann::json&, const std::string&) const {
  return BlastRadiusLevel::HIGH;
}

QUILLMERE_REGISTER_RULE(UnusedSecret);

}  // namespace quillmere
