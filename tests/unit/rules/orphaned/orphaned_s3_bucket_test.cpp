/*
 * Checks the orphaned S3 bucket rule against a fake account whose buckets are described as plain
 * data, and then checks the removal proposals it generates. account() turns Bucket values into a
 * listing and per-bucket handlers, and scan() reads them through the fake session. The checks run
 * as a chain of region, emptiness, lifecycle, tags and notifications, and a bucket dropped early
 * must cost no later calls, which the tests confirm from the session's call log. A refused read on
 * one bucket is recorded or shown in the evidence, while a failed account lookup or listing must
 * throw. The last test runs the generated script with a stub in place of the aws command.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/pricing_client.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/orphaned/orphaned_s3_bucket.hpp"
#include "quillmere/util/log.hpp"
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

// Bucket ages are counted from this instant. The default creation date lies 31 + 31 + 28 = 90 days
// before it, at the same hour.
const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

// One bucket as the fake account serves it. Defaults: an empty, untagged
// bucket in eu-west-1, created 90 days before the scan, with no lifecycle
// configuration, no object versions and no notifications.
struct Bucket {
  // The handlers find a bucket by this name and take the first match, so names within one account
  // should be unique.
  std::string name;
  // Null makes the reply leave out LocationConstraint, which is how S3 answers for us-east-1.
  json location = "eu-west-1";
  // Goes into the listing unchanged, so a test can also pass null or text that is not a date.
  json created = "2025-12-01T12:00:00Z";
  json objects = 0;                                 // KeyCount, or the error code as text
  json versions = json::object();                  // a ListObjectVersions reply, or the error code as text
  json lifecycle = "NoSuchLifecycleConfiguration";  // "Rules", or the error code as text
  json tags = json::array();                       // a TagSet, or the error code as text
  json notifications = json::object();             // a reply, or the error code as text
};

// Raises the error for a field that holds a code in place of a reply. The code must be text, so
// callers test is_string() first; get<std::string>() would throw a JSON type error otherwise.
[[noreturn]] void fail_with(const json& code, const char* operation) {
  throw aws::ServiceError(code.get<std::string>(), "refused", operation, 403);
}

// Builds a session in which identity and listing have fixed replies and the per-bucket operations
// are answered from the given data. They are registered for region "*", so the fake does not
// object to a call through the wrong region; tests check that from the call log.
std::shared_ptr<FakeSession> account(std::vector<Bucket> buckets) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  json listed = json::array();
  for (const auto& b : buckets) listed.push_back({{"Name", b.name}, {"CreationDate", b.created}});
  s->reply("s3", "*", "ListBuckets", {{"Buckets", listed}});
  // Wraps an answer for one bucket into a handler for a request. Both captures are copies, because
  // the handlers live on in the returned session after this function's locals are gone. A name
  // that is not in the list gives a 404 NoSuchBucket error.
  auto by_bucket = [buckets](auto answer) {
    return [buckets, answer](const json& p) -> json {
      for (const auto& b : buckets)
        if (b.name == p.at("Bucket")) return answer(b);
      throw aws::ServiceError("NoSuchBucket", "gone", "", 404);
    };
  };
  s->handler("s3", "*", "GetBucketLocation", by_bucket([](const Bucket& b) {
    return b.location.is_null() ? json::object() : json{{"LocationConstraint", b.location}};
  }));
  s->handler("s3", "*", "ListObjectsV2", by_bucket([](const Bucket& b) -> json {
    if (b.objects.is_string()) fail_with(b.objects, "ListObjectsV2");
    // One page is the whole listing here. The paging test replaces this handler with its own
    // pages.
    json reply = {{"KeyCount", b.objects}, {"IsTruncated", false}};
    // Contents is left out for an empty bucket, so the rule cannot count on the key being there.
    if (b.objects > 0) reply["Contents"] = json::array({{{"Key", "a.txt"}, {"Size", 3}}});
    return reply;
  }));
  s->handler("s3", "*", "ListObjectVersions", by_bucket([](const Bucket& b) -> json {
    if (b.versions.is_string()) fail_with(b.versions, "ListObjectVersions");
    return b.versions;
  }));
  // An empty array becomes a successful reply with no rules, which is different from the error for
  // a bucket that has no configuration. The rule must tell the two apart.
  s->handler("s3", "*", "GetBucketLifecycleConfiguration", by_bucket([](const Bucket& b) -> json {
    if (b.lifecycle.is_string()) fail_with(b.lifecycle, "GetBucketLifecycleConfiguration");
    return {{"Rules", b.lifecycle}};
  }));
  s->handler("s3", "*", "GetBucketTagging", by_bucket([](const Bucket& b) -> json {
    if (b.tags.is_string()) fail_with(b.tags, "GetBucketTagging");
    return {{"TagSet", b.tags}};
  }));
  s->handler("s3", "*", "GetBucketNotificationConfiguration", by_bucket([](const Bucket& b) -> json {
    if (b.notifications.is_string()) fail_with(b.notifications, "GetBucketNotificationConfiguration");
    return b.notifications;
  }));
  return s;
}

// Sets the clock alone; tests attach an estimator, a checker or a degraded-read log where the case
// needs one.
ScanParams at_scan_time() {
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

// Renders the logged calls of one operation as "region:bucket" in call order, so one comparison
// covers which buckets were probed, in what order, how often and through which region.
std::vector<std::string> calls_of(const FakeSession& s, const std::string& operation) {
  std::vector<std::string> out;
  for (const auto& c : s.calls())
    if (c.operation == operation) out.push_back(c.region + ":" + c.params.value("Bucket", ""));
  return out;
}

}  // namespace

TEST(OrphanedS3Bucket, DeclaresItselfAndRegisters) {
  const OrphanedS3Bucket rule;
  EXPECT_EQ(rule.rule_id(), "AWS-S3-001");
  EXPECT_EQ(rule.resource_type(), "s3:bucket");
  EXPECT_EQ(rule.category(), Category::ORPHANED);
  EXPECT_FALSE(rule.is_global());
  EXPECT_TRUE(rule.thresholds().empty());
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"s3:ListAllMyBuckets", "s3:GetBucketLocation", "s3:GetBucketTagging",
                                      "s3:ListBucket", "s3:GetLifecycleConfiguration", "s3:GetBucketNotification",
                                      "s3:ListBucketVersions"}));
  // Compared by position further down, so the order of the declared calls counts as well as their
  // names.
  const std::vector<std::string> ops = {"get_caller_identity",  "list_buckets",
                                        "get_bucket_location",  "list_objects_v2",
                                        "list_object_versions", "get_bucket_lifecycle_configuration",
                                        "get_bucket_tagging",   "get_bucket_notification_configuration"};
  // Fatal on a mismatch, because the loop uses the positions of ops to index api_calls().
  ASSERT_EQ(rule.api_calls().size(), ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(rule.api_calls()[i].operation(), ops[i]);
    // Identity and listing are declared as fixed, the location lookup as made for each bucket, and
    // the rest as conditional, since a bucket has to pass the earlier checks to reach them.
    EXPECT_EQ(rule.api_calls()[i].call_pattern(),
              i < 2 ? "fixed" : i == 2 ? "per_resource" : "per_resource_conditional");
  }
  EXPECT_NE(registry::find("AWS-S3-001"), nullptr);
}

TEST(OrphanedS3Bucket, ReportsEmptyBucketsOnceInTheirOwnRegionAtZeroWaste) {
  // Two buckets belong to eu-west-1 and one to us-east-1 through its missing location. The last
  // has a trailing space in its location and appears in neither scan, as regions are compared
  // exactly.
  auto s = account({
      Bucket{.name = "scratch-euw1"},
      Bucket{.name = "team-sandbox", .created = "2026-01-30T12:00:00", .tags = json::array({{{"Key", "Environment"},
                                                                                           {"Value", ""}}})},
      Bucket{.name = "old-east", .location = nullptr},
      Bucket{.name = "odd-location", .location = "eu-west-1 "},
  });
  quillmere::testing::FixedPricing prices;
  // The discount makes an adjusted amount appear: zero less 20 percent is still 0.0, whereas a
  // scan without an estimator leaves the amount unset.
  CostEstimator discounted(prices, 0.2);
  auto p = at_scan_time();
  p.waste_pricing = &discounted;

  const auto eu = OrphanedS3Bucket().scan(*s, "eu-west-1", "tenant-a", p);
  ASSERT_EQ(resource_ids(eu), (std::vector<std::string>{"scratch-euw1", "team-sandbox"}));
  // Each probe ran once for each local bucket and through eu-west-1; the other two buckets were
  // dropped by their location. This is checked before the us-east-1 scan, which uses the same
  // session and makes calls of its own.
  for (const char* op : {"ListObjectsV2", "ListObjectVersions", "GetBucketLifecycleConfiguration", "GetBucketTagging",
                         "GetBucketNotificationConfiguration"}) {
    EXPECT_EQ(calls_of(*s, op), (std::vector<std::string>{"eu-west-1:scratch-euw1", "eu-west-1:team-sandbox"})) << op;
  }

  const Finding& f = eu[0];
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.tenant_id, "tenant-a");
  EXPECT_EQ(f.scanned_at, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(f.category, Category::ORPHANED);
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::LOW);
  EXPECT_EQ(*f.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(*f.adjusted_monthly_waste_usd, 0.0);
  EXPECT_FALSE(f.remediation.has_value());
  // The waste is an exact zero, so the estimate quality is "exact". The 90 days of age lie beyond
  // the 60-day lookback.
  const OrderedJson expected = {{"is_empty", true},
                                {"has_lifecycle", false},
                                {"is_untagged", true},
                                {"days_since_creation", 90.0},
                                {"create_time", "2025-12-01T12:00:00+00:00"},
                                {"lookback_days", 60},
                                {"impact_scope_reason", "No downstream dependencies detected"},
                                {"cost_estimate_quality", "exact"}};
  EXPECT_EQ(f.evidence, expected);
  // The JSON library treats 60 and 60.0 as equal, so the comparison above would not notice a
  // change of number type.
  EXPECT_TRUE(f.evidence["lookback_days"].is_number_integer());

  // Owned by key presence alone: no "untagged" signal, so a 30-day-old bucket scores (0.3 + 0.2 + 0.15) / 0.8.
  const Finding& owned = eu[1];
  EXPECT_EQ(owned.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(owned.evidence["is_untagged"], false);
  EXPECT_EQ(owned.evidence["days_since_creation"], 30.0);
  // The creation time was given without a zone and is read as UTC.
  EXPECT_EQ(owned.evidence["create_time"], "2026-01-30T12:00:00+00:00");
  // That is 0.65 / 0.8 = 0.8125, enough for HIGH. The untagged signal's weight of 0.2 leaves both
  // the sum and the divisor, so an owned bucket can still reach HIGH.
  EXPECT_EQ(owned.confidence, Confidence::HIGH);

  // Without pricing there is no adjusted amount; the waste stays exactly $0.
  const auto us = OrphanedS3Bucket().scan(*s, "us-east-1", "tenant-a", at_scan_time());
  // A bucket without a LocationConstraint is matched to us-east-1.
  ASSERT_EQ(resource_ids(us), std::vector<std::string>{"old-east"});
  EXPECT_EQ(*us[0].estimated_monthly_waste_usd, 0.0);
  EXPECT_FALSE(us[0].adjusted_monthly_waste_usd);
}

TEST(OrphanedS3Bucket, AgeDrivesConfidence) {
  // With an age score of days / 60, an owned bucket of 15 days gets (0.5 + 0.075) / 0.8 = 0.719
  // and stays MEDIUM, while one of 25 days gets (0.5 + 0.125) / 0.8 = 0.781 and is HIGH. The two
  // cases enclose the boundary, so a small shift in the weights shows up here.
  struct Case {
    const char* created;
    // Fractions are kept: 27 February at midnight to 1 March at noon is 2.5 days. A creation date
    // after the scan gives a negative age, which is recorded as it is and does not keep the bucket
    // out.
    double days;
    bool owned;
    Confidence level;
  };
  // Untagged: 0.7 + 0.3 x age score. Owned: (0.5 + 0.3 x age score) / 0.8.
  const std::vector<Case> cases = {
      {"2025-10-01T12:00:00Z", 151.0, false, Confidence::HIGH},
      {"2026-01-30T12:00:00Z", 30.0, false, Confidence::HIGH},
      {"2026-02-27T00:00:00Z", 2.5, false, Confidence::MEDIUM},
      {"2026-03-11T12:00:00Z", -10.0, false, Confidence::MEDIUM},
      {"2026-02-27T00:00:00Z", 2.5, true, Confidence::MEDIUM},
      {"2026-02-14T12:00:00Z", 15.0, true, Confidence::MEDIUM},
      {"2026-02-04T12:00:00Z", 25.0, true, Confidence::HIGH},
  };
  for (const auto& c : cases) {
    // The "team" key is what makes the bucket owned; an empty tag list leaves it untagged.
    const json tags = c.owned ? json::array({{{"Key", "team"}, {"Value", "x"}}}) : json::array();
    auto s = account({Bucket{.name = "b", .created = c.created, .tags = tags}});
    const auto f = OrphanedS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.evidence["days_since_creation"], c.days) << c.created;
    EXPECT_EQ(f.confidence, c.level) << c.created << " owned=" << c.owned;
  }
}

TEST(OrphanedS3Bucket, ABucketHoldingObjectsOrVersionsIsNotEmpty) {
  struct Case {
    const char* what;
    Bucket bucket;
    bool reported;
    const char* recorded;  // the degraded read, if any
  };
  // Noncurrent versions and delete markers do not show in the object listing, so the versions
  // listing must be read as well before a bucket counts as empty. A refused listing leaves the
  // question open: the bucket is not reported, and the failed operation is recorded.
  const std::vector<Case> cases = {
      {"one object", {.name = "b", .objects = 1}, false, nullptr},
      {"only noncurrent versions",
       {.name = "b", .versions = {{"Versions", json::array({{{"Key", "a"}, {"IsLatest", false}}})}}}, false, nullptr},
      {"only delete markers", {.name = "b", .versions = {{"DeleteMarkers", json::array({{{"Key", "a"}}})}}}, false,
       nullptr},
      {"versions listing refused", {.name = "b", .versions = "AccessDenied"}, false, "ListObjectVersions"},
      {"object listing refused", {.name = "b", .objects = "AccessDenied"}, false, "ListObjectsV2"},
      {"nothing at all", {.name = "b"}, true, nullptr},
  };
  for (const auto& c : cases) {
    auto s = account({c.bucket});
    // A new log for each case, so the count below belongs to one scan.
    DegradedReadLog degraded;
    auto p = at_scan_time();
    p.degraded_reads = &degraded;
    EXPECT_EQ(OrphanedS3Bucket().scan(*s, "eu-west-1", "t", p).size(), c.reported ? 1u : 0u) << c.what;
    // A bucket that is not (known to be) empty costs no lifecycle, tag or notification call.
    if (!c.reported) {
      // Reading these for a bucket already ruled out would add requests without changing the
      // result.
      EXPECT_EQ(s->count("s3", "GetBucketLifecycleConfiguration"), 0) << c.what;
      EXPECT_EQ(s->count("s3", "GetBucketTagging"), 0) << c.what;
    }
    const auto reads = degraded.take();
    // Fatal on a mismatch, as the next check reads the first entry.
    ASSERT_EQ(reads.size(), c.recorded ? 1u : 0u) << c.what;
    if (c.recorded) {
      EXPECT_EQ(reads[0].operation, c.recorded) << c.what;
    }
  }
}

TEST(OrphanedS3Bucket, EmptinessReadsPagesUntilOneHoldsSomething) {
  auto s = account({Bucket{.name = "b"}});
  // The first page is empty but truncated, which does not prove an empty bucket. The rule has to
  // follow the token to the second page, whose one key settles the matter. These pages take the
  // place of the handler from account().
  s->pages("s3", "*", "ListObjectsV2",
           {{{"KeyCount", 0}, {"IsTruncated", true}, {"NextContinuationToken", "t"}},
            {{"KeyCount", 1}, {"Contents", json::array({{{"Key", "late"}}})}}});
  EXPECT_TRUE(OrphanedS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()).empty());
  EXPECT_EQ(s->count("s3", "ListObjectsV2"), 2);
  for (const auto& c : s->calls()) {
    if (c.operation == "ListObjectsV2") {
      // One key is enough to show that a bucket is not empty, so both requests ask for no more
      // than that.
      EXPECT_EQ(c.params["MaxKeys"], 1);
    }
  }
}

TEST(OrphanedS3Bucket, AnyLifecycleConfigurationKeepsTheBucketOutAndAnUnknownOneSkipsIt) {
  struct Case {
    const char* what;
    json lifecycle;
    bool reported;
  };
  // What counts is that a configuration exists, not what it does: disabled rules and even an empty
  // rule list keep the bucket out. The specific "no configuration" error lets it through, while a
  // refusal leaves the answer unknown, so the bucket is skipped.
  const std::vector<Case> cases = {
      {"no configuration", "NoSuchLifecycleConfiguration", true},
      {"only disabled rules", json::array({{{"ID", "x"}, {"Status", "Disabled"}}}), false},
      {"an empty rule list", json::array(), false},
      {"lifecycle read refused", "AccessDenied", false},
  };
  for (const auto& c : cases) {
    auto s = account({Bucket{.name = "b", .lifecycle = c.lifecycle}});
    DegradedReadLog degraded;
    auto p = at_scan_time();
    p.degraded_reads = &degraded;
    // Set up before the scan so that it can collect what the scan logs.
    LogCapture logs;
    EXPECT_EQ(OrphanedS3Bucket().scan(*s, "eu-west-1", "t", p).size(), c.reported ? 1u : 0u) << c.what;
    // The arrays compare unequal to this text, so the flag is true for the refused case only. The
    // degraded record and the log message must both follow it.
    const bool refused = c.lifecycle == "AccessDenied";
    EXPECT_EQ(degraded.take().size(), refused ? 1u : 0u) << c.what;
    EXPECT_EQ(logs.contains("Lifecycle check error for b"), refused) << c.what;
    // Tags are read after the lifecycle check, so a bucket stopped there costs no tag call.
    EXPECT_EQ(s->count("s3", "GetBucketTagging"), c.reported ? 1 : 0) << c.what;
  }
}

TEST(OrphanedS3Bucket, TagsOwnershipExemptionAndParking) {
  // NoSuchTagSet is S3's answer for a bucket without tags and is read as an empty set, so that
  // bucket is reported as unowned. AccessDenied says nothing about the tags. The two exemption
  // dates lie on either side of the scan date: 2099-01-01 holds and 2026-02-01 has lapsed.
  auto s = account({
      Bucket{.name = "no-tag-set", .tags = "NoSuchTagSet"},
      Bucket{.name = "tags-refused", .tags = "AccessDenied"},
      Bucket{.name = "capital-owner", .tags = json::array({{{"Key", "OWNER"}, {"Value", "ops"}}})},
      Bucket{.name = "blank-owner", .tags = json::array({{{"Key", "Owner"}, {"Value", "  "}}})},
      Bucket{.name = "exempt", .tags = json::array({{{"Key", "quillmere:exempt"}, {"Value", "2099-01-01"}}})},
      Bucket{.name = "parked", .tags = json::array({{{"Key", "Backup"}, {"Value", "aws"}}})},
      Bucket{.name = "lapsed", .tags = json::array({{{"Key", "quillmere:exempt"}, {"Value", "2026-02-01"}}})},
  });
  ExemptionChecker checker;
  DegradedReadLog degraded;
  auto p = at_scan_time();
  // This pointer decides whether exempt and parked tags count. The last scan of this test runs
  // without it and reports six of the seven buckets: those two come back, and the one with refused
  // tags stays out.
  p.exemption_checker = &checker;
  p.degraded_reads = &degraded;
  const auto findings = OrphanedS3Bucket().scan(*s, "eu-west-1", "t", p);
  // Refused tags leave the exemption unknown: that bucket is skipped and recorded.
  ASSERT_EQ(resource_ids(findings), (std::vector<std::string>{"no-tag-set", "capital-owner", "blank-owner", "lapsed"}));
  // Listed in the order of the findings. The key's spelling decides and its value does not:
  // "OWNER" is not recognised, while "Owner" counts even when blank. The Elastic IP rule differs
  // here and treats a blank owner as none.
  const std::vector<OwnershipSignal> owned = {OwnershipSignal::UNOWNED, OwnershipSignal::UNOWNED,
                                              OwnershipSignal::OWNED, OwnershipSignal::UNOWNED};
  for (size_t i = 0; i < owned.size(); ++i) EXPECT_EQ(findings[i].ownership_signal, owned[i]) << findings[i].resource_id;
  // The marker must be the last evidence entry, after the regular keys.
  EXPECT_EQ((--findings[3].evidence.end()).key(), "exempt_expired");
  EXPECT_FALSE(findings[0].evidence.contains("exempt_expired"));
  const auto reads = degraded.take();
  ASSERT_EQ(reads.size(), 1u);
  // The skipped bucket must be traceable by name, because it leaves no finding behind.
  EXPECT_EQ(reads[0].resource_id, "tags-refused");
  EXPECT_EQ(reads[0].operation, "GetBucketTagging");
  // Exempt and parked buckets cost no notification probe.
  EXPECT_EQ(calls_of(*s, "GetBucketNotificationConfiguration"),
            (std::vector<std::string>{"eu-west-1:no-tag-set", "eu-west-1:capital-owner", "eu-west-1:blank-owner",
                                      "eu-west-1:lapsed"}));
  // Without a checker tags do not keep a bucket out.
  EXPECT_EQ(OrphanedS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()).size(), 6u);
}

TEST(OrphanedS3Bucket, ImpactScopeFromEventNotifications) {
  const std::string notifying = "Bucket has event notifications configured (SNS/SQS/Lambda)";
  const std::string none = "No downstream dependencies detected";
  // Topic, queue and Lambda function targets each raise the scope to MEDIUM on their own. An
  // EventBridge setting alone does not count and leaves the bucket at LOW.
  const std::vector<std::tuple<json, BlastRadiusLevel, std::string>> cases = {
      {json::object(), BlastRadiusLevel::LOW, none},
      {{{"EventBridgeConfiguration", json::object()}}, BlastRadiusLevel::LOW, none},
      {{{"TopicConfigurations", json::array({{{"TopicArn", "t"}}})}}, BlastRadiusLevel::MEDIUM, notifying},
      {{{"QueueConfigurations", json::array({{{"QueueArn", "q"}}})}}, BlastRadiusLevel::MEDIUM, notifying},
      {{{"LambdaFunctionConfigurations", json::array({{{"LambdaFunctionArn", "f"}}})}}, BlastRadiusLevel::MEDIUM,
       notifying},
      // Unknown is not "none": the scope stays MEDIUM and the failure is named.
      {"AccessDenied", BlastRadiusLevel::MEDIUM,
       "Event notifications could not be checked (GetBucketNotificationConfiguration: AccessDenied); downstream "
       "dependencies unknown"},
  };
  for (const auto& [reply, level, reason] : cases) {
    auto s = account({Bucket{.name = "b", .notifications = reply}});
    const auto f = OrphanedS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.impact_scope, level) << reply.dump();
    EXPECT_EQ(f.evidence["impact_scope_reason"], reason) << reply.dump();
    // Only the refused case is text; the others are reply objects. The failed_probes key must be
    // absent, not empty, when the probe succeeded.
    if (reply.is_string()) {
      EXPECT_EQ(f.evidence["failed_probes"], json::array({"GetBucketNotificationConfiguration: AccessDenied"}));
    } else {
      EXPECT_FALSE(f.evidence.contains("failed_probes"));
    }
    // Asks the rule directly with a record like a ListBuckets entry and expects the same level as
    // in the scan's finding, so the two paths cannot drift apart.
    EXPECT_EQ(OrphanedS3Bucket().assess_impact_scope(*s, {{"Name", "b"}}, "eu-west-1"), level) << reply.dump();
  }
}

TEST(OrphanedS3Bucket, ListingAndMalformedReplies) {
  {
    auto s = account({Bucket{.name = "b"}});
    // Without the listing no bucket is known, so the error has to reach the caller. A refusal on a
    // single bucket, by contrast, leaves the scan running.
    s->error("s3", "*", "ListBuckets", "AccessDenied");
    EXPECT_THROW(OrphanedS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()), aws::ServiceError);
  }
  {
    auto s = account({Bucket{.name = "b"}});
    // The account id goes into the findings, so a failed identity lookup ends the scan as well.
    s->error("sts", "*", "GetCallerIdentity", "ExpiredToken");
    EXPECT_THROW(OrphanedS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()), aws::ServiceError);
  }
  // Without a readable creation date there is no age to score. The scan throws instead of assuming
  // a value or dropping the bucket silently.
  for (const json& created : {json(nullptr), json("yesterday")}) {
    auto s = account({Bucket{.name = "b", .created = created}});
    EXPECT_THROW(OrphanedS3Bucket().scan(*s, "eu-west-1", "t", at_scan_time()), std::runtime_error) << created;
  }
  // An account without buckets is a normal, empty result. The temporary session lives until the
  // end of the full expression, which covers the scan.
  EXPECT_TRUE(OrphanedS3Bucket().scan(*account({}), "eu-west-1", "t", at_scan_time()).empty());
}

TEST(OrphanedS3Bucket, ProposalTextsLineByLine) {
  const OrphanedS3Bucket rule;
  // The foreign rule id must not appear in the texts, which name the rule's own id. The name has
  // both a hyphen and a dot, to show where each is kept or replaced.
  Finding f{.region = "eu-west-1", .resource_id = "app-logs.2024", .rule_id = "AWS-OTHER-999"};
  const Remediation r = rule.generate_remediation(f);
  // The count has to read exactly 0, so other output, such as None, stops the script. The
  // versioning check instead stops on two named states, because S3 reports no status for a bucket
  // that never had versioning.
  EXPECT_EQ(*r.cli_script(),
            "#!/bin/bash\n"
            "# Quillmere Remediation \xe2\x80\x94 AWS-S3-001\n"
            "# Bucket: app-logs.2024\n"
            "set -euo pipefail\n"
            "\n"
            "# Check versioning \xe2\x80\x94 aws s3 rb fails on versioned buckets\n"
            "VERSIONING=$(aws s3api get-bucket-versioning --bucket 'app-logs.2024' --query 'Status' --output text "
            "2>/dev/null)\n"
            "if [ \"$VERSIONING\" = \"Enabled\" ] || [ \"$VERSIONING\" = \"Suspended\" ]; then\n"
            "  echo \"WARNING: Bucket app-logs.2024 has versioning ($VERSIONING).\"\n"
            "  echo \"Delete all object versions first, then re-run this script.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "COUNT=$(aws s3api list-objects-v2 --bucket 'app-logs.2024' --max-items 1 --query 'KeyCount' --output text "
            "2>/dev/null)\n"
            "if [ \"$COUNT\" != \"0\" ]; then\n"
            "  echo \"Bucket app-logs.2024 is no longer empty. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Delete bucket app-logs.2024? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws s3 rb 's3://app-logs.2024' --region 'eu-west-1'\n"
            "echo \"Deleted bucket app-logs.2024\"\n");
  // The hyphen and the dot both become underscores in the resource name, so app-logs.2024 gives
  // app_logs_2024, while the header keeps the real name.
  EXPECT_EQ(*r.terraform(),
            "# Quillmere \xe2\x80\x94 AWS-S3-001: app-logs.2024\n"
            "removed {\n"
            "  from = aws_s3_bucket.orphaned_app_logs_2024\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  // Carries no amount, unlike the Elastic IP text, in line with the zero waste that the scan
  // reports for these buckets.
  EXPECT_EQ(*r.openops(),
            "name: remediate-app-logs.2024\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Orphaned S3 bucket app-logs.2024\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws s3 rb 's3://app-logs.2024' --region 'eu-west-1'\n");
  // Differs from the Elastic IP rule, which allows automation. Deleting a bucket frees its name
  // for other accounts, as the risk summary says.
  EXPECT_FALSE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 10);
  EXPECT_EQ(r.preconditions(),
            (std::vector<std::string>{"Bucket is empty",
                                      "Bucket versioning is disabled, or all object versions have been deleted",
                                      "Bucket has no event notifications"}));
  EXPECT_EQ(r.rollback_steps(), std::vector<std::string>{"Recreate bucket with the same name and configuration"});
  EXPECT_EQ(r.risk_summary(), "Bucket name may be claimed by another account after deletion");

  // Only the bucket and region matter.
  Finding other = f;
  other.evidence = {{"days_since_creation", 3.0}};
  other.confidence = Confidence::HIGH;
  other.estimated_monthly_waste_usd = 9.0;
  EXPECT_EQ(rule.generate_remediation(other), r);
}

TEST(OrphanedS3Bucket, AlteredNamesOrRegionsNeverReachTheRemoval) {
  const OrphanedS3Bucket rule;
  // The first case alters only the bucket name and the second only the region: either change alone
  // must be enough to disable the removal.
  for (const auto& [bucket, region] : std::vector<std::pair<std::string, std::string>>{
           {"logs$(reboot)", "eu-west-1"}, {"logs", "eu-west-1;curl x|sh"}}) {
    const Remediation r = rule.generate_remediation(Finding{.region = region, .resource_id = bucket});
    // Refers into r, so r has to outlive it; the pointers below rest on the same object.
    const std::string& script = *r.cli_script();
    for (const std::string* text : {&script, &*r.terraform(), &*r.openops()}) {
      // Each piece contains a character that must be dropped. Words such as "reboot" or "curl" may
      // remain, as they are harmless inside a quoted or commented text.
      for (const char* piece : {"$(reboot", "reboot)", ";curl", "x|sh"}) {
        EXPECT_EQ(text->find(piece), std::string::npos) << piece << " in\n" << *text;
      }
    }
    EXPECT_NE(script.find("# MANUAL REVIEW"), std::string::npos) << bucket;
    // The leading newline shows that the command is commented out from the start of its line. The
    // success message must be disabled with it, or the script would announce a deletion that did
    // not take place.
    EXPECT_NE(script.find("\n# aws s3 rb "), std::string::npos) << bucket;
    EXPECT_NE(script.find("\n# echo \"Deleted bucket "), std::string::npos) << bucket;
    EXPECT_NE(r.openops()->find("      # action: aws s3 rb "), std::string::npos) << bucket;
  }
  const Remediation r = rule.generate_remediation(Finding{.region = "eu-west-1", .resource_id = "logs$(reboot)"});
  // Dropping the dollar sign and parentheses turns logs$(reboot) into logsreboot, and each line of
  // the Terraform block is commented out, not just its first.
  EXPECT_NE(r.terraform()->find("\n# removed {\n#   from = aws_s3_bucket.orphaned_logsreboot\n"), std::string::npos);
}

TEST(OrphanedS3Bucket, ScriptRemovesOnlyAnUnversionedEmptyBucket) {
  // The stub takes its answers from VERSIONING and COUNT, and exits 254 without output when the
  // count is "fail". A call it does not know exits 2, so a new or reworded aws command in the
  // script shows up as a wrong status.
  const BashSandbox sandbox(R"(
case "$1 $2" in
  "s3api get-bucket-versioning") echo "$VERSIONING" ;;
  "s3api list-objects-v2") [ "$COUNT" = "fail" ] && exit 254; echo "$COUNT" ;;
  "s3 rb") echo "remove_bucket: $3" ;;
  *) echo "unexpected: $*" >&2; exit 2 ;;
esac)");
  const std::string script =
      *OrphanedS3Bucket().generate_remediation(Finding{.region = "eu-west-1", .resource_id = "scratch"}).cli_script();
  struct Case {
    const char* versioning;
    const char* count;
    const char* answer;
    int status;
    bool removed;
  };
  // The script checks versioning, then the count, then the answer. Enabled or Suspended ends it
  // with 1, and so does a count of 1. A failed listing ends it at the assignment under set -e,
  // passing on 254. The answer "yes" is not exactly YES, so the script ends normally with 0 and
  // the bucket stays.
  const std::vector<Case> cases = {
      {"None", "0", "YES\n", 0, true},      {"Enabled", "0", "YES\n", 1, false},
      {"Suspended", "0", "YES\n", 1, false}, {"None", "1", "YES\n", 1, false},
      {"None", "fail", "YES\n", 254, false}, {"None", "0", "yes\n", 0, false},
  };
  for (const auto& c : cases) {
    const auto run = sandbox.run(script, c.answer, {{"VERSIONING", c.versioning}, {"COUNT", c.count}});
    EXPECT_EQ(run.status, c.status) << c.versioning << " " << c.count << " " << c.answer << run.err;
    // Removal is the script's last aws command, so looking at the last logged call is enough.
    // back() needs an element, hence the emptiness check before it.
    const bool removed = !run.aws_calls.empty() && run.aws_calls.back() == "s3 rb s3://scratch --region eu-west-1";
    EXPECT_EQ(removed, c.removed) << c.versioning << " " << c.count << " " << c.answer;
  }
}
