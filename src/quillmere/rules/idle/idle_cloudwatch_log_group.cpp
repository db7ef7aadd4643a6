#include "quillmere/rules/idle/idle_cloudwatch_log_group.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/providers/aws/identity.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/confidence.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration IdleCloudWatchLogGroup::kDeclaration{
    .rule_id = "AWS-CWL-001",
    .resource_type = "logs:log-group",
    .category = Category::IDLE,
    .required_permissions = permissions_at("AWS-CWL-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("logs", "describe_log_groups", "fixed", 1, "Paginated list of all log groups"),
                  ApiCallDescriptor("logs", "describe_log_streams", "per_resource", 1,
                                    "Check last event timestamp per log group"),
                  ApiCallDescriptor("logs", "list_tags_log_group", "per_resource_conditional", 1,
                                    "Fetch tags only for log groups identified as idle")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.idle.idle_cloudwatch_log_group"); }

constexpr int kIdleDays = 30;
constexpr double kFullScoreDays = 60.0;
// Event times beyond year 9999 are not times; they also keep the
// millisecond-to-microsecond product inside 64 bits.
constexpr long long kMaxEventMillis = 253402300799999LL;
constexpr const char* kImpactReason = "Log groups have no downstream resource dependencies";

struct StreamProbe {
  bool has_streams = false;
  std::optional<double> last_event_age_days;
};

// The newest stream by last event time. Pages are followed until one holds
// a stream (an empty page with a token is not "no streams"); that page's
// first stream is the newest, so later pages cannot change the answer.
// Throws on a failed call or a malformed reply.
StreamProbe probe_streams(aws::Client& logs, const std::string& group_name, TimePoint scan_time) {
  StreamProbe probe;
  const nlohmann::json params = {
      {"logGroupName", group_name}, {"orderBy", "LastEventTime"}, {"descending", true}, {"limit", 1}};
  logs.paginate_each("DescribeLogStreams", params, [&](const nlohmann::json& page) {
    const auto streams = page.find("logStreams");
    if (streams == page.end() || streams->is_null()) return true;
    if (!streams->is_array()) throw std::runtime_error("logStreams is not a list");
    if (streams->empty()) return true;
    probe.has_streams = true;
    const auto& newest = streams->front();
    if (!newest.is_object()) throw std::runtime_error("a log stream is not an object");
    const auto stamp = newest.find("lastEventTimestamp");
    if (stamp == newest.end() || stamp->is_null()) return false;
    if (!stamp->is_number()) throw std::runtime_error("lastEventTimestamp is not a number: " + stamp->dump());
    const double millis = stamp->get<double>();
    if (!std::isfinite(millis) || std::fabs(millis) > static_cast<double>(kMaxEventMillis)) {
      throw std::runtime_error("lastEventTimestamp is out of range: " + stamp->dump());
    }
    if (millis == 0) return false;
    const long long event_micros =
        stamp->is_number_integer() ? stamp->get<long long>() * 1000 : std::llround(millis * 1000.0);
    const double age_seconds =
        static_cast<double>(scan_time.time_since_epoch().count() - event_micros) / 1e6;
    probe.last_event_age_days = age_seconds / SECONDS_PER_DAY;
    return false;
  });
  return probe;
}

// The log group's part of the Terraform address: "/" and "-" as "_", no
// leading "_"; terraform_name then keeps the address to [A-Za-z0-9_].
std::string terraform_group_part(const std::string& safe_name) {
  std::string out = safe_name;
  std::replace(out.begin(), out.end(), '/', '_');
  std::replace(out.begin(), out.end(), '-', '_');
  const auto first_kept = out.find_first_not_of('_');
  out.erase(0, first_kept == std::string::npos ? out.size() : first_kept);
  return out;
}

}  // namespace

std::vector<Finding> IdleCloudWatchLogGroup::scan(aws::Session& session, const std::string& region,
                                                  const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const CostEstimator* pricing = run.pricing();
  auto logs = run.client("logs");

  std::vector<Finding> findings;
  logs->paginate_each("DescribeLogGroups", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& group : list_member(page, "logGroups")) {
      const std::string name = group.at("logGroupName").get<std::string>();
      const long long stored_bytes = group.value("storedBytes", 0LL);
      const auto retention_entry = group.find("retentionInDays");
      std::optional<long long> retention_days;
      if (retention_entry != group.end() && !retention_entry->is_null()) {
        retention_days = retention_entry->get<long long>();
      }

      StreamProbe probe;
      try {
        probe = probe_streams(*logs, name, run.scan_time());
      } catch (const std::exception& e) {
        // Streams we could not list are unknown, not absent.
        logger()->debug("Failed to describe streams for {}: {}", name, e.what());
        run.record_failed_read(name, "DescribeLogStreams", e, "skipped");
        continue;
      }
      const bool is_idle =
          !probe.has_streams || (probe.last_event_age_days && *probe.last_event_age_days > kIdleDays);
      if (!is_idle) continue;

      // Unreadable tags leave the exemption unknown: the group is skipped.
      const auto read_tags = run.tags(name, "ListTagsLogGroup", [&] {
        try {
          const auto reply = logs->call("ListTagsLogGroup", {{"logGroupName", name}});
          return tags_from_aws(reply.value("tags", nlohmann::json::object()));
        } catch (const std::exception& e) {
          logger()->debug("Failed to fetch tags for {}: {}", name, e.what());
          throw;
        }
      });
      if (!read_tags) continue;
      const TagMap& tags = *read_tags;

      // Parking does not apply to log groups: only an exemption skips one.
      if (run.exempt(tags)) continue;

      const bool is_untagged = !has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
      const bool has_no_retention = !retention_days.has_value();

      std::vector<ConfidenceSignal> signals;
      if (!probe.has_streams) {
        signals.push_back({"no_streams", true, 0.4, 1.0});
      } else {
        const double age = *probe.last_event_age_days;
        signals.push_back({"last_event_age", age, 0.4, std::min(age / kFullScoreDays, 1.0)});
      }
      if (has_no_retention) {
        signals.push_back({"no_retention", true, 0.3, 1.0});
      } else {
        signals.push_back({"has_retention", false, 0.3, 0.2});
      }
      if (is_untagged) {
        signals.push_back({"untagged", true, 0.3, 1.0});
      } else {
        signals.push_back({"tagged", false, 0.3, 0.2});
      }
      const Confidence confidence = run.confidence(signals);

      std::optional<double> monthly_waste, adjusted_waste;
      if (pricing && stored_bytes > 0) {
        const double stored_gb = static_cast<double>(stored_bytes) / BYTES_PER_GB;
        monthly_waste =
            pricing->estimate_monthly_waste("cloudwatch_log_group", region, "storage_per_gb_month", stored_gb);
        adjusted_waste = run.discounted(monthly_waste);
      } else if (stored_bytes == 0) {
        monthly_waste = 0.0;
      }

      const OwnershipSignal ownership = is_untagged ? OwnershipSignal::UNOWNED : OwnershipSignal::OWNED;

      OrderedJson evidence = OrderedJson::object();
      evidence["has_streams"] = probe.has_streams;
      evidence["tag_fetch_failed"] = false;  // groups with unreadable tags are skipped
      evidence["last_event_age_days"] = probe.last_event_age_days && *probe.last_event_age_days != 0.0
                                            ? OrderedJson(py_round(*probe.last_event_age_days, 1))
                                            : OrderedJson(nullptr);
      evidence["retention_days"] = retention_days ? OrderedJson(*retention_days) : OrderedJson(nullptr);
      evidence["stored_bytes"] = stored_bytes;
      evidence["lookback_days"] = kIdleDays;
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "approximate";
      run.flag_expired_exemption(evidence, tags);

      findings.push_back(run.finding(Finding{.resource_id = name,
                                                   .confidence = confidence,
                                                   .evidence = std::move(evidence),
                                                   .tags = tags,
                                                   .impact_scope = BlastRadiusLevel::LOW,
                                                   .estimated_monthly_waste_usd = monthly_waste,
                                                   .adjusted_monthly_waste_usd = adjusted_waste,
                                                   .ownership_signal = ownership}));
    }
    return true;
  });
  return findings;
}

Remediation IdleCloudWatchLogGroup::generate_remediation(const Finding& finding) const {
  const ShellValue group(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string tf_address =
      "aws_cloudwatch_log_group." + terraform_name("idle_" + terraform_group_part(group.safe));

  // A name or region that sanitising changed names some other group: the
  // commands stay comments for review, and so does the line reporting success.
  const bool guarded = group.altered || region.altered;
  const std::string delete_command =
      "aws logs delete-log-group --log-group-name " + group.quoted + " --region " + region.quoted;

  const std::string script =
      "#!/bin/bash\n" +
      quillmere_comment_line(rule_id(), group.safe) +
      "set -euo pipefail\n"
      "\n"
      "# Option 1: Set retention (less destructive)\n" +
      (guarded ? std::string(MANUAL_REVIEW_NOTE) + "\n" : std::string()) +
      "# aws logs put-retention-policy --log-group-name " + group.quoted + " --retention-in-days 1 --region " +
      region.quoted + "\n"
      "\n"
      "# Option 2: Delete log group\n" +
      typed_confirmation("Delete log group " + group.safe) +
      "\n" +
      guarded_command(delete_command, {&group, &region}) + "\n" +
      guarded_line("echo \"Deleted log group " + group.safe + "\"", {&group, &region}) + "\n";

  const std::string terraform = quillmere_comment_line(rule_id(), group.safe) +
                                guarded_removed_block(tf_address, BlockLayout::COMPACT, {&group});

  const std::string openops =
      "name: remediate-loggroup\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"Idle log group " + group.safe + "\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      guarded_action_line("      ", yaml_scalar(delete_command), {&group, &region}) + "\n";

  return Remediation(false, true, script, terraform, openops,
                     {"Log group has no active log streams", "No application is configured to write to this log group"},
                     10, {"Warning: log group deletion is irreversible",
                          "Export logs to S3 before deletion if needed for compliance"},
                     false, "Permanent log data loss if not exported before deletion");
}

BlastRadiusLevel IdleCloudWatchLogGroup::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                             const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(IdleCloudWatchLogGroup);

}  // namespace quillmere
