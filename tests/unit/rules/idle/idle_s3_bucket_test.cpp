/*
 * Runs the idle-bucket rule against an in-memory AWS account and checks which buckets it reports,
 * what evidence and cost it attaches, and which API calls it makes on the way. A test describes
 * its buckets as plain data, account() turns them into a fake session with one answer per
 * operation, and a scan over that session returns findings in listing order. Tests that need
 * another answer register it on the session after account() and before the scan, relying on the
 * later registration to win. The session records the calls of every scan run on it, so assertions
 * about calls have to come before a second scan on the same session.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/pricing_client.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/idle/idle_s3_bucket.hpp"
#include "quillmere/rules/s3_support.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"
#include "support/fixed_pricing.hpp"

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::FakeSession;
using quillmere::testing::resource_ids;

namespace {

// Bytes in one GiB (2^30). Sizes are given to the fake in bytes, while the evidence field
// bucket_size_gb is expected in these units.
constexpr double kGiB = 1073741824.0;
// Fixed clock for the scans. The 60-day metric window, the scanned_at text and the expiry of
// exemption tags are all judged against it, so changing it changes expected values in several
// tests.
const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

// One bucket as the fake account serves it. Defaults: an idle bucket in
// eu-west-1 with request metrics, 1 GiB of Standard storage and no tags.
struct Bucket {
  // Tests fill this struct with designated initializers, which C++ accepts only in declaration
  // order. Moving a field breaks the tests that name it together with a neighbour.
  std::string name;
  json location = "eu-west-1";  // null: no LocationConstraint key at all
  json tags = json::array();    // a TagSet, or the error code as text
  json metrics_configs = json::array({{{"Id", "EntireBucket"}}});  // or the error code as text
  json objects = 42.0;          // largest NumberOfObjects; null: no datapoints
  // Each entry becomes one Sum datapoint of AllRequests. A null entry yields no datapoint, so
  // [null] reaches the rule as the same empty list that [] does.
  json request_sums = json::array({0.0});
  json size_bytes = kGiB;       // null: no datapoints
  json notifications = json::object();  // a reply, or the error code as text
};

// Returns a pointer into the given vector, or null when no bucket has the name. The pointer lasts
// only as long as that vector, which is why the handlers look the bucket up in their own copy on
// each call.
const Bucket* find_bucket(const std::vector<Bucket>& buckets, const std::string& name) {
  for (const auto& b : buckets)
    if (b.name == name) return &b;
  return nullptr;
}

// Returns the value of the named CloudWatch dimension, or "" when it is absent, so a caller cannot
// tell an absent dimension from a blank one. Params without a "Dimensions" key make at() throw.
std::string dimension(const json& params, const std::string& name) {
  for (const auto& d : params.at("Dimensions"))
    if (d.at("Name") == name) return d.at("Value");
  return "";
}

// Builds a session that answers for exactly these buckets in any region, as the "*" entries show.
// Because a call to the wrong region still succeeds, tests about regions have to inspect the
// recorded calls.
std::shared_ptr<FakeSession> account(std::vector<Bucket> buckets) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  json listed = json::array();
  for (const auto& b : buckets) listed.push_back({{"Name", b.name}, {"CreationDate", "2024-01-01T00:00:00Z"}});
  s->reply("s3", "*", "ListBuckets", {{"Buckets", listed}});
  // Wraps a per-bucket answer with the lookup by the "Bucket" parameter and a NoSuchBucket error
  // for unknown names. Both lambdas capture by value because the handlers run after account() has
  // returned, when its parameter no longer exists.
  auto by_bucket = [buckets](auto answer) {
    return [buckets, answer](const json& p) -> json {
      const Bucket* b = find_bucket(buckets, p.at("Bucket"));
      if (!b) throw aws::ServiceError("NoSuchBucket", "gone", "", 404);
      return answer(*b);
    };
  };
  s->handler("s3", "*", "GetBucketLocation", by_bucket([](const Bucket& b) {
    return b.location.is_null() ? json::object() : json{{"LocationConstraint", b.location}};
  }));
  s->handler("s3", "*", "GetBucketTagging", by_bucket([](const Bucket& b) -> json {
    // A string in place of a tag set is thrown as the error code. The status is 403 whatever the
    // code, so NoSuchTagSet and AccessDenied differ to the rule by code and not by status.
    if (b.tags.is_string()) throw aws::ServiceError(b.tags.get<std::string>(), "no", "GetBucketTagging", 403);
    return {{"TagSet", b.tags}};
  }));
  s->handler("s3", "*", "ListBucketMetricsConfigurations", by_bucket([](const Bucket& b) {
    if (b.metrics_configs.is_string())
      throw aws::ServiceError(b.metrics_configs.get<std::string>(), "no", "ListBucketMetricsConfigurations", 403);
    return json{{"IsTruncated", false}, {"MetricsConfigurationList", b.metrics_configs}};
  }));
  s->handler("s3", "*", "GetBucketNotificationConfiguration", by_bucket([](const Bucket& b) -> json {
    if (b.notifications.is_string())
      throw aws::ServiceError(b.notifications.get<std::string>(), "no", "GetBucketNotificationConfiguration", 403);
    return b.notifications;
  }));
  // The answer depends only on the bucket and MetricName. Filter, period, statistic and time
  // window are ignored here, so a wrong value in them shows up only in the recorded call.
  s->handler("cloudwatch", "*", "GetMetricStatistics", [buckets](const json& p) -> json {
    const Bucket* b = find_bucket(buckets, dimension(p, "BucketName"));
    if (!b) throw std::logic_error("metric for an unknown bucket");
    const std::string metric = p.at("MetricName");
    json points = json::array();
    // Adds a datapoint carrying just the one statistic. A null value adds nothing, which is how a
    // test says that CloudWatch has no data for the metric.
    auto add = [&](const char* stat, const json& v) {
      if (!v.is_null()) points.push_back({{"Timestamp", "2026-02-28T00:00:00Z"}, {stat, v}});
    };
    if (metric == "NumberOfObjects") add("Maximum", b->objects);
    if (metric == "BucketSizeBytes") add("Maximum", b->size_bytes);
    // One datapoint per entry, all with the same timestamp. With sums of 0 and 3 the rule has to
    // look at both points to see that the bucket is in use.
    if (metric == "AllRequests")
      for (const auto& v : b->request_sums) add("Sum", v);
    return {{"Datapoints", points}};
  });
  return s;
}

// Sets the clock and nothing else. Tests that need a cost estimator, an exemption checker or a
// degraded-read log add it to the returned params themselves.
ScanParams at_scan_time() {
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

// Lists the calls of one operation as "region:bucket", in the order they were made. It fits
// per-bucket operations only: params without "Bucket" are taken to be a metric query, and
// dimension() throws if they have no "Dimensions" either.
std::vector<std::string> calls_of(const FakeSession& s, const std::string& operation) {
  std::vector<std::string> out;
  for (const auto& c : s.calls())
    if (c.operation == operation) out.push_back(c.region + ":" + (c.params.contains("Bucket")
                                                                       ? c.params["Bucket"].get<std::string>()
                                                                       : dimension(c.params, "BucketName")));
  return out;
}

}  // namespace

TEST(IdleS3Bucket, DeclaresItselfAndRegisters) {
  const IdleS3Bucket rule;
  EXPECT_EQ(rule.rule_id(), "AWS-S3-005");
  EXPECT_EQ(rule.resource_type(), "s3:bucket");
  EXPECT_EQ(rule.category(), Category::IDLE);
  EXPECT_FALSE(rule.is_global());
  EXPECT_EQ(rule.required_permissions().size(), 6u);
  EXPECT_EQ(rule.required_permissions().front(), "s3:ListAllMyBuckets");
  const std::vector<std::string> ops = {"get_caller_identity", "list_buckets", "get_bucket_location",
                                        "get_bucket_tagging", "list_bucket_metrics_configurations",
                                        "get_metric_statistics", "get_bucket_notification_configuration"};
  // ASSERT rather than EXPECT, because the loop below indexes api_calls() by the length of ops and
  // would run past the end of a shorter list.
  ASSERT_EQ(rule.api_calls().size(), ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(rule.api_calls()[i].operation(), ops[i]);
    EXPECT_EQ(rule.api_calls()[i].fixed_count(), 1);
  }
  // Index 6 is get_bucket_notification_configuration, the last entry of ops.
  EXPECT_EQ(rule.api_calls()[6].call_pattern(), "per_resource_conditional");
  // The test only looks the id up and never registers it, so the rule must have put itself in the
  // registry before the test body runs.
  EXPECT_NE(registry::find("AWS-S3-005"), nullptr);
}

TEST(IdleS3Bucket, LocationConstraintNamesTheRegion) {
  // An absent, null or empty constraint stands for us-east-1, and the old value "EU" stands for
  // eu-west-1. Other values are region names already and pass through unchanged.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "us-east-1"},
      {{{"LocationConstraint", nullptr}}, "us-east-1"},
      {{{"LocationConstraint", ""}}, "us-east-1"},
      {{{"LocationConstraint", "EU"}}, "eu-west-1"},
      {{{"LocationConstraint", "eu-west-1"}}, "eu-west-1"},
      {{{"LocationConstraint", "ap-southeast-2"}}, "ap-southeast-2"},
  };
  for (const auto& [reply, region] : cases) EXPECT_EQ(s3_bucket_region(reply), region) << reply.dump();
}

TEST(IdleS3Bucket, ReportsEachBucketOnceInItsOwnRegionWithThatRegionsClients) {
  Bucket west{.name = "analytics-exports.eu", .tags = json::array({{{"Key", "Team"}, {"Value", "data"}}}),
              .size_bytes = 500e9};
  Bucket legacy_eu{.name = "legacy-eu-archive", .location = "EU"};
  Bucket east{.name = "old-east-logs", .location = ""};
  Bucket unset{.name = "no-constraint", .location = nullptr};
  // The regions are interleaved on purpose of the fixture's data: west, EU, then two that resolve
  // to us-east-1. Each scan has to pick its own from the full listing and keep the listing order.
  auto s = account({west, legacy_eu, east, unset});
  quillmere::testing::FixedPricing prices;
  CostEstimator estimator(prices, 0.2);
  auto p = at_scan_time();
  p.waste_pricing = &estimator;

  const auto eu = IdleS3Bucket().scan(*s, "eu-west-1", "tenant-a", p);
  EXPECT_EQ(resource_ids(eu), (std::vector<std::string>{"analytics-exports.eu", "legacy-eu-archive"}));
  // Per-bucket calls of eu-west-1 buckets go to eu-west-1, never through the other region.
  EXPECT_EQ(calls_of(*s, "GetBucketTagging"),
            (std::vector<std::string>{"eu-west-1:analytics-exports.eu", "eu-west-1:legacy-eu-archive"}));
  // rfind with position 0 can match only at the start, so the result 0 means the call has the
  // prefix "eu-west-1:".
  for (const auto& call : calls_of(*s, "GetMetricStatistics")) EXPECT_EQ(call.rfind("eu-west-1:", 0), 0u) << call;
  for (const auto& call : calls_of(*s, "GetBucketNotificationConfiguration"))
    EXPECT_EQ(call.rfind("eu-west-1:", 0), 0u) << call;

  const Finding& f = eu[0];
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.tenant_id, "tenant-a");
  EXPECT_EQ(f.scanned_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::LOW);
  // 500e9 bytes are 465.66 GiB, which at 0.023 a GiB comes to 10.71. The estimator was built with
  // 0.2, and 10.71 * (1 - 0.2) gives the adjusted 8.568.
  EXPECT_EQ(*f.estimated_monthly_waste_usd, 10.71);
  EXPECT_EQ(*f.adjusted_monthly_waste_usd, 8.568);
  const OrderedJson expected_evidence = {{"bucket_name", "analytics-exports.eu"},
                                         {"bucket_size_gb", 465.7},
                                         {"object_count", 42},
                                         {"total_requests_60d", 0},
                                         {"has_request_metrics", true},
                                         {"metrics_filter_id", "EntireBucket"},
                                         {"lookback_days", 60},
                                         {"impact_scope_reason", "No downstream dependencies detected"},
                                         {"cost_estimate_quality", "approximate"}};
  EXPECT_EQ(f.evidence, expected_evidence);
  // The evidence comparison above cannot catch this, since nlohmann::json treats 42 and 42.0 as
  // equal. The fake serves the count as 42.0, and the rule has to store it as an integer.
  EXPECT_TRUE(f.evidence["object_count"].is_number_integer());

  const auto us = IdleS3Bucket().scan(*s, "us-east-1", "tenant-a", p);
  EXPECT_EQ(resource_ids(us), (std::vector<std::string>{"old-east-logs", "no-constraint"}));
  EXPECT_EQ(us[0].region, "us-east-1");
  // No bucket lives in us-west-2, so the scan returns an empty list rather than buckets of other
  // regions.
  EXPECT_TRUE(IdleS3Bucket().scan(*s, "us-west-2", "tenant-a", p).empty());
}

// Each bucket departs from the idle default in one field, so its presence or absence in the
// findings comes down to that field. No request datapoints counts as idle once request metrics are
// configured, while no object datapoints counts as an empty bucket and is left out.
TEST(IdleS3Bucket, OnlyIdleBucketsWithObjectsAndRequestMetricsAreReported) {
  auto s = account({
      Bucket{.name = "busy", .request_sums = json::array({0.0, 3.0})},
      Bucket{.name = "all-zero-days", .request_sums = json::array({0.0, 0.0, 0.0})},
      Bucket{.name = "no-request-data", .request_sums = json::array()},
      Bucket{.name = "sum-missing", .request_sums = json::array({nullptr})},
      Bucket{.name = "no-metrics-config", .metrics_configs = json::array()},
      Bucket{.name = "metrics-denied", .metrics_configs = "AccessDenied"},
      Bucket{.name = "empty", .objects = 0.0},
      Bucket{.name = "no-object-data", .objects = nullptr},
      Bucket{.name = "no-size-data", .size_bytes = nullptr},
  });
  LogCapture logs;
  const auto findings = IdleS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time());
  EXPECT_EQ(resource_ids(findings),
            (std::vector<std::string>{"all-zero-days", "no-request-data", "sum-missing", "no-size-data"}));
  // A refused metrics-configuration listing counts as no request metrics.
  const auto debug = logs.at(spdlog::level::debug, "quillmere.rules.idle.idle_s3_bucket");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "Cannot check metrics config for metrics-denied");
  // no-size-data comes last in the listing and so last in the findings. An unknown size is
  // reported as 0 GB costing 0.0 instead of dropping the bucket, and without an estimator in the
  // params there is no adjusted figure.
  EXPECT_EQ(findings.back().evidence["bucket_size_gb"], 0.0);
  EXPECT_EQ(*findings.back().estimated_monthly_waste_usd, 0.0);
  EXPECT_FALSE(findings.back().adjusted_monthly_waste_usd);
  // Neither the bucket without request metrics nor the empty ones had their requests read.
  const auto metric_calls = calls_of(*s, "GetMetricStatistics");
  // Counts the metric queries made for one bucket. The expected numbers show the order of the
  // checks: configuration first (0 reads if it fails), then NumberOfObjects (1), then AllRequests
  // (2), and BucketSizeBytes only for a bucket that turned out idle.
  const auto reads = [&](const std::string& call) { return std::count(metric_calls.begin(), metric_calls.end(), call); };
  EXPECT_EQ(reads("eu-west-1:no-metrics-config"), 0);
  EXPECT_EQ(reads("eu-west-1:metrics-denied"), 0);
  EXPECT_EQ(reads("eu-west-1:empty"), 1);  // NumberOfObjects only
  EXPECT_EQ(reads("eu-west-1:no-object-data"), 1);
  EXPECT_EQ(reads("eu-west-1:busy"), 2);
}

TEST(IdleS3Bucket, SizeIsPricedUnroundedFromGibibytes) {
  // Bytes, the GiB figure rounded to one decimal for the evidence, and the monthly cost rounded to
  // cents. At 0.023 a GiB, 1024 GiB cost 23.552, expected as 23.55, and 5 GiB cost 0.115, expected
  // as 0.11.
  const std::vector<std::tuple<double, double, double>> cases = {
      {1024 * kGiB, 1024.0, 23.55}, {500e9, 465.7, 10.71}, {5 * kGiB, 5.0, 0.11}};
  for (const auto& [bytes, gb, waste] : cases) {
    auto s = account({Bucket{.name = "b", .size_bytes = bytes}});
    // Copied, not bound by reference: the vector returned by scan() is a temporary that dies at
    // the end of this statement. at(0) throws if nothing was reported, which fails the test.
    const auto f = IdleS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.evidence["bucket_size_gb"], gb);
    EXPECT_EQ(*f.estimated_monthly_waste_usd, waste);
  }
}

// Each round refuses one of the three metrics and answers the others as for an idle bucket, so the
// refusal alone decides. Treating it as "no data" would report a bucket whose use is unknown.
TEST(IdleS3Bucket, AFailedMetricReadIsNeverIdleness) {
  for (const std::string failing : {"NumberOfObjects", "AllRequests", "BucketSizeBytes"}) {
    auto s = account({Bucket{.name = "quiet"}});
    s->handler("cloudwatch", "*", "GetMetricStatistics", [failing](const json& p) -> json {
      if (p.at("MetricName") == failing) throw aws::ServiceError("AccessDenied", "no", "GetMetricStatistics", 403);
      // One point with both statistics serves whichever metric is asked for: Maximum 5 for objects
      // and size, Sum 0 for requests.
      return {{"Datapoints", json::array({{{"Timestamp", "2026-02-28T00:00:00Z"}, {"Maximum", 5.0}, {"Sum", 0.0}}})}};
    });
    LogCapture logs;
    EXPECT_TRUE(IdleS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()).empty()) << failing;
    EXPECT_TRUE(logs.contains("Skipping quiet: " + failing + " could not be read")) << failing;
  }
}

TEST(IdleS3Bucket, ReadsRequestsThroughTheFirstFilterAndFollowsConfigurationPages) {
  auto s = account({Bucket{.name = "two-filters"}, Bucket{.name = "no-id"}, Bucket{.name = "paged"}});
  s->handler("s3", "*", "ListBucketMetricsConfigurations", [](const json& p) -> json {
    const std::string b = p.at("Bucket");
    if (b == "two-filters") return {{"MetricsConfigurationList", json::array({{{"Id", "first"}}, {{"Id", "second"}}})}};
    if (b == "no-id") return {{"MetricsConfigurationList", json::array({json::object()})}};
    // The first page is empty but truncated, and the filter "late" is on the second. A rule that
    // stopped after one page would take this bucket for one without request metrics and drop it.
    if (!p.contains("ContinuationToken"))
      return {{"IsTruncated", true}, {"NextContinuationToken", "t2"}, {"MetricsConfigurationList", json::array()}};
    return {{"IsTruncated", false}, {"MetricsConfigurationList", json::array({{{"Id", "late"}}})}};
  });
  const auto findings = IdleS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time());
  ASSERT_EQ(resource_ids(findings), (std::vector<std::string>{"two-filters", "no-id", "paged"}));
  // A configuration without an Id still counts as having request metrics. The evidence then holds
  // null, and the query's FilterId reads back as "".
  EXPECT_EQ(findings[1].evidence["metrics_filter_id"], nullptr);
  EXPECT_EQ(findings[2].evidence["metrics_filter_id"], "late");
  std::map<std::string, std::string> filter_of;
  for (const auto& c : s->calls()) {
    if (c.operation == "GetMetricStatistics" && c.params["MetricName"] == "AllRequests") {
      // One day in seconds, so each Sum covers a single day of the window.
      EXPECT_EQ(c.params["Period"], 86400);
      EXPECT_EQ(c.params["Statistics"], json::array({"Sum"}));
      EXPECT_EQ(c.params["StartTime"], "2025-12-31T12:00:00+00:00");  // 60 days before the scan
      filter_of[dimension(c.params, "BucketName")] = dimension(c.params, "FilterId");
    }
  }
  EXPECT_EQ(filter_of, (std::map<std::string, std::string>{{"two-filters", "first"}, {"no-id", ""}, {"paged", "late"}}));
}

// The three buckets are idle by default and differ only in their tags. At the fixed scan time,
// 2026-03-01, the date 2099-01-01 still holds while 2026-01-01 has passed, so only the expired one
// is examined further.
TEST(IdleS3Bucket, ExemptAndParkedBucketsCostNoFurtherCall) {
  auto s = account({
      Bucket{.name = "exempt", .tags = json::array({{{"Key", "quillmere:exempt"}, {"Value", "2099-01-01"}}})},
      Bucket{.name = "parked", .tags = json::array({{{"Key", "quillmere:parked"}, {"Value", "true"}}})},
      Bucket{.name = "expired", .tags = json::array({{{"Key", "quillmere:exempt"}, {"Value", "2026-01-01"}}})},
  });
  ExemptionChecker checker;
  auto p = at_scan_time();
  p.exemption_checker = &checker;
  EXPECT_EQ(resource_ids(IdleS3Bucket().scan(*s, "eu-west-1", "t", p)), (std::vector<std::string>{"expired"}));
  // Checked before the scan below, which runs on the same session and adds calls for all three
  // buckets.
  EXPECT_EQ(calls_of(*s, "ListBucketMetricsConfigurations"), (std::vector<std::string>{"eu-west-1:expired"}));
  // Without a checker no bucket is skipped for its tags.
  EXPECT_EQ(IdleS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()).size(), 3u);
}

TEST(IdleS3Bucket, TagsAndOwnership) {
  auto s = account({
      Bucket{.name = "blank-owner", .tags = json::array({{{"Key", "Owner"}, {"Value", "   "}}})},
      Bucket{.name = "capital-key", .tags = json::array({{{"Key", "OWNER"}, {"Value", "ops"}}})},
      Bucket{.name = "creator", .tags = json::array({{{"Key", "created-by"}, {"Value", "ci"}}})},
      Bucket{.name = "no-tag-set", .tags = "NoSuchTagSet"},
      Bucket{.name = "tags-denied", .tags = "AccessDenied"},
  });
  LogCapture logs;
  DegradedReadLog degraded;
  auto params = at_scan_time();
  params.degraded_reads = &degraded;
  const auto findings = IdleS3Bucket().scan(*s, "eu-west-1", "t", params);
  // Refused tags: the exemption cannot be checked, so the bucket is skipped
  // and the skip recorded; NoSuchTagSet is simply no tags.
  ASSERT_EQ(findings.size(), 4u);
  // In listing order: a blank Owner value does not count, nor does the key in capitals, whereas
  // created-by does. The fourth entry is no-tag-set, as tags-denied gives no finding.
  const std::vector<OwnershipSignal> expected = {OwnershipSignal::UNOWNED, OwnershipSignal::UNOWNED,
                                                 OwnershipSignal::OWNED, OwnershipSignal::UNOWNED};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(findings[i].ownership_signal, expected[i]) << i;
  EXPECT_TRUE(findings[3].tags.empty());
  // No exemption checker is set in these params, yet the refused read still skips the bucket. The
  // log entry is what tells a caller that the result is incomplete.
  const auto reads = degraded.take();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].resource_id, "tags-denied");
  EXPECT_EQ(reads[0].operation, "GetBucketTagging");
  EXPECT_EQ(reads[0].error_code, "AccessDenied");
  EXPECT_TRUE(logs.contains("Failed to fetch tags for tags-denied"));
  EXPECT_FALSE(logs.contains("Failed to fetch tags for no-tag-set"));
}

TEST(IdleS3Bucket, ListingFailuresAndSkippedLocations) {
  {
    // A refused listing fails the run: "no buckets" would be a silent wrong answer.
    auto s = account({Bucket{.name = "b"}});
    s->error("s3", "*", "ListBuckets", "AccessDenied");
    EXPECT_THROW(IdleS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()), aws::ServiceError);
  }
  {
    auto s = account({Bucket{.name = "b"}});
    // The account id goes into each finding, so a failed identity call also ends the scan with an
    // exception instead of an empty result.
    s->error("sts", "*", "GetCallerIdentity", "ExpiredToken");
    EXPECT_THROW(IdleS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()), aws::ServiceError);
  }
  {
    // Every page of the listing is read; a bucket whose location is refused is skipped.
    auto s = account({Bucket{.name = "page-one"}, Bucket{.name = "page-two"}, Bucket{.name = "hidden"}});
    // Replaces only the listing. Tags, metrics and notifications still come from account(), so the
    // names used here must also be among its buckets.
    s->pages("s3", "*", "ListBuckets",
             {{{"Buckets", json::array({{{"Name", "page-one"}}, {{"Name", "hidden"}}})}},
              {{"Buckets", json::array({{{"Name", "page-two"}}})}}});
    s->handler("s3", "*", "GetBucketLocation", [](const json& p) -> json {
      if (p.at("Bucket") == "hidden") throw aws::ServiceError("AccessDenied", "no", "GetBucketLocation", 403);
      return {{"LocationConstraint", "eu-west-1"}};
    });
    EXPECT_EQ(resource_ids(IdleS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time())),
              (std::vector<std::string>{"page-one", "page-two"}));
    // Two tag reads for three listed buckets: the one with the refused location was dropped before
    // its tags were asked for.
    EXPECT_EQ(calls_of(*s, "GetBucketTagging").size(), 2u);
  }
}

TEST(IdleS3Bucket, ImpactScopeFromEventNotifications) {
  // A non-empty topic, queue or Lambda list raises the level to MEDIUM, while an empty list or an
  // EventBridge entry alone leaves it LOW. A string is an error code that the fake throws, and a
  // failed read gives MEDIUM.
  const std::vector<std::pair<json, BlastRadiusLevel>> cases = {
      {json::object(), BlastRadiusLevel::LOW},
      {{{"EventBridgeConfiguration", json::object()}}, BlastRadiusLevel::LOW},
      {{{"TopicConfigurations", json::array()}, {"QueueConfigurations", json::array({{{"QueueArn", "q"}}})}},
       BlastRadiusLevel::MEDIUM},
      {{{"LambdaFunctionConfigurations", json::array({{{"LambdaFunctionArn", "f"}}})}}, BlastRadiusLevel::MEDIUM},
      {"AccessDenied", BlastRadiusLevel::MEDIUM},  // unknown is not "none"
      {"NoSuchBucket", BlastRadiusLevel::MEDIUM},
  };
  for (const auto& [reply, level] : cases) {
    auto s = account({Bucket{.name = "b", .notifications = reply}});
    LogCapture logs;
    EXPECT_EQ(IdleS3Bucket().assess_impact_scope(*s, {{"Name", "b"}}, "eu-west-1"), level) << reply.dump();
    // The direct call must write nothing under the rule's own logger, even when the read fails.
    // The loop runs before the scan so that the scan's messages are not counted.
    for (const auto& r : logs.records()) EXPECT_NE(r.logger, "quillmere.rules.idle.idle_s3_bucket") << r.message;
    const auto f = IdleS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.impact_scope, level) << reply.dump();
    const std::string reason = f.evidence["impact_scope_reason"];
    if (reply.is_string()) {
      EXPECT_EQ(reason, "Event notifications could not be checked (GetBucketNotificationConfiguration: " +
                            reply.get<std::string>() + "); downstream dependencies unknown");
      // A failed read is also listed by operation and code, so it can be told apart from a MEDIUM
      // caused by real notifications.
      EXPECT_EQ(f.evidence["failed_probes"],
                json::array({"GetBucketNotificationConfiguration: " + reply.get<std::string>()}));
    } else {
      EXPECT_EQ(reason, level == BlastRadiusLevel::MEDIUM ? "Bucket has event notifications configured (SNS/SQS/Lambda)"
                                                          : "No downstream dependencies detected");
    }
  }
  // Without "Name" the probe asks about the empty bucket name.
  FakeSession s;
  s.reply("s3", "*", "GetBucketNotificationConfiguration", json::object());
  EXPECT_EQ(IdleS3Bucket().assess_impact_scope(s, json::object(), "us-east-1"), BlastRadiusLevel::LOW);
  EXPECT_EQ(s.calls().at(0).params, (json{{"Bucket", ""}}));
}

TEST(IdleS3Bucket, ProposalIsAnAdvisoryRunbook) {
  const IdleS3Bucket rule;
  Finding f{.region = "eu-west-1", .resource_id = "logs.team-a.example", .evidence = {{"bucket_size_gb", 12.3}}};
  const auto r = rule.generate_remediation(f);
  EXPECT_EQ(*r.openops(),
            "name: review-idle-logs.team-a.example\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        S3 bucket logs.team-a.example (12.3 GB) has had zero requests\n"
            "        for 60+ days. Review for archival or deletion.\n"
            "  - approve:\n"
            "      timeout: 48h\n");
  EXPECT_FALSE(r.cli_script().has_value());
  EXPECT_FALSE(r.terraform().has_value());
  EXPECT_FALSE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 30);
  // The escapes are the UTF-8 bytes of an em dash. The space after \x94 has to stay, because a hex
  // escape takes in every hex digit that follows and would swallow the "a" of "advisory".
  EXPECT_EQ(r.rollback_steps(), std::vector<std::string>{"No action taken \xe2\x80\x94 advisory only"});
  EXPECT_EQ(r.risk_summary(), "Advisory \xe2\x80\x94 review bucket contents before taking action");
  // Generating twice from the same finding gives equal proposals, so nothing in them may depend on
  // the clock or on a counter.
  EXPECT_EQ(r, rule.generate_remediation(f));

  // The size is printed as the evidence holds it: 0.0 keeps its decimal, the integer 7 gains none,
  // and an absent key reads as 0.
  const std::vector<std::pair<OrderedJson, std::string>> sizes = {
      {OrderedJson::object(), "(0 GB)"}, {{{"bucket_size_gb", 0.0}}, "(0.0 GB)"}, {{{"bucket_size_gb", 7}}, "(7 GB)"}};
  for (const auto& [evidence, text] : sizes) {
    Finding g{.resource_id = "b", .evidence = evidence};
    EXPECT_NE(rule.generate_remediation(g).openops()->find(text), std::string::npos) << text;
  }

  // A name no real bucket can have cannot add YAML of its own.
  Finding hostile{.resource_id = "x\n  - execute:\n      action: rm -rf /"};
  const std::string runbook = *rule.generate_remediation(hostile).openops();
  EXPECT_EQ(runbook.find("\n  - execute"), std::string::npos);
  // Ten line breaks, the same as in the ordinary runbook above, so the name has added no line
  // wherever it appears.
  EXPECT_EQ(std::count(runbook.begin(), runbook.end(), '\n'), 10);
  // The line breaks are removed and the remaining characters kept. The value is put in quotes,
  // unlike the plain name above, since ": " inside an unquoted YAML value would be read as a key.
  EXPECT_EQ(runbook.substr(0, runbook.find('\n')), "name: \"review-idle-x  - execute:      action: rm -rf /\"");
}
