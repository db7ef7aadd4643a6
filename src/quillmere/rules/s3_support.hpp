// What the S3 rules share. ListBuckets is account-wide, so every regional
// run sees every bucket; each run keeps only the buckets located in its own
// region, so a bucket is reported once, and its per-bucket calls go to a
// client of that region instead of relying on S3's redirect.
//
// The configuration reads below throw when they fail: an unreadable
// configuration is unknown, never "none". The lifecycle proposal texts keep
// a bucket's existing lifecycle rules, since S3 replaces the whole
// configuration on every write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/session.hpp"
#include "quillmere/core/impact_scope.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/rules/rule_support.hpp"

namespace quillmere {

// S3 Standard list price per GB-month (us-east-1, first tier): the S3 rules
// price bucket storage with it rather than asking Price List per bucket.
inline constexpr double kS3StandardPricePerGb = 0.023;

// The region a GetBucketLocation reply names: an absent, null or empty
// LocationConstraint is "us-east-1", the legacy "EU" is "eu-west-1".
std::string s3_bucket_region(const nlohmann::json& get_bucket_location_reply);

struct LocatedBucket {
  std::string name;
  nlohmann::json listing;  // the bucket's ListBuckets entry (Name, CreationDate)
};

// The account's buckets located in the run's region, in listing order. A
// failed listing fails the run; a bucket whose location cannot be read is
// skipped and recorded.
std::vector<LocatedBucket> buckets_in_run_region(const RuleRun& run, aws::Client& s3);

// The bucket's tags (NoSuchTagSet is none); none when the read failed, which
// is recorded and skips the bucket.
std::optional<TagMap> s3_bucket_tags(const RuleRun& run, aws::Client& s3, const std::string& bucket);

struct S3Lifecycle {
  bool configured = false;                        // the bucket has a lifecycle configuration
  nlohmann::json rules = nlohmann::json::array();  // its "Rules"
};

// The bucket's lifecycle configuration (NoSuchLifecycleConfiguration is
// "not configured"); none when the read failed, which is recorded and skips
// the bucket: an unknown configuration is neither "none" nor "covered".
std::optional<S3Lifecycle> s3_bucket_lifecycle(const RuleRun& run, aws::Client& s3, const std::string& bucket);

// What the bucket's event notifications say about its dependents: a topic,
// queue or Lambda notification marks them. A failed read is a failed probe
// (recorded through `run` when there is one), never "no dependents".
DependencyContext s3_notification_dependencies(aws::Client& s3, const std::string& bucket, const RuleRun* run);

// The impact_scope_reason text for that context, naming any failed probe.
std::string s3_notification_impact_reason(const DependencyContext& context);

// The first entry of a bucket configuration listing (`operation` being
// ListBucketMetricsConfigurations, ListBucketIntelligentTieringConfigurations,
// ...; `list_key` its reply's list). Pages are followed until one holds an
// entry, so a truncated listing never reads as "none"; none when no page
// holds one. Errors and malformed replies throw.
std::optional<nlohmann::json> s3_first_configuration(aws::Client& s3, const std::string& operation,
                                                     const std::string& bucket, const char* list_key);

// The bucket's lifecycle rules: an empty list for NoSuchLifecycleConfiguration
// (no configuration at all); any other error, or a "Rules" that is not a
// list, throws.
nlohmann::json s3_lifecycle_rules(aws::Client& s3, const std::string& bucket);

// The bash proposal that adds the lifecycle rule `lifecycle_rule_id` to the
// bucket beside its existing rules. Its header names the rule, the bucket and
// the monthly savings (`waste`), then `about_lines` ("# ..." lines, each with
// its line break). The current configuration is read (only
// NoSuchLifecycleConfiguration counts as no rules; any other failure aborts),
// merged in a mktemp directory with the new rule (`python_rule`: the rule as
// a Python dict literal, four-space indented lines), confirmed by typing YES,
// read again (a change since the first read aborts), and written. The write
// and `done_line` are guarded by the bucket name: commented out when
// sanitising altered it.
std::string s3_lifecycle_merge_script(const std::string& rule_id, const ShellValue& bucket, const std::string& waste,
                                      const std::string& about_lines, const std::string& lifecycle_rule_id,
                                      const std::string& python_rule, const std::string& notice_line,
                                      const std::string& done_line);

// The finding of a bucket: the confidence of `signals`, the waste and its
// discounted amount, and the ownership of a non-blank owner tag.
Finding s3_bucket_finding(const RuleRun& run, const std::string& bucket, const TagMap& tags,
                          const std::vector<ConfidenceSignal>& signals, OrderedJson evidence,
                          BlastRadiusLevel impact_scope, std::optional<double> monthly_waste);

// The largest daily BucketSizeBytes of the bucket's STANDARD storage over
// `lookback_days` (0 without datapoints); none when the read failed, which
// is recorded and skips the bucket.
std::optional<double> s3_standard_storage_bytes(const RuleRun& run, const std::string& bucket, int lookback_days);

// The Terraform snippet of a lifecycle proposal: the remediation header, a
// warning that the resource replaces the bucket's whole lifecycle
// configuration, and one aws_s3_bucket_lifecycle_configuration for the
// bucket named terraform_name(resource_name), holding `rule_block` (its
// indented "rule { ... }" lines). Commented out behind the review note when
// sanitising altered the bucket name: it would replace another bucket's rules.
std::string s3_lifecycle_terraform(const std::string& rule_id, const ShellValue& bucket,
                                   const std::string& resource_name, const std::string& rule_block);

}  // namespace quillmere
