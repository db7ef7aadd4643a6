/*
 * Runs the S3 rule for incomplete multipart uploads against a fake account and checks its
 * findings, the AWS calls it makes and the remediation it proposes. The scan tests describe
 * buckets as plain records, account turns them into handlers keyed by bucket name, and the rule
 * scans that session for one region at a fixed time. For each bucket the rule reads the location,
 * then tags, lifecycle, uploads and parts, and several tests count calls to show that an excluded
 * bucket is asked nothing further. Paged or failing replies are registered on the session after
 * account and before the scan. The last tests compare the generated texts, then run the shell
 * script with a fake aws command.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <tuple>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/pricing_client.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/orphaned/incomplete_multipart_uploads.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "support/bash_sandbox.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"
#include "support/fixed_pricing.hpp"

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::BashSandbox;
using quillmere::testing::FakeSession;
using quillmere::testing::resource_ids;

namespace {

constexpr double kGiB = 1073741824.0;
const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

// Gives the time that lies this many days before kScan, as text. Fractions work, 45.5 days being
// 3931200 seconds, and a negative number gives a time after the scan.
std::string days_before_scan(double days) {
  return isoformat(kScan - std::chrono::duration_cast<Micros>(std::chrono::duration<double>(days * 86400)));
}

// Key and UploadId both derive from the id: "p2" becomes the key data/p2.bin, which is the text a
// warning about that upload is expected to show.
json upload(const std::string& id, double age_days) {
  return {{"Key", "data/" + id + ".bin"}, {"UploadId", id}, {"Initiated", days_before_scan(age_days)}};
}

// One bucket as the fake account serves it. Defaults: a bucket in
// eu-west-1 without tags, lifecycle configuration or uploads.
struct Bucket {
  std::string name;
  json location = "eu-west-1";
  json tags = json::array();                       // a TagSet, or the error code as text
  json lifecycle = "NoSuchLifecycleConfiguration";  // "Rules", or the error code as text
  json uploads = json::array();                    // "Uploads", or the error code as text
  // An upload without an entry here has an empty part list, so it counts as stale when old enough
  // but adds no bytes.
  std::map<std::string, json> parts{};             // UploadId -> "Parts", or the error code as text
};

// Makes the text form of a Bucket field a failed call with that text as its error code. This also
// covers S3 answers such as NoSuchLifecycleConfiguration, which arrive as errors although they
// only mean that nothing is configured.
[[noreturn]] void fail_with(const json& code, const char* operation) {
  throw aws::ServiceError(code.get<std::string>(), "refused", operation, 403);
}

// Builds the session from the bucket records: fixed replies for the identity and the bucket list,
// and one handler per bucket operation. Listing order is the order of the argument, which the
// expected findings and degraded reads rely on.
std::shared_ptr<FakeSession> account(std::vector<Bucket> buckets) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  json listed = json::array();
  for (const auto& b : buckets) listed.push_back({{"Name", b.name}, {"CreationDate", "2024-01-01T00:00:00Z"}});
  s->reply("s3", "*", "ListBuckets", {{"Buckets", listed}});
  // Wraps an answer function into a handler that finds the bucket by the Bucket parameter and
  // throws NoSuchBucket for an unknown one. The request is passed on as well, because ListParts
  // also has to look at the UploadId. The buckets are copied into the handler, so it does not
  // depend on the caller's vector.
  auto by_bucket = [buckets](auto answer) {
    return [buckets, answer](const json& p) -> json {
      for (const auto& b : buckets)
        if (b.name == p.at("Bucket")) return answer(b, p);
      throw aws::ServiceError("NoSuchBucket", "gone", "", 404);
    };
  };
  s->handler("s3", "*", "GetBucketLocation", by_bucket([](const Bucket& b, const json&) {
    // A null location is served as a reply without LocationConstraint, while an empty string is
    // served as it stands. S3 names no region for buckets in us-east-1.
    return b.location.is_null() ? json::object() : json{{"LocationConstraint", b.location}};
  }));
  s->handler("s3", "*", "GetBucketTagging", by_bucket([](const Bucket& b, const json&) -> json {
    if (b.tags.is_string()) fail_with(b.tags, "GetBucketTagging");
    return {{"TagSet", b.tags}};
  }));
  s->handler("s3", "*", "GetBucketLifecycleConfiguration", by_bucket([](const Bucket& b, const json&) -> json {
    if (b.lifecycle.is_string()) fail_with(b.lifecycle, "GetBucketLifecycleConfiguration");
    return {{"Rules", b.lifecycle}};
  }));
  s->handler("s3", "*", "ListMultipartUploads", by_bucket([](const Bucket& b, const json&) -> json {
    if (b.uploads.is_string()) fail_with(b.uploads, "ListMultipartUploads");
    return {{"Bucket", b.name}, {"IsTruncated", false}, {"Uploads", b.uploads}};
  }));
  s->handler("s3", "*", "ListParts", by_bucket([](const Bucket& b, const json& p) -> json {
    const auto it = b.parts.find(p.at("UploadId"));
    if (it == b.parts.end()) return {{"Parts", json::array()}};
    if (it->second.is_string()) fail_with(it->second, "ListParts");
    return {{"Parts", it->second}};
  }));
  return s;
}

// Gives the parts ascending numbers from 1, as S3 numbers them, and cuts each size to whole bytes.
// The sum of the sizes is what the tests expect as the size of the upload.
json parts_of(std::initializer_list<double> sizes) {
  json parts = json::array();
  int n = 1;
  for (const double size : sizes) parts.push_back({{"PartNumber", n++}, {"Size", static_cast<long long>(size)}});
  return parts;
}

// Fixes the clock and nothing else, so a scan with these parameters has no exemption checker,
// estimator or degraded-read log unless the test adds it.
ScanParams at_scan_time() {
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

// Writes each call as "region:bucket", so one comparison shows both which bucket was asked and
// which region's endpoint was used. Calls without a Bucket parameter, such as ListBuckets, end in
// the colon.
std::vector<std::string> calls_of(const FakeSession& s, const std::string& operation) {
  std::vector<std::string> out;
  for (const auto& c : s.calls())
    if (c.operation == operation) out.push_back(c.region + ":" + c.params.value("Bucket", ""));
  return out;
}

}  // namespace

TEST(IncompleteMultipartUploads, DeclaresItselfAndRegisters) {
  const IncompleteMultipartUploads rule;
  EXPECT_EQ(rule.rule_id(), "AWS-S3-003");
  EXPECT_EQ(rule.resource_type(), "s3:bucket");
  EXPECT_EQ(rule.category(), Category::ORPHANED);
  EXPECT_FALSE(rule.is_global());
  EXPECT_TRUE(rule.thresholds().empty());
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"s3:ListAllMyBuckets", "s3:GetBucketLocation", "s3:ListBucketMultipartUploads",
                                      "s3:ListMultipartUploadParts", "s3:GetLifecycleConfiguration",
                                      "s3:GetBucketTagging"}));
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"get_caller_identity", "fixed"},
      {"list_buckets", "fixed"},
      {"get_bucket_location", "per_resource"},
      {"get_bucket_tagging", "per_resource_conditional"},
      {"get_bucket_lifecycle_configuration", "per_resource_conditional"},
      {"list_multipart_uploads", "per_resource_conditional"},
      {"list_parts", "per_resource_conditional"}};
  // Stops the test on a different length, since the loop below indexes both lists by the same
  // position.
  ASSERT_EQ(rule.api_calls().size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(rule.api_calls()[i].operation(), calls[i].first);
    EXPECT_EQ(rule.api_calls()[i].call_pattern(), calls[i].second);
    EXPECT_EQ(rule.api_calls()[i].fixed_count(), 1);
  }
  EXPECT_TRUE(rule.api_calls()[0].note().empty());
  EXPECT_NE(registry::find("AWS-S3-003"), nullptr);
  // A session without any replies: the impact scope must be LOW without asking AWS anything.
  FakeSession s;
  EXPECT_EQ(rule.assess_impact_scope(s, json::object(), "any"), BlastRadiusLevel::LOW);
  EXPECT_TRUE(s.calls().empty());
}

// Two buckets in different regions are scanned region by region. With uploads 45.5, 9 and 3 days
// old and a limit of seven days, the first bucket has two stale uploads, holding 8 + 1 + 1 = 10
// GiB. At 0.023 per GB that is 0.23.
TEST(IncompleteMultipartUploads, ReportsStaleUploadsOnceInTheBucketsOwnRegion) {
  Bucket west{.name = "media-uploads.eu",
              .tags = json::array({{{"Key", "Team"}, {"Value", "media"}}}),
              .uploads = json::array({upload("u-old", 45.5), upload("u-mid", 9.0), upload("u-new", 3.0)}),
              .parts = {{"u-old", parts_of({8 * kGiB, kGiB})}, {"u-mid", parts_of({kGiB})}, {"u-new", parts_of({kGiB})}}};
  // The empty location stands for us-east-1, so this bucket must be absent from the eu-west-1 scan
  // and be the only finding of the us-east-1 scan. Its upload has no parts entry and therefore no
  // stored bytes.
  Bucket east{.name = "east-drops", .location = "", .uploads = json::array({upload("e1", 9.0)})};
  auto s = account({west, east});
  quillmere::testing::FixedPricing prices;
  // The second argument acts as a discount: 0.23 * (1 - 0.2) = 0.184, which is kept without
  // rounding to cents.
  CostEstimator estimator(prices, 0.2);
  auto p = at_scan_time();
  p.waste_pricing = &estimator;

  const auto eu = IncompleteMultipartUploads().scan(*s, "eu-west-1", "tenant-a", p);
  ASSERT_EQ(resource_ids(eu), std::vector<std::string>{"media-uploads.eu"});
  // The bucket in the other region is located but then left alone: no tag, lifecycle or upload
  // request may name it, and those for the local bucket are made once each.
  for (const char* op : {"GetBucketTagging", "GetBucketLifecycleConfiguration", "ListMultipartUploads"}) {
    EXPECT_EQ(calls_of(*s, op), std::vector<std::string>{"eu-west-1:media-uploads.eu"}) << op;
  }
  // The fresh upload is neither counted nor sized.
  EXPECT_EQ(calls_of(*s, "ListParts").size(), 2u);

  const Finding& f = eu[0];
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.tenant_id, "tenant-a");
  EXPECT_EQ(f.rule_id, "AWS-S3-003");
  EXPECT_EQ(f.category, Category::ORPHANED);
  EXPECT_EQ(f.scanned_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::LOW);
  EXPECT_EQ(*f.estimated_monthly_waste_usd, 0.23);
  EXPECT_EQ(*f.adjusted_monthly_waste_usd, 0.184);
  EXPECT_FALSE(f.remediation.has_value());
  // The whole object is compared, so an extra or missing key fails too. lookback_days is the age
  // rounded to a whole number, with 45.5 going to the even neighbour 46.
  const OrderedJson expected = {{"stale_upload_count", 2},
                                {"max_age_days", 45.5},
                                {"estimated_size_gb", 10.0},
                                {"sized_upload_count", 2},
                                {"has_abort_lifecycle_rule", false},
                                {"lookback_days", 46.0},
                                {"impact_scope_reason",
                                 "Aborting stale incomplete uploads does not affect completed objects"},
                                {"cost_estimate_quality", "approximate"}};
  EXPECT_EQ(f.evidence, expected);
  // JSON comparison treats 46 and 46.0 as equal, so the number types need checks of their own;
  // they decide whether the evidence is written with a decimal point.
  EXPECT_TRUE(f.evidence["lookback_days"].is_number_float());
  EXPECT_TRUE(f.evidence["stale_upload_count"].is_number_integer());

  // Runs on the same session but without an estimator, which is why the adjusted amount is missing
  // although an estimated amount of zero is given.
  const auto us = IncompleteMultipartUploads().scan(*s, "us-east-1", "tenant-a", at_scan_time());
  ASSERT_EQ(resource_ids(us), std::vector<std::string>{"east-drops"});
  EXPECT_EQ(us[0].confidence, Confidence::MEDIUM);  // one upload, 9 days old
  EXPECT_EQ(us[0].ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(*us[0].estimated_monthly_waste_usd, 0.0);  // no stored parts: reported at $0
  EXPECT_FALSE(us[0].adjusted_monthly_waste_usd);
  EXPECT_EQ(us[0].evidence["estimated_size_gb"], 0.0);
  // A region that holds none of the buckets gives an empty result, not an error.
  EXPECT_TRUE(IncompleteMultipartUploads().scan(*s, "ap-south-1", "t", at_scan_time()).empty());
}

// Each row puts a single upload into a bucket, so whether the bucket is reported depends on that
// one upload being stale.
TEST(IncompleteMultipartUploads, StalenessIsMeasuredFromInitiatedToTheScan) {
  struct Case {
    const char* what;
    json entry;
    bool stale;
    double age_days;
  };
  // Seven days is included in the limit. The age is compared before it is rounded: 6.99 days would
  // be 7.0 to one decimal and still is not stale. From 20 February to 1 March 2026, both at noon,
  // are 9 days, whether the text ends in Z or names no zone. An upload without a usable start time
  // is skipped, while one without Key or UploadId still counts.
  const std::vector<Case> cases = {
      {"exactly seven days", upload("a", 7.0), true, 7.0},
      {"just short of seven days", upload("b", 6.99), false, 0},
      {"in the future", upload("c", -2.0), false, 0},
      {"no time zone is UTC", {{"Key", "k"}, {"UploadId", "d"}, {"Initiated", "2026-02-20T12:00:00"}}, true, 9.0},
      {"Z suffix", {{"Key", "k"}, {"UploadId", "e"}, {"Initiated", "2026-02-20T12:00:00Z"}}, true, 9.0},
      {"ties round to even tenths", upload("f", 7.25), true, 7.2},
      {"no Initiated", {{"Key", "k"}, {"UploadId", "g"}}, false, 0},
      {"null Initiated", {{"Key", "k"}, {"UploadId", "h"}, {"Initiated", nullptr}}, false, 0},
      {"no Key or UploadId", {{"Initiated", days_before_scan(12.5)}}, true, 12.5},
  };
  for (const auto& c : cases) {
    auto s = account({Bucket{.name = "b", .uploads = json::array({c.entry})}});
    const auto findings = IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", at_scan_time());
    ASSERT_EQ(findings.size(), c.stale ? 1u : 0u) << c.what;
    // A row that is not stale has no finding to look at, so the checks on its evidence are left
    // out.
    if (!c.stale) continue;
    EXPECT_EQ(findings[0].evidence["max_age_days"], c.age_days) << c.what;
    // The lookback is the age rounded half to even: 12.5 days gives 12.0 and 7.2 gives 7.0.
    EXPECT_EQ(findings[0].evidence["lookback_days"], py_round(c.age_days, 0)) << c.what;
  }
  // An upload without Key or UploadId is sized under empty texts.
  auto s = account({Bucket{.name = "b", .uploads = json::array({{{"Initiated", days_before_scan(8)}}})}});
  // The findings are not used here; this scan runs only for the calls it leaves on the session.
  IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", at_scan_time());
  for (const auto& c : s->calls()) {
    if (c.operation == "ListParts") {
      // The parameters are compared as a whole, so the first part request may carry no page
      // marker, and the missing fields must be sent as empty strings rather than left out.
      EXPECT_EQ(c.params, (json{{"Bucket", "b"}, {"Key", ""}, {"UploadId", ""}}));
    }
  }
}

// Twelve uploads of 1 GiB are 8 to 19 days old, so all are stale. Only ten part listings are made,
// which limits the calls for a bucket with many uploads. The first ten in listing order are taken,
// not the oldest: u10 and u11 are the two oldest and remain unsized, yet u11 still sets
// max_age_days to 19. The size is therefore that of ten uploads, and sized_upload_count tells the
// reader so.
TEST(IncompleteMultipartUploads, CountsEveryStaleUploadButSizesTheFirstTen) {
  json uploads = json::array();
  std::map<std::string, json> parts;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "u" + std::to_string(i);
    uploads.push_back(upload(id, 8.0 + i));
    parts[id] = parts_of({kGiB});
  }
  auto s = account({Bucket{.name = "b", .uploads = uploads, .parts = parts}});
  const auto f = IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
  EXPECT_EQ(f.evidence["stale_upload_count"], 12);
  EXPECT_EQ(f.evidence["sized_upload_count"], 10);
  EXPECT_EQ(f.evidence["estimated_size_gb"], 10.0);
  EXPECT_EQ(f.evidence["max_age_days"], 19.0);
  EXPECT_EQ(*f.estimated_monthly_waste_usd, 0.23);
  std::vector<std::string> sized;
  for (const auto& c : s->calls())
    if (c.operation == "ListParts") sized.push_back(c.params["UploadId"]);
  EXPECT_EQ(sized, (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4", "u5", "u6", "u7", "u8", "u9"}));
}

// Each row stores one part of the given size. 1.5e9 bytes are 1.397 GB, shown as 1.4 and priced at
// 0.0321, so 0.03. For 5 GB the product 0.115 has to come out as 0.11. No bytes at all gives an
// amount of 0.0, not a missing one.
TEST(IncompleteMultipartUploads, WastePricesStandardStorageRoundedHalfToEven) {
  const std::vector<std::tuple<double, double, double>> cases = {
      {10 * kGiB, 10.0, 0.23}, {5 * kGiB, 5.0, 0.11}, {1.5e9, 1.4, 0.03}, {0, 0.0, 0.0}};
  for (const auto& [bytes, gb, waste] : cases) {
    auto s = account({Bucket{.name = "b", .uploads = json::array({upload("u", 10)}), .parts = {{"u", parts_of({bytes})}}}});
    const auto f = IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.evidence["estimated_size_gb"], gb) << bytes;
    EXPECT_EQ(*f.estimated_monthly_waste_usd, waste) << bytes;
  }
}

TEST(IncompleteMultipartUploads, FollowsUploadAndPartPages) {
  auto s = account({Bucket{.name = "b"}});
  // The upload on the first page is only 2 days old, so a scan that stopped there would report
  // nothing. The second page holds the two stale ones.
  s->pages("s3", "*", "ListMultipartUploads",
           {{{"IsTruncated", true}, {"NextKeyMarker", "k"}, {"NextUploadIdMarker", "u1"},
             {"Uploads", json::array({upload("u1", 2.0)})}},
            {{"IsTruncated", false}, {"Uploads", json::array({upload("u2", 20.0), upload("u3", 30.0)})}}});
  // Each stale upload is answered with two pages of one 1 GiB part. Two uploads times two pages
  // make the 4.0 GB expected below; reading only first pages would give 2.0.
  s->pages("s3", "*", "ListParts",
           {{{"IsTruncated", true}, {"NextPartNumberMarker", 1}, {"Parts", parts_of({kGiB})}},
            {{"IsTruncated", false}, {"Parts", parts_of({kGiB})}}});
  const auto f = IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
  // The stale uploads of the second page count, and each is sized over both pages of its parts.
  EXPECT_EQ(f.evidence["stale_upload_count"], 2);
  EXPECT_EQ(f.evidence["max_age_days"], 30.0);
  EXPECT_EQ(f.evidence["estimated_size_gb"], 4.0);
}

TEST(IncompleteMultipartUploads, AnAbortRuleOrAnUnknownLifecycleKeepsTheBucketOut) {
  struct Case {
    const char* what;
    json lifecycle;
    bool reported;
  };
  const json abort = {{"DaysAfterInitiation", 3}};
  // A bucket is kept out only by a rule whose Status is "Enabled" and whose abort setting is not
  // empty. A disabled rule, one without a Status or one with an empty abort object does not count.
  // A rule limited to the prefix tmp/ does count, although it leaves the uploads under other keys
  // alone.
  const std::vector<Case> cases = {
      {"no configuration", "NoSuchLifecycleConfiguration", true},
      {"no rules", json::array(), true},
      {"abort rule disabled", json::array({{{"Status", "Disabled"}, {"AbortIncompleteMultipartUpload", abort}}}), true},
      {"abort rule without status", json::array({{{"AbortIncompleteMultipartUpload", abort}}}), true},
      {"enabled rule without abort", json::array({{{"Status", "Enabled"}, {"Expiration", {{"Days", 30}}}}}), true},
      {"enabled rule with empty abort", json::array({{{"Status", "Enabled"}, {"AbortIncompleteMultipartUpload",
                                                                               json::object()}}}), true},
      {"enabled abort rule on a prefix",
       json::array({{{"Status", "Enabled"}, {"Filter", {{"Prefix", "tmp/"}}}, {"AbortIncompleteMultipartUpload", abort}}}),
       false},
      {"lifecycle read refused", "AccessDenied", false},
  };
  for (const auto& c : cases) {
    auto s = account({Bucket{.name = "b", .lifecycle = c.lifecycle, .uploads = json::array({upload("u", 10)})}});
    DegradedReadLog degraded;
    auto p = at_scan_time();
    p.degraded_reads = &degraded;
    EXPECT_EQ(IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", p).size(), c.reported ? 1u : 0u) << c.what;
    // The lifecycle is read before the uploads are listed, so a bucket that is kept out costs no
    // listing request.
    EXPECT_EQ(s->count("s3", "ListMultipartUploads"), c.reported ? 1 : 0) << c.what;
    const auto reads = degraded.take();
    // Only the refused read is a degraded one; "no configuration" is an answer.
    ASSERT_EQ(reads.size(), c.lifecycle == "AccessDenied" ? 1u : 0u) << c.what;
    if (!reads.empty()) {
      EXPECT_EQ(reads[0].operation, "GetBucketLifecycleConfiguration");
      EXPECT_EQ(reads[0].error_code, "AccessDenied");
      EXPECT_EQ(reads[0].resource_id, "b");
    }
  }
}

// Four buckets cover the reads that can fail. Refused tags or a refused upload listing leave the
// bucket out, NoSuchTagSet is simply an answer meaning no tags, and a failed part listing keeps
// the finding but takes away its size and price.
TEST(IncompleteMultipartUploads, FailedReadsSkipTheBucketOrLeaveItUnpriced) {
  LogCapture logs;
  DegradedReadLog degraded;
  auto p = at_scan_time();
  p.degraded_reads = &degraded;
  json ten = json::array();
  std::map<std::string, json> parts;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(upload("p" + std::to_string(i), 10));
    parts["p" + std::to_string(i)] = parts_of({kGiB});
  }
  // One of the ten part listings fails after two have worked. The nine others would add up to 9
  // GB, a figure that looks complete but is too low, so the rule has to report the size as
  // unknown.
  parts["p2"] = "InternalError";
  auto s = account({
      Bucket{.name = "tags-refused", .tags = "AccessDenied", .uploads = json::array({upload("u", 10)})},
      Bucket{.name = "no-tag-set", .tags = "NoSuchTagSet", .uploads = json::array({upload("u", 10)})},
      Bucket{.name = "uploads-refused", .uploads = "AccessDenied"},
      Bucket{.name = "part-refused", .uploads = ten, .parts = parts},
  });
  const auto findings = IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", p);
  ASSERT_EQ(resource_ids(findings), (std::vector<std::string>{"no-tag-set", "part-refused"}));
  EXPECT_TRUE(findings[0].tags.empty());

  // A part listing that failed: the stale uploads stand, their size and price are unknown, not short.
  const Finding& unpriced = findings[1];
  EXPECT_EQ(unpriced.evidence["stale_upload_count"], 10);
  EXPECT_TRUE(unpriced.evidence["estimated_size_gb"].is_null());
  EXPECT_EQ(unpriced.evidence["cost_estimate_quality"], "unknown");
  EXPECT_FALSE(unpriced.estimated_monthly_waste_usd);
  EXPECT_FALSE(unpriced.adjusted_monthly_waste_usd);
  // The warning names the bucket and key of the upload, data/p2.bin being the key that upload()
  // gives to the id "p2".
  EXPECT_TRUE(logs.contains("Cannot list parts for part-refused/data/p2.bin"));
  EXPECT_TRUE(logs.contains("Cannot list multipart uploads for uploads-refused"));

  // One record for each failed read, in bucket order. The bucket without a tag set is missing on
  // purpose, because its reply was an answer and not a failure.
  std::vector<std::tuple<std::string, std::string, std::string>> recorded;
  for (const auto& r : degraded.take()) recorded.emplace_back(r.resource_id, r.operation, r.error_code);
  EXPECT_EQ(recorded, (std::vector<std::tuple<std::string, std::string, std::string>>{
                          {"tags-refused", "GetBucketTagging", "AccessDenied"},
                          {"uploads-refused", "ListMultipartUploads", "AccessDenied"},
                          {"part-refused", "ListParts", "InternalError"}}));
  // Unknown tags mean unknown exemption: nothing further is asked of that bucket.
  EXPECT_EQ(calls_of(*s, "GetBucketLifecycleConfiguration").size(), 3u);
}

// Separates failures that belong to one bucket from the one that stops the whole scan. A bucket
// that cannot be read is skipped and the rest go on, but without a bucket list there is nothing to
// go on with.
TEST(IncompleteMultipartUploads, MalformedUploadTimesAndListingFailures) {
  {
    // An unreadable Initiated is a malformed reply: the bucket is skipped and recorded, the others go on.
    auto s = account({Bucket{.name = "bad", .uploads = json::array({{{"Initiated", "last tuesday"}}})},
                      Bucket{.name = "good", .uploads = json::array({upload("u", 10)})}});
    DegradedReadLog degraded;
    auto p = at_scan_time();
    p.degraded_reads = &degraded;
    EXPECT_EQ(resource_ids(IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", p)),
              std::vector<std::string>{"good"});
    const auto reads = degraded.take();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].resource_id, "bad");
    // The listing call itself succeeded here; the unreadable time is recorded under the operation
    // that delivered it.
    EXPECT_EQ(reads[0].operation, "ListMultipartUploads");
  }
  {
    // A refused bucket listing fails the run: "no buckets" would be a silent wrong answer.
    auto s = account({Bucket{.name = "b"}});
    // Replaces the bucket list reply, and the error has to pass through scan to the caller.
    s->error("s3", "*", "ListBuckets", "AccessDenied");
    EXPECT_THROW(IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", at_scan_time()), aws::ServiceError);
  }
  {
    // A bucket whose location is refused is skipped; the others are still examined.
    auto s = account({Bucket{.name = "hidden", .uploads = json::array({upload("u", 10)})},
                      Bucket{.name = "seen", .uploads = json::array({upload("u", 10)})}});
    // Takes the place of the location handler made by account, so that one bucket can refuse while
    // the other still answers. Both have a stale upload, so only the refused location can keep
    // "hidden" out.
    s->handler("s3", "*", "GetBucketLocation", [](const json& p) -> json {
      if (p.at("Bucket") == "hidden") throw aws::ServiceError("AccessDenied", "no", "GetBucketLocation", 403);
      return {{"LocationConstraint", "eu-west-1"}};
    });
    EXPECT_EQ(resource_ids(IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", at_scan_time())),
              std::vector<std::string>{"seen"});
  }
}

// All three buckets hold the same stale upload and differ only in their tag. At the scan time of 1
// March 2026 the exemption until 2099 is in force, while the one until 1 January 2026 has run out.
TEST(IncompleteMultipartUploads, ExemptAndParkedBucketsCostNoFurtherCall) {
  const json stale = json::array({upload("u", 10)});
  auto s = account({
      Bucket{.name = "exempt", .tags = json::array({{{"Key", "quillmere:exempt"}, {"Value", "2099-01-01"}}}),
             .uploads = stale},
      Bucket{.name = "parked", .tags = json::array({{{"Key", "do-not-delete"}, {"Value", "Yes"}}}), .uploads = stale},
      Bucket{.name = "lapsed", .tags = json::array({{{"Key", "quillmere:exempt"}, {"Value", "2026-01-01"}}}),
             .uploads = stale},
  });
  ExemptionChecker checker;
  auto p = at_scan_time();
  p.exemption_checker = &checker;
  EXPECT_EQ(resource_ids(IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", p)),
            std::vector<std::string>{"lapsed"});
  // Tags are read for every bucket in the region, but only the bucket whose exemption has lapsed
  // may get as far as the lifecycle request.
  EXPECT_EQ(calls_of(*s, "GetBucketLifecycleConfiguration"), std::vector<std::string>{"eu-west-1:lapsed"});
  // Without a checker all three are reported, so the do-not-delete tag works through the checker
  // just as the exemption tag does.
  EXPECT_EQ(IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", at_scan_time()).size(), 3u);
}

TEST(IncompleteMultipartUploads, OwnershipNeedsANonBlankOwnerOrCreatorTag) {
  // Key and value both matter. "owner" and "created-by" with some text count, a value of only
  // spaces does not, and "OWNER" in capitals is not taken for an owner key.
  const std::vector<std::pair<json, OwnershipSignal>> cases = {
      {json::array({{{"Key", "owner"}, {"Value", "ana"}}}), OwnershipSignal::OWNED},
      {json::array({{{"Key", "created-by"}, {"Value", "ci"}}}), OwnershipSignal::OWNED},
      {json::array({{{"Key", "Owner"}, {"Value", "   "}}}), OwnershipSignal::UNOWNED},
      {json::array({{{"Key", "OWNER"}, {"Value", "ops"}}}), OwnershipSignal::UNOWNED},
      {json::array({{{"Key", "Environment"}, {"Value", "prod"}}}), OwnershipSignal::UNOWNED},
      {json::array(), OwnershipSignal::UNOWNED},
  };
  for (const auto& [tags, owned] : cases) {
    auto s = account({Bucket{.name = "b", .tags = tags, .uploads = json::array({upload("u", 10)})}});
    EXPECT_EQ(IncompleteMultipartUploads().scan(*s, "eu-west-1", "t", at_scan_time()).at(0).ownership_signal, owned)
        << tags.dump();
  }
}

// Compares the three generated texts character by character, so any change of wording, quoting or
// line order in the generator has to be repeated here.
TEST(IncompleteMultipartUploads, ProposalTextsLineByLine) {
  const IncompleteMultipartUploads rule;
  // The bucket name comes from resource_id, the count from the evidence and the amount from the
  // finding. The rule id of the finding is a different one on purpose, since the texts must show
  // the rule's own.
  Finding f{.region = "eu-west-1", .resource_id = "team-a.archive", .rule_id = "AWS-OTHER-999",
            .evidence = {{"stale_upload_count", 12}}, .estimated_monthly_waste_usd = 12.34};
  const Remediation r = rule.generate_remediation(f);
  // Writing a lifecycle configuration to S3 replaces the whole of it, so the script goes on only
  // when it finds no rule but its own, and checks again after the confirmation. Its own rule is
  // recognised by ID and not counted, which allows a second run. If the read fails for any reason
  // other than a missing configuration, the function returns 1 and set -e ends the script. The
  // quoted LIFECYCLE marker keeps the shell from expanding anything inside the JSON.
  EXPECT_EQ(*r.cli_script(),
            "#!/bin/bash\n"
            "# Quillmere Remediation \xe2\x80\x94 AWS-S3-003\n"
            "# Bucket: team-a.archive\n"
            "# Est. Monthly Savings: $12.34\n"
            "#\n"
            "# Adds an AbortIncompleteMultipartUpload lifecycle rule.\n"
            "set -euo pipefail\n"
            "\n"
            "BUCKET='team-a.archive'\n"
            "WORK_DIR=$(mktemp -d)\n"
            "trap 'rm -rf \"$WORK_DIR\"' EXIT\n"
            "LIFECYCLE_FILE=\"$WORK_DIR/lifecycle.json\"\n"
            "ERROR_FILE=\"$WORK_DIR/error.txt\"\n"
            "\n"
            "# Lifecycle rules other than this script's own; stops the script when the\n"
            "# configuration cannot be read for any reason but there being none.\n"
            "other_lifecycle_rules() {\n"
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
            "  printf '%s' \"$current\" | python3 -c \"import sys,json; d=json.load(sys.stdin); rules=[r for r in "
            "d.get('Rules',[]) if r.get('ID')!='quillmere-abort-incomplete']; print(len(rules))\"\n"
            "}\n"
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
            "      \"ID\": \"quillmere-abort-incomplete\",\n"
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
            "fi\n"
            "aws s3api put-bucket-lifecycle-configuration --bucket \"$BUCKET\" --lifecycle-configuration "
            "\"file://$LIFECYCLE_FILE\"\n"
            "echo \"Lifecycle rule applied to $BUCKET\"\n");
  // This is a live resource and not a comment, hence the warning at its top about replacing
  // existing rules. In the label the hyphen and the dot of "team-a.archive" become underscores,
  // while the bucket attribute keeps the real name.
  EXPECT_EQ(*r.terraform(),
            "# Quillmere Remediation \xe2\x80\x94 AWS-S3-003\n"
            "# Bucket: team-a.archive\n"
            "# Applying this replaces the bucket's whole lifecycle configuration: merge its existing rules into it "
            "first.\n"
            "\n"
            "resource \"aws_s3_bucket_lifecycle_configuration\" \"quillmere_abort_team_a_archive\" {\n"
            "  bucket = \"team-a.archive\"\n"
            "\n"
            "  rule {\n"
            "    id     = \"quillmere-abort-incomplete\"\n"
            "    status = \"Enabled\"\n"
            "\n"
            "    abort_incomplete_multipart_upload {\n"
            "      days_after_initiation = 7\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(*r.openops(),
            "name: abort-incomplete-team-a.archive\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        S3 bucket team-a.archive has 12 stale incomplete uploads\n"
            "        Est. savings: $12.34/mo\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: apply abort-incomplete lifecycle rule\n");
  // An approval is still required although the change is marked as fit for automation, so a caller
  // has to look at both values and not only at the first.
  EXPECT_TRUE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 10);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"No existing lifecycle rules that would conflict",
                                                          "No active multipart uploads that should complete"}));
  EXPECT_EQ(r.rollback_steps(), std::vector<std::string>{"Remove the abort-incomplete lifecycle rule from the bucket"});
  EXPECT_EQ(r.risk_summary(), "None \xe2\x80\x94 only affects incomplete uploads, not completed objects");
  // The same finding must give an equal proposal each time, so nothing that varies between calls
  // may enter the texts.
  EXPECT_EQ(r, rule.generate_remediation(f));
}

TEST(IncompleteMultipartUploads, ProposalValuesWasteCountAndAlteredNames) {
  const IncompleteMultipartUploads rule;
  // Both a zero amount and a missing one are written as N/A. Other amounts keep their short form
  // with at least one decimal, 12.5 and 3.0 and not 12.50 or 3. A missing count is written as 0.
  const std::vector<std::tuple<std::optional<double>, OrderedJson, std::string, std::string>> cases = {
      {0.0, OrderedJson::object(), "N/A", "has 0 stale"},
      {std::nullopt, {{"stale_upload_count", 3}}, "N/A", "has 3 stale"},
      {12.5, {{"stale_upload_count", 3}}, "12.5", "has 3 stale"},
      {3.0, {{"stale_upload_count", 3}}, "3.0", "has 3 stale"},
  };
  for (const auto& [waste, evidence, text, count] : cases) {
    const Remediation r = rule.generate_remediation(
        Finding{.resource_id = "b", .evidence = evidence, .estimated_monthly_waste_usd = waste});
    // The line breaks on both sides make the whole line match, so "12.50" would not pass for
    // "12.5".
    EXPECT_NE(r.cli_script()->find("\n# Est. Monthly Savings: $" + text + "\n"), std::string::npos) << text;
    EXPECT_NE(r.openops()->find("\n        Est. savings: $" + text + "/mo\n"), std::string::npos) << text;
    EXPECT_NE(r.openops()->find(count), std::string::npos) << count;
  }

  // An empty finding still gives complete texts with an empty bucket name and does not throw.
  const Remediation empty = rule.generate_remediation(Finding{});
  EXPECT_NE(empty.cli_script()->find("\nBUCKET=''\n"), std::string::npos);
  EXPECT_EQ(empty.openops()->substr(0, empty.openops()->find('\n')), "name: abort-incomplete-");

  // A name that sanitising altered names another bucket: nothing that writes may run on it.
  const Remediation h = rule.generate_remediation(Finding{.resource_id = "logs\";rm -rf ~;\"x"});
  // Quotes, semicolons and the tilde are dropped, which turns the name into "logsrm -rf x". All
  // three texts are searched, because each of them contains the bucket name.
  for (const std::string* text : {&*h.cli_script(), &*h.terraform(), &*h.openops()}) {
    EXPECT_EQ(text->find(";rm"), std::string::npos);
    EXPECT_EQ(text->find('~'), std::string::npos);
  }
  EXPECT_NE(h.cli_script()->find("\nBUCKET='logsrm -rf x'\n"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("# MANUAL REVIEW"), std::string::npos);
  // The line break and "# " in front show that the write stands on a commented line. The message
  // that reports success is commented out too, or the script would claim a change it did not make.
  EXPECT_NE(h.cli_script()->find("\n# aws s3api put-bucket-lifecycle-configuration"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("\n# echo \"Lifecycle rule applied to $BUCKET\"\n"), std::string::npos);
  // The label replaces the space and the hyphen one by one, which is why "logsrm -rf x" has two
  // underscores in a row in "logsrm__rf_x". Here the resource is commented out, unlike that of an
  // unaltered name.
  EXPECT_NE(h.terraform()->find("\n# resource \"aws_s3_bucket_lifecycle_configuration\" \"quillmere_abort_logsrm__rf_x\""),
            std::string::npos);
  EXPECT_NE(h.openops()->find("      # action: apply abort-incomplete lifecycle rule"), std::string::npos);
}

// What the script does, run against a stand-in aws command.
TEST(IncompleteMultipartUploads, ScriptWritesOnlyWhenNoOtherRuleCanBeLost) {
  // LIFECYCLE is either a keyword or the reply text itself, which is printed as it stands. The
  // number of reads is kept in a file because each aws call is a new process; "late" reports no
  // configuration first and a foreign rule from then on. The write copies the file it is given,
  // since the script deletes its working directory when it ends.
  const BashSandbox sandbox(R"(
case "$1 $2" in
  "s3api get-bucket-lifecycle-configuration")
    n=$(cat "$SANDBOX/reads" 2>/dev/null || echo 0)
    echo $((n + 1)) > "$SANDBOX/reads"
    state="$LIFECYCLE"
    [ "$state" = "late" ] && { [ "$n" = 0 ] && state=none || state='{"Rules": [{"ID": "added-meanwhile"}]}'; }
    case "$state" in
      none) echo "An error occurred (NoSuchLifecycleConfiguration) when calling the GetBucketLifecycleConfiguration operation: The lifecycle configuration does not exist" >&2; exit 254 ;;
      denied) echo "An error occurred (AccessDenied) when calling the GetBucketLifecycleConfiguration operation: Access Denied" >&2; exit 254 ;;
      throttled) echo "An error occurred (SlowDown) when calling the GetBucketLifecycleConfiguration operation: Please reduce your request rate." >&2; exit 254 ;;
      *) printf '%s' "$state" ;;
    esac ;;
  "s3api put-bucket-lifecycle-configuration")
    file="${6#file://}"
    cp "$file" "$SANDBOX/applied.json" ;;
  *) echo "unexpected: $*" >&2; exit 2 ;;
esac)");
  const std::string script =
      *IncompleteMultipartUploads().generate_remediation(Finding{.resource_id = "media-uploads"}).cli_script();
  const std::string get = "s3api get-bucket-lifecycle-configuration --bucket media-uploads --output json";
  // Without the file argument, because the path lies in a temporary directory whose name changes
  // from run to run.
  const std::string put = "s3api put-bucket-lifecycle-configuration --bucket media-uploads --lifecycle-configuration";
  struct Case {
    const char* lifecycle;
    const char* answer;
    int status;
    bool applied;
  };
  // A bucket that has only the script's own rule is written again, one with any other rule is not.
  // With "not json" the read succeeds but python3 cannot parse the reply, so the check fails and
  // the script ends with status 1. Declining ends with status 0 and no write.
  const std::vector<Case> cases = {
      {"none", "YES\n", 0, true},
      {R"({"Rules": [{"ID": "quillmere-abort-incomplete", "Status": "Enabled"}]})", "YES\n", 0, true},
      {R"({"Rules": [{"ID": "expire-logs", "Status": "Enabled"}]})", "YES\n", 1, false},
      {"denied", "YES\n", 1, false},
      {"throttled", "YES\n", 1, false},
      {"not json", "YES\n", 1, false},
      {"none", "no\n", 0, false},
      {"late", "YES\n", 1, false},  // a rule added while the script waited for the answer
  };
  for (const auto& c : cases) {
    // Both files belong to one run. An old applied.json would look like a write by the next row,
    // and an old counter would make "late" show its foreign rule at the first read.
    std::filesystem::remove(sandbox.dir() / "applied.json");
    std::filesystem::remove(sandbox.dir() / "reads");
    const auto run = sandbox.run(script, c.answer, {{"LIFECYCLE", c.lifecycle}});
    EXPECT_EQ(run.status, c.status) << c.lifecycle << "\n" << run.err;
    const bool applied = std::filesystem::exists(sandbox.dir() / "applied.json");
    EXPECT_EQ(applied, c.applied) << c.lifecycle << "\n" << run.err;
    // The working directory must be gone however the script ended, which is the task of its EXIT
    // trap.
    EXPECT_TRUE(run.leftovers.empty()) << c.lifecycle << ": temporary files left behind";
    ASSERT_FALSE(run.aws_calls.empty()) << c.lifecycle;
    // In each row the first thing asked is the current configuration, so no write can come before
    // that check.
    EXPECT_EQ(run.aws_calls[0], get) << c.lifecycle;
    if (applied) {
      // Asked again right before writing, then written from the temporary file.
      ASSERT_EQ(run.aws_calls.size(), 3u);
      EXPECT_EQ(run.aws_calls[1], get);
      EXPECT_EQ(run.aws_calls[2].rfind(put + " file://", 0), 0u) << run.aws_calls[2];
      // Reads the copy made by the fake and compares it as parsed JSON, so spacing and line breaks
      // in the file do not matter but an extra rule or field does.
      std::ifstream applied_file(sandbox.dir() / "applied.json");
      const auto doc = json::parse(applied_file);
      EXPECT_EQ(doc, json::parse(R"({"Rules": [{"ID": "quillmere-abort-incomplete", "Status": "Enabled",
          "Filter": {"Prefix": ""}, "AbortIncompleteMultipartUpload": {"DaysAfterInitiation": 7}}]})"));
    }
    if (std::string(c.lifecycle) == "denied") {
      // The error text of the aws command has to reach the user. Without it they would see that
      // the read failed, but not that access was denied.
      EXPECT_NE(run.err.find("(AccessDenied)"), std::string::npos);
    }
  }
}
