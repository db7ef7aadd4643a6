#include "quillmere/rules/overprovisioned/no_retention_log_group.hpp"

#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/overprovisioned_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration NoRetentionLogGroup::kDeclaration{
    .rule_id = "AWS-CWL-002",
    .resource_type = "logs:log-group",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_at("AWS-CWL-002"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("logs", "describe_log_groups", "fixed", 1, "Paginated list of all log groups"),
                  ApiCallDescriptor("logs", "list_tags_log_group", "per_resource", 1,
                                    "Tag fetch per log group (best-effort)")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.overprovisioned.no_retention_log_group"); }

constexpr double kCwlStoragePricePerGb = 0.03;
constexpr const char* kImpactReason =
    "Setting retention deletes logs older than the period. Policy itself is removable, but deleted logs are "
    "unrecoverable.";

// "storedBytes" as listed, 0 when absent; anything but a whole number is a malformed reply.
long long stored_bytes_of(const nlohmann::json& group) {
  const auto it = group.find("storedBytes");
  if (it == group.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) {
    throw std::runtime_error("DescribeLogGroups entry has a storedBytes that is not a whole number: " + it->dump());
  }
  return it->get<long long>();
}

}  // namespace

std::vector<Finding> NoRetentionLogGroup::scan(aws::Session& session, const std::string& region,
                                               const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto logs = run.client("logs");

  std::vector<Finding> findings;
  logs->paginate_each("DescribeLogGroups", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& group : list_member(page, "logGroups")) {
      const std::string name = required_text(group, "logGroupName", "DescribeLogGroups");
      const auto retention = group.find("retentionInDays");
      if (retention != group.end() && !retention->is_null()) continue;
      const long long stored_bytes = stored_bytes_of(group);
      if (stored_bytes == 0) continue;

      // Unreadable tags leave the exemption unknown: the group is skipped.
      const auto tags = run.tags(name, "ListTagsLogGroup", [&] {
        try {
          const auto reply = logs->call("ListTagsLogGroup", {{"logGroupName", name}});
          return tags_from_aws(reply.value("tags", nlohmann::json::object()));
        } catch (const std::exception& e) {
          logger()->debug("Failed to fetch tags for {}: {}", name, e.what());
          throw;
        }
      });
      if (!tags) continue;
      // Parking does not apply to log groups: only an exemption skips one.
      if (run.exempt(*tags)) continue;

      const double stored_gb = static_cast<double>(stored_bytes) / BYTES_PER_GB;
      const std::vector<ConfidenceSignal> signals = {
          {"no_retention", true, 0.5, 1.0},
          {"stored_bytes", stored_gb, 0.5, stored_gb > 1.0 ? 1.0 : 0.6},
      };

      OrderedJson evidence = OrderedJson::object();
      evidence["log_group_name"] = name;
      evidence["retention_days"] = nullptr;
      evidence["stored_bytes"] = stored_bytes;
      evidence["stored_gb"] = py_round(stored_gb, 2);
      evidence["lookback_days"] = 0;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "approximate";

      findings.push_back(run.finding(Finding{.resource_id = name,
                                             .confidence = run.confidence(signals),
                                             .evidence = std::move(evidence),
                                             .tags = *tags,
                                             .impact_scope = BlastRadiusLevel::LOW,
                                             .estimated_monthly_waste_usd =
                                                 py_round(stored_gb * kCwlStoragePricePerGb, 2),
                                             .ownership_signal = determine_ownership(*tags)}));
    }
    return true;
  });
  return findings;
}

Remediation NoRetentionLogGroup::generate_remediation(const Finding& finding) const {
  const ShellValue group(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string where = " --region " + region.quoted;
  const std::string put =
      "aws logs put-retention-policy --log-group-name " + group.quoted + " --retention-in-days 90" + where;
  const std::string list = "aws logs describe-log-groups --log-group-name-prefix " + group.quoted + where;
  // The listing matches by prefix; the query keeps exactly the named group.
  // The sanitised name holds no quote or backtick, so it is a plain JSON text.
  const std::string exact = "logGroups[?logGroupName==`\"" + group.safe + "\"`]";
  const GuardedValues values = {&group, &region};

  const std::string script =
      BashProposal::about(rule_id(), "Set retention on " + group.safe)
          .text("# Check current retention of exactly this log group\n"
                "QUERY=" + shell_single_quote(exact) + "\n"
                "FOUND=$(" + list + " --query \"length($QUERY)\" --output text)\n"
                "if [ \"$FOUND\" != \"1\" ]; then\n"
                "  echo \"Log group " + group.safe + " not found in " + region.safe + ". Aborting.\"\n"
                "  exit 1\n"
                "fi\n"
                "CURRENT=$(" + list + " --query \"$QUERY | [0].retentionInDays\" --output text)\n"
                "if [ \"$CURRENT\" != \"None\" ] && [ \"$CURRENT\" != \"null\" ]; then\n"
                "  echo \"Log group " + group.safe + " already has retention: $CURRENT days. Aborting.\"\n"
                "  exit 0\n"
                "fi\n"
                "\n")
          .confirm("Set a 90-day retention on " + group.safe + ", deleting its events older than 90 days")
          .text("\n")
          .act(put, values)
          .after_act("echo \"Retention set to 90 days on " + group.safe + "\"", values)
          .str();

  const std::string terraform = quillmere_comment_line(rule_id(), group.safe) +
                                "# Set retention policy on log group\n"
                                "# resource \"aws_cloudwatch_log_group\" \"...\" {\n"
                                "#   retention_in_days = 90\n"
                                "# }\n";

  const std::string openops =
      "name: " + yaml_scalar("set-retention-" + group.safe) + "\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"Log group " + group.safe + " has no retention policy \xe2\x80\x94 storage growing "
      "indefinitely\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      runbook_action_block("      ", {put}, values);

  return Remediation(false, true, script, terraform, openops,
                     {"Verify retention period meets compliance/audit requirements",
                      "Check if logs are shipped to a separate archive (e.g., S3, SIEM)",
                      "Confirm with security team if log group is in compliance scope"},
                     5,
                     {"aws logs delete-retention-policy --log-group-name " + group.quoted + where,
                      "Note: Restores infinite retention but does NOT recover deleted logs"},
                     false,
                     "Setting retention deletes logs older than the period. This is irreversible. Verify compliance "
                     "requirements before applying.");
}

BlastRadiusLevel NoRetentionLogGroup::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                          const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(NoRetentionLogGroup);

}  // namespace quillmere
