#include "quillmere/rules/orphaned/incomplete_multipart_uploads.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/rules/s3_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration IncompleteMultipartUploads::kDeclaration{
    .rule_id = "AWS-S3-003",
    .resource_type = "s3:bucket",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-S3-003"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
                  ApiCallDescriptor("s3", "list_buckets", "fixed", 1),
                  ApiCallDescriptor("s3", "get_bucket_location", "per_resource", 1,
                                    "1 call per bucket to filter to target region"),
                  ApiCallDescriptor("s3", "get_bucket_tagging", "per_resource_conditional", 1,
                                    "1 call per in-region bucket for exemption/ownership check"),
                  ApiCallDescriptor("s3", "get_bucket_lifecycle_configuration", "per_resource_conditional", 1,
                                    "1 call per in-region bucket to check for AbortIncompleteMultipartUpload rule"),
                  ApiCallDescriptor("s3", "list_multipart_uploads", "per_resource_conditional", 1,
                                    "1 call per page per bucket without abort-incomplete lifecycle rule"),
                  ApiCallDescriptor("s3", "list_parts", "per_resource_conditional", 1,
                                    "1 call per page per stale incomplete upload (capped at 10) to estimate "
                                    "storage size")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.incomplete_multipart_uploads"); }

constexpr int kMinStaleDays = 7;
constexpr std::size_t kMaxUploadsToInspect = 10;
constexpr const char* kImpactReason = "Aborting stale incomplete uploads does not affect completed objects";
constexpr const char* kAbortRuleId = "quillmere-abort-incomplete";

struct StaleUpload {
  std::string key;
  std::string upload_id;
  double age_days;  // rounded to one decimal
};

// Counts as covered when any enabled rule aborts incomplete uploads, whatever
// its filter or number of days.
bool has_abort_incomplete_rule(const nlohmann::json& rules) {
  for (const auto& rule : rules) {
    if (!rule.is_object() || rule.value("Status", nlohmann::json()) != "Enabled") continue;
    const auto abort = rule.find("AbortIncompleteMultipartUpload");
    if (abort != rule.end() && !abort->is_null() && !abort->empty()) return true;
  }
  return false;
}

// Every upload of every page at least kMinStaleDays old, in listing order.
// An "Initiated" that cannot be read is a malformed reply: it throws, and
// the caller records the bucket as unread.
std::vector<StaleUpload> stale_uploads(aws::Client& s3, const std::string& bucket, TimePoint scan_time) {
  std::vector<StaleUpload> stale;
  s3.paginate_each("ListMultipartUploads", {{"Bucket", bucket}}, [&](const nlohmann::json& page) {
    for (const auto& upload : list_member(page, "Uploads")) {
      const auto initiated = upload.find("Initiated");
      if (initiated == upload.end() || initiated->is_null()) continue;
      const std::string text = initiated->is_string() ? initiated->get<std::string>() : initiated->dump();
      const auto started = parse_timestamp(text);
      if (!started) throw std::runtime_error("ListMultipartUploads Initiated is not an ISO 8601 time: '" + text + "'");
      const double age = days_since(*started, scan_time);
      if (age >= kMinStaleDays) {
        stale.push_back({optional_text(upload, "Key"), optional_text(upload, "UploadId"), py_round(age, 1)});
      }
    }
    return true;
  });
  return stale;
}

// Stored bytes of one upload, over every page of its parts.
long long upload_bytes(aws::Client& s3, const std::string& bucket, const StaleUpload& upload) {
  long long total = 0;
  s3.paginate_each("ListParts", {{"Bucket", bucket}, {"Key", upload.key}, {"UploadId", upload.upload_id}},
                   [&](const nlohmann::json& page) {
                     for (const auto& part : list_member(page, "Parts")) {
                       const auto size = part.find("Size");
                       if (size != part.end() && size->is_number()) total += size->get<long long>();
                     }
                     return true;
                   });
  return total;
}

// An evidence number as the runbook shows it.
std::string count_text(const OrderedJson& evidence, const char* key) {
  const auto it = evidence.find(key);
  if (it == evidence.end() || it->is_null()) return "0";
  if (it->is_number_float()) return py_float_str(it->get<double>());
  if (it->is_number()) return it->dump();
  return sanitize_shell_arg(it->is_string() ? it->get<std::string>() : it->dump());
}

}  // namespace

std::vector<Finding> IncompleteMultipartUploads::scan(aws::Session& session, const std::string& region,
                                                      const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto s3 = run.client("s3");

  std::vector<Finding> findings;
  for (const LocatedBucket& bucket : buckets_in_run_region(run, *s3)) {
    const std::string& name = bucket.name;
    const auto tags = s3_bucket_tags(run, *s3, name);
    if (!tags || run.exempt_or_parked(*tags)) continue;

    const auto lifecycle = s3_bucket_lifecycle(run, *s3, name);
    if (!lifecycle) {
      logger()->debug("Lifecycle check error for {}", name);
      continue;
    }
    if (has_abort_incomplete_rule(lifecycle->rules)) continue;

    const auto stale = run.attempt(name, "ListMultipartUploads", "skipped: incomplete uploads unknown",
                                   [&] { return stale_uploads(*s3, name, run.scan_time()); });
    if (!stale) {
      logger()->debug("Cannot list multipart uploads for {}", name);
      continue;
    }
    if (stale->empty()) continue;

    // Only a sample is sized; a part listing that fails leaves the size,
    // and so the price, unknown rather than short.
    const std::size_t sized = std::min(stale->size(), kMaxUploadsToInspect);
    std::optional<long long> bytes = 0;
    for (std::size_t i = 0; i < sized && bytes; ++i) {
      const StaleUpload& upload = (*stale)[i];
      const auto part_bytes =
          run.attempt(name, "ListParts", "unpriced: size of stale uploads unknown",
                      [&] { return upload_bytes(*s3, name, upload); });
      if (!part_bytes) {
        logger()->debug("Cannot list parts for {}/{}", name, upload.key);
        bytes.reset();
        break;
      }
      *bytes += *part_bytes;
    }

    std::optional<double> size_gb, monthly_waste;
    if (bytes) {
      size_gb = static_cast<double>(*bytes) / BYTES_PER_GB;
      monthly_waste = py_round(*size_gb * kS3StandardPricePerGb, 2);
    }

    double oldest = stale->front().age_days;
    for (const auto& upload : *stale) oldest = std::max(oldest, upload.age_days);
    const auto count = static_cast<long long>(stale->size());

    const std::vector<ConfidenceSignal> signals = {
        {"stale_upload_count", count, 0.3, std::min(static_cast<double>(count) / 5, 1.0)},
        {"max_age_days", oldest, 0.4, std::min(oldest / 30, 1.0)},
        {"no_abort_rule", true, 0.3, 1.0},
    };

    OrderedJson evidence = OrderedJson::object();
    evidence["stale_upload_count"] = count;
    evidence["max_age_days"] = py_round(oldest, 1);
    evidence["estimated_size_gb"] = size_gb ? OrderedJson(py_round(*size_gb, 2)) : OrderedJson(nullptr);
    evidence["sized_upload_count"] = sized;
    evidence["has_abort_lifecycle_rule"] = false;
    evidence["lookback_days"] = py_round(oldest, 0);
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = bytes ? "approximate" : "unknown";

    findings.push_back(
        s3_bucket_finding(run, name, *tags, signals, std::move(evidence), BlastRadiusLevel::LOW, monthly_waste));
  }
  return findings;
}

Remediation IncompleteMultipartUploads::generate_remediation(const Finding& finding) const {
  const ShellValue bucket(finding.resource_id);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);

  // Writing the configuration replaces the bucket's whole lifecycle
  // configuration: the script goes on only when the bucket demonstrably has
  // no rule but its own (NoSuchLifecycleConfiguration counts as none), and
  // asks again right before writing.
  const std::string count_rules =
      std::string("other_lifecycle_rules() {\n"
                  "  local current\n"
                  "  if ! current=$(aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\" --output json "
                  "2>\"$ERROR_FILE\"); then\n"
                  "    if grep -q '(NoSuchLifecycleConfiguration)' \"$ERROR_FILE\"; then\n"
                  "      echo 0\n"
                  "      return 0\n"
                  "    fi\n"
                  "    echo \"ERROR: Could not read the lifecycle configuration of $BUCKET:\" >&2\n"
                  "    cat \"$ERROR_FILE\" >&2\n"
                  "    return 1\n"
                  "  fi\n"
                  "  printf '%s' \"$current\" | python3 -c \"import sys,json; d=json.load(sys.stdin); "
                  "rules=[r for r in d.get('Rules',[]) if r.get('ID')!='") +
      kAbortRuleId + "']; print(len(rules))\"\n}\n";

  const std::string put =
      "aws s3api put-bucket-lifecycle-configuration --bucket \"$BUCKET\" --lifecycle-configuration "
      "\"file://$LIFECYCLE_FILE\"";

  const std::string script =
      "#!/bin/bash\n"
      "# Quillmere Remediation \xe2\x80\x94 " + rule_id() + "\n"
      "# Bucket: " + bucket.safe + "\n"
      "# Est. Monthly Savings: $" + waste + "\n"
      "#\n"
      "# Adds an AbortIncompleteMultipartUpload lifecycle rule.\n"
      "set -euo pipefail\n"
      "\n"
      "BUCKET=" + bucket.quoted + "\n"
      "WORK_DIR=$(mktemp -d)\n"
      "trap 'rm -rf \"$WORK_DIR\"' EXIT\n"
      "LIFECYCLE_FILE=\"$WORK_DIR/lifecycle.json\"\n"
      "ERROR_FILE=\"$WORK_DIR/error.txt\"\n"
      "\n"
      "# Lifecycle rules other than this script's own; stops the script when the\n"
      "# configuration cannot be read for any reason but there being none.\n" +
      count_rules +
      "\n"
      "# Check for existing lifecycle rules before overwriting\n"
      "EXISTING=$(other_lifecycle_rules)\n"
      "if [ \"$EXISTING\" != \"0\" ]; then\n"
      "  echo \"ERROR: Bucket $BUCKET has $EXISTING existing lifecycle rule(s) that would be overwritten.\"\n"
      "  echo \"Review and merge them manually, or remove them before re-running.\"\n"
      "  aws s3api get-bucket-lifecycle-configuration --bucket \"$BUCKET\"\n"
      "  exit 1\n"
      "fi\n"
      "\n"
      "cat > \"$LIFECYCLE_FILE\" << 'LIFECYCLE'\n"
      "{\n"
      "  \"Rules\": [\n"
      "    {\n"
      "      \"ID\": \"" + std::string(kAbortRuleId) + "\",\n"
      "      \"Status\": \"Enabled\",\n"
      "      \"Filter\": {\"Prefix\": \"\"},\n"
      "      \"AbortIncompleteMultipartUpload\": {\n"
      "        \"DaysAfterInitiation\": 7\n"
      "      }\n"
      "    }\n"
      "  ]\n"
      "}\n"
      "LIFECYCLE\n"
      "\n"
      "echo \"About to add abort-incomplete-multipart lifecycle rule to $BUCKET\"\n"
      "read -p \"Type YES to confirm: \" CONFIRM\n"
      "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
      "  echo \"Aborted.\"\n"
      "  exit 0\n"
      "fi\n"
      "\n"
      "# Check again: rules added while the script waited would be overwritten too.\n"
      "EXISTING=$(other_lifecycle_rules)\n"
      "if [ \"$EXISTING\" != \"0\" ]; then\n"
      "  echo \"ERROR: Bucket $BUCKET now has $EXISTING other lifecycle rule(s); nothing was changed.\"\n"
      "  exit 1\n"
      "fi\n" +
      guarded_command(put, {&bucket}) + "\n" +
      guarded_line("echo \"Lifecycle rule applied to $BUCKET\"", {&bucket}) + "\n";

  const std::string resource =
      "resource \"aws_s3_bucket_lifecycle_configuration\" \"" + terraform_name("quillmere_abort_" + bucket.safe) +
      "\" {\n"
      "  bucket = \"" + bucket.safe + "\"\n"
      "\n"
      "  rule {\n"
      "    id     = \"" + kAbortRuleId + "\"\n"
      "    status = \"Enabled\"\n"
      "\n"
      "    abort_incomplete_multipart_upload {\n"
      "      days_after_initiation = 7\n"
      "    }\n"
      "  }\n"
      "}";
  const std::string terraform =
      "# Quillmere Remediation \xe2\x80\x94 " + rule_id() + "\n"
      "# Bucket: " + bucket.safe + "\n"
      "# Applying this replaces the bucket's whole lifecycle configuration: merge its existing rules into it first.\n"
      "\n" +
      guarded_command(resource, {&bucket}) + "\n";

  const std::string openops = slack_approval_runbook(
      "abort-incomplete-" + bucket.safe,
      {"S3 bucket " + bucket.safe + " has " + count_text(finding.evidence, "stale_upload_count") +
           " stale incomplete uploads",
       "Est. savings: $" + waste + "/mo"},
      "", guarded_action_line("      ", "apply abort-incomplete lifecycle rule", {&bucket}) + "\n");

  return Remediation(true, true, script, terraform, openops,
                     {"No existing lifecycle rules that would conflict",
                      "No active multipart uploads that should complete"},
                     10, {"Remove the abort-incomplete lifecycle rule from the bucket"}, true,
                     "None \xe2\x80\x94 only affects incomplete uploads, not completed objects");
}

BlastRadiusLevel IncompleteMultipartUploads::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                                 const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(IncompleteMultipartUploads);

}  // namespace quillmere
