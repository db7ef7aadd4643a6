/*
 * Reads S3 bucket state for rule scans and writes the findings and remediation texts built from
 * it. A scan starts from the buckets located in the run's region, then reads tags, lifecycle,
 * notifications or stored size for each. Reads made through RuleRun turn a failure into a
 * recorded, empty result, while the helpers that take only a client let errors reach their caller,
 * except the notification probe, which keeps the failure as text. The text builders call no AWS
 * service; they return Terraform or a bash script that must carry existing lifecycle rules along,
 * because S3 replaces a bucket's lifecycle configuration as a whole.
 */
#include "quillmere/rules/s3_support.hpp"

#include <set>
#include <stdexcept>

#include "aws/errors.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/util/log.hpp"

namespace quillmere {

namespace {

// The bucket's lifecycle rules; none for NoSuchLifecycleConfiguration (no
// configuration at all). Other errors, and a "Rules" that is not a list, throw.
std::optional<nlohmann::json> read_lifecycle_rules(aws::Client& s3, const std::string& bucket) {
  nlohmann::json reply;
  try {
    reply = s3.call("GetBucketLifecycleConfiguration", {{"Bucket", bucket}});
  } catch (const aws::ServiceError& e) {
    if (e.code() == "NoSuchLifecycleConfiguration") return std::nullopt;
    // Rethrown so that a denied or throttled call is not mistaken for a bucket without a lifecycle
    // configuration.
    throw;
  }
  const auto rules = reply.find("Rules");
  // A reply without rules gives an empty list rather than none, which keeps "configured but empty"
  // distinct from "not configured".
  if (rules == reply.end() || rules->is_null()) return nlohmann::json::array();
  if (!rules->is_array()) throw std::runtime_error("GetBucketLifecycleConfiguration reply: Rules is not a list");
  return *rules;
}

}  // namespace

// S3 reports us-east-1 as a null location and may report eu-west-1 by its legacy name "EU", so
// both are mapped before the result is compared with a region name. Any other text is returned
// unchanged. A location that is not text throws, which buckets_in_run_region records as a failed
// read for that bucket.
std::string s3_bucket_region(const nlohmann::json& reply) {
  const auto it = reply.find("LocationConstraint");
  if (it == reply.end() || it->is_null()) return "us-east-1";
  if (!it->is_string()) throw std::runtime_error("LocationConstraint is not text: " + it->dump());
  const std::string location = it->get<std::string>();
  if (location.empty()) return "us-east-1";
  if (location == "EU") return "eu-west-1";
  return location;
}

// The bucket listing is not tied to the run's region, so each bucket's location is looked up and
// compared. A failing ListBuckets reaches the caller, but a failing GetBucketLocation costs only
// that one bucket.
std::vector<LocatedBucket> buckets_in_run_region(const RuleRun& run, aws::Client& s3) {
  std::vector<LocatedBucket> listed;
  s3.paginate_each("ListBuckets", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& bucket : list_member(page, "Buckets")) {
      listed.push_back(LocatedBucket{required_text(bucket, "Name", "ListBuckets"), bucket});
    }
    return true;
  });
  std::vector<LocatedBucket> local;
  for (auto& bucket : listed) {
    const auto region = run.attempt(bucket.name, "GetBucketLocation", "skipped: bucket region unknown", [&] {
      return s3_bucket_region(s3.call("GetBucketLocation", {{"Bucket", bucket.name}}));
    });
    // An unknown region drops the bucket here; attempt has already recorded the failure, so the
    // scan still reports itself partial.
    if (region && *region == run.region()) local.push_back(std::move(bucket));
  }
  return local;
}

std::optional<TagMap> s3_bucket_tags(const RuleRun& run, aws::Client& s3, const std::string& bucket) {
  return run.tags(bucket, "GetBucketTagging", [&] {
    try {
      const auto reply = s3.call("GetBucketTagging", {{"Bucket", bucket}});
      return tags_from_aws(list_member(reply, "TagSet"));
    } catch (const aws::ServiceError& e) {
      // S3 answers an untagged bucket with this error, so it becomes an empty map and the bucket
      // stays in the scan. Other errors are rethrown to run.tags, whose empty result makes the
      // rule skip the bucket.
      if (e.code() == "NoSuchTagSet") return TagMap{};
      get_logger("quillmere.rules.s3_support")->debug("Failed to fetch tags for {}: {}", bucket, e.what());
      throw;
    }
  });
}

// There are three outcomes to tell apart: none when the read failed, a default S3Lifecycle when
// the bucket has no configuration, and one built with true when a configuration exists, even if
// its rule list is empty.
std::optional<S3Lifecycle> s3_bucket_lifecycle(const RuleRun& run, aws::Client& s3, const std::string& bucket) {
  return run.attempt(bucket, "GetBucketLifecycleConfiguration", "skipped: lifecycle configuration unknown", [&] {
    auto rules = read_lifecycle_rules(s3, bucket);
    return rules ? S3Lifecycle{true, std::move(*rules)} : S3Lifecycle{};
  });
}

// With a run, the failure is also recorded against the scan; with a null run only its text is
// kept. Either way nothing is thrown, so callers must look at failed_probes before reading an
// unset has_event_notifications as "no notifications".
DependencyContext s3_notification_dependencies(aws::Client& s3, const std::string& bucket, const RuleRun* run) {
  DependencyContext context;
  try {
    const auto reply = s3.call("GetBucketNotificationConfiguration", {{"Bucket", bucket}});
    for (const char* key : {"TopicConfigurations", "QueueConfigurations", "LambdaFunctionConfigurations"}) {
      const auto it = reply.find(key);
      if (it != reply.end() && !it->is_null() && !it->empty()) {
        context.has_event_notifications = true;
        // One non-empty target list settles the question, so the remaining kinds need no look.
        break;
      }
    }
  } catch (const std::exception& e) {
    const char* operation = "GetBucketNotificationConfiguration";
    context.failed_probes.push_back(run ? run->probe_failed(bucket, operation, e) : failed_probe_text(operation, e));
  }
  return context;
}

// The order matters: a failed probe is reported before the "none detected" text, so an
// AccessDenied reads as "Event notifications could not be checked
// (GetBucketNotificationConfiguration: AccessDenied); downstream dependencies unknown".
std::string s3_notification_impact_reason(const DependencyContext& context) {
  if (context.has_event_notifications) return "Bucket has event notifications configured (SNS/SQS/Lambda)";
  if (!context.failed_probes.empty()) return dependents_unknown_reason("Event notifications", context.failed_probes);
  return "No downstream dependencies detected";
}

// Returns the first entry found on any page, or none once the last page has been read without one.
// An empty page may still be followed by more, so emptiness alone does not end the loop. Errors
// reach the caller.
std::optional<nlohmann::json> s3_first_configuration(aws::Client& s3, const std::string& operation,
                                                     const std::string& bucket, const char* list_key) {
  nlohmann::json params = {{"Bucket", bucket}};
  std::set<std::string> seen_tokens;
  for (;;) {
    const auto reply = s3.call(operation, params);
    const auto list = reply.find(list_key);
    if (list != reply.end() && !list->is_null()) {
      if (!list->is_array()) throw std::runtime_error(operation + " reply: " + list_key + " is not a list");
      if (!list->empty()) return list->front();
    }
    const auto truncated = reply.find("IsTruncated");
    // The type is tested before get<bool>, which would throw on another type; a missing or
    // non-boolean flag counts as the last page.
    const bool more = truncated != reply.end() && truncated->is_boolean() && truncated->get<bool>();
    const std::string next = optional_text(reply, "NextContinuationToken");
    if (!more) return std::nullopt;
    // A listing that says it goes on but gives no new token cannot be read to its end.
    if (next.empty() || !seen_tokens.insert(next).second) {
      throw std::runtime_error(operation + " reply is truncated without a new continuation token");
    }
    // The same params object is reused, so each new token overwrites the previous one. If page one
    // returns token "a" and page two returns "a" again, the set refuses it and the loop ends with
    // an error instead of running forever.
    params["ContinuationToken"] = next;
  }
}

// Folds "no configuration" into an empty list, for callers that need only the rules;
// s3_bucket_lifecycle keeps the two apart. Failed reads still throw.
nlohmann::json s3_lifecycle_rules(aws::Client& s3, const std::string& bucket) {
  return read_lifecycle_rules(s3, bucket).value_or(nlohmann::json::array());
}

// rule_block goes in as given and must end with a newline, since the closing brace follows it
// directly. When sanitising altered the bucket name, the resource would point at a different
// bucket, so it is emitted commented out beneath the manual review note.
std::string s3_lifecycle_terraform(const std::string& rule_id, const ShellValue& bucket,
                                   const std::string& resource_name, const std::string& rule_block) {
  const std::string resource = "resource \"aws_s3_bucket_lifecycle_configuration\" \"" +
                               terraform_name(resource_name) + "\" {\n"
                               "  bucket = \"" + bucket.safe + "\"\n"
                               "\n" +
                               rule_block + "}\n";
  return "# Quillmere Remediation \xe2\x80\x94 " + rule_id + "\n"
         "# Bucket: " + bucket.safe + "\n"
         "# WARNING: this resource replaces the bucket's whole lifecycle configuration.\n"
         "# Copy every existing lifecycle rule of the bucket into it before applying.\n"
         "\n" +
         (bucket.altered ? std::string(MANUAL_REVIEW_NOTE) + "\n" + commented_out(resource) : resource);
}

// The raw and the discounted waste are both stored; the discounted one is none without a pricing
// client or an amount. run.finding adds the identity fields last, replacing whatever stood in
// them.
Finding s3_bucket_finding(const RuleRun& run, const std::string& bucket, const TagMap& tags,
                          const std::vector<ConfidenceSignal>& signals, OrderedJson evidence,
                          BlastRadiusLevel impact_scope, std::optional<double> monthly_waste) {
  return run.finding(Finding{.resource_id = bucket,
                             .confidence = run.confidence(signals),
                             .evidence = std::move(evidence),
                             .tags = tags,
                             .impact_scope = impact_scope,
                             .estimated_monthly_waste_usd = monthly_waste,
                             .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                             .ownership_signal = determine_ownership_non_blank(tags)});
}

// None means the metric could not be read, while 0.0 means no maximum was found in the series, so
// callers must not merge the two. Only the StandardStorage type is queried; bytes in other storage
// classes are not counted.
std::optional<double> s3_standard_storage_bytes(const RuleRun& run, const std::string& bucket, int lookback_days) {
  const auto size = run.metric(bucket, "AWS/S3", "BucketSizeBytes",
                               {{"BucketName", bucket}, {"StorageType", "StandardStorage"}}, {"Average", "Maximum"},
                               3600, lookback_days);
  if (!size) return std::nullopt;
  return max_of(*size, "Maximum").value_or(0.0);
}

// The script reads the current rules, merges in the new one, asks for approval, reads again and
// only then writes. With existing rules "a" and "b" and lifecycle_rule_id "b", the merge keeps
// "a", reports 1 kept and appends the new "b". about_lines must be whole comment lines ending in a
// newline, because "set -euo pipefail" follows directly. python_rule must be a valid Python
// expression; the quoted heredoc keeps the shell from expanding it. notice_line and done_line
// stand inside double quotes, so a variable such as $BUCKET in them is subject to shell expansion.
std::string s3_lifecycle_merge_script(const std::string& rule_id, const ShellValue& bucket, const std::string& waste,
                                      const std::string& about_lines, const std::string& lifecycle_rule_id,
                                      const std::string& python_rule, const std::string& notice_line,
                                      const std::string& done_line) {
  // Takes the merged file, not the rule alone: this call overwrites the whole configuration, and
  // sending one rule would delete the others.
  const std::string put =
      "aws s3api put-bucket-lifecycle-configuration --bucket \"$BUCKET\" "
      "--lifecycle-configuration \"file://$WORK_DIR/lifecycle.json\"";
  return "#!/bin/bash\n"
         "# Quillmere Remediation \xe2\x80\x94 " + rule_id + "\n"
         "# Bucket: " + bucket.safe + "\n"
         "# Est. Monthly Savings: $" + waste + "\n"
         "#\n" +
         about_lines +
         "set -euo pipefail\n"
         "\n"
         "BUCKET=" + bucket.quoted + "\n"
         "RULE_ID=" + shell_single_quote(lifecycle_rule_id) + "\n"
         "WORK_DIR=$(mktemp -d)\n"
         "trap 'rm -rf \"$WORK_DIR\"' EXIT\n"
         "\n"
         "# The bucket's lifecycle configuration, into the file $1. Only \"no lifecycle\n"
         "# configuration\" reads as no rules; any other failure ends the script.\n"
         "read_lifecycle() {\n"
         "  if aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" --output json >\"$1\" "
         "2>\"$WORK_DIR/error\"; then\n"
         "    return 0\n"
         "  fi\n"
         "  if grep -q 'NoSuchLifecycleConfiguration' \"$WORK_DIR/error\"; then\n"
         "    echo '{\"Rules\": []}' >\"$1\"\n"
         "    return 0\n"
         "  fi\n"
         "  echo \"ERROR: cannot read the lifecycle configuration of $BUCKET; nothing was changed.\" >&2\n"
         "  cat \"$WORK_DIR/error\" >&2\n"
         "  exit 1\n"
         "}\n"
         "\n"
         "read_lifecycle \"$WORK_DIR/current.json\"\n"
         "\n"
         "# The existing rules are kept; this rule is added (or replaced, when re-run).\n"
         "python3 - \"$WORK_DIR/current.json\" \"$WORK_DIR/lifecycle.json\" \"$RULE_ID\" <<'MERGE'\n"
         "import json, sys\n"
         "current, merged, rule_id = sys.argv[1:4]\n"
         "with open(current) as f:\n"
         "    rules = [r for r in json.load(f).get(\"Rules\", []) if r.get(\"ID\") != rule_id]\n"
         "print(\"Keeping %d existing lifecycle rule(s).\" % len(rules))\n"
         "rules.append(" + python_rule + ")\n"
         "with open(merged, \"w\") as f:\n"
         "    json.dump({\"Rules\": rules}, f, indent=2)\n"
         "MERGE\n"
         "\n" +
         approval_gate("echo \"" + notice_line + "\"\n") +
         "\n"
         "# Abort if the configuration changed while waiting: its new rules would be lost.\n"
         "read_lifecycle \"$WORK_DIR/recheck.json\"\n"
         "if ! cmp -s \"$WORK_DIR/current.json\" \"$WORK_DIR/recheck.json\"; then\n"
         "  echo \"ERROR: the lifecycle configuration of $BUCKET changed since it was read; nothing was changed.\" >&2\n"
         "  exit 1\n"
         "fi\n"
         "\n" +
         guarded_command(put, {&bucket}) + "\n" + guarded_line("echo \"" + done_line + "\"", {&bucket}) + "\n";
}

}  // namespace quillmere
