/*
 * Runs the orphaned EBS volume rule against a scripted AWS session and checks its findings, the
 * API calls it makes and the remediation texts it generates. Tests that scan build volumes with
 * volume(), hand them to account() as listing pages, and call scan() with parameters from
 * at_scan_time(). Pricing, the exemption checker and the degraded-read log are optional pointers
 * in those parameters, so a test switches on just what it examines. The remediation tests need no
 * session: they build a Finding by hand and compare the text. The tests share only constants, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <map>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/orphaned/orphaned_ebs_volume.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"
#include "support/fixed_pricing.hpp"

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::FakeSession;
using quillmere::testing::FixedPricing;
using quillmere::testing::resource_ids;

namespace {

// Every age is measured back from this fixed instant, so results do not depend on the day the
// tests run. Fourteen days before it is 2026-02-15 12:00, the create_time expected in the evidence
// check.
const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);
constexpr const char* kAccount = "111122223333";

// An available volume created `days` before the scan; `extra` members are
// added, null ones removed.
json volume(const std::string& id, double days, json extra = json::object()) {
  // Going through seconds held as a double keeps fractional days: 3.5 days become 302400 s.
  // Negative days give a creation time after the scan.
  const auto created = kScan - std::chrono::duration_cast<Micros>(std::chrono::duration<double>(days * 86400));
  json v = {{"VolumeId", id}, {"CreateTime", isoformat(created)}, {"VolumeType", "gp3"}, {"Size", 100},
            {"State", "available"}};
  // Members of `extra` overwrite the defaults, which is how a test replaces CreateTime. A null
  // erases the key rather than storing null, so the rule sees a reply in which the member is
  // absent.
  for (auto& [k, val] : extra.items()) {
    if (val.is_null())
      v.erase(k);
    else
      v[k] = val;
  }
  return v;
}

// The account: volumes listed over `pages`, and per volume id either a
// snapshot count or an error code for its snapshot probe (none: no snapshots).
std::shared_ptr<FakeSession> account(std::vector<std::vector<json>> pages,
                                     std::map<std::string, json> snapshots = {}) {
  auto s = std::make_shared<FakeSession>();
  // The region is given as "*" because one test scans eu-west-1 and then probes ap-south-1 on the
  // same session.
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", kAccount}});
  std::vector<json> replies;
  // One reply for each page, so the number of DescribeVolumes calls tells whether the rule
  // followed the pagination. An empty inner list still makes a page, with no volumes in it.
  for (const auto& p : pages) replies.push_back({{"Volumes", p}});
  s->pages("ec2", "*", "DescribeVolumes", replies);
  // The map is captured by value because the handler runs during the scan, after this function's
  // parameters are gone.
  s->handler("ec2", "*", "DescribeSnapshots", [snapshots](const json& p) -> json {
    // The volume id is read from the first value of the first filter. at() throws when the request
    // has no such filter, so a probe not narrowed to a volume cannot pass as one without
    // snapshots.
    const std::string id = p.at("Filters").at(0).at("Values").at(0);
    const auto it = snapshots.find(id);
    json list = json::array();
    if (it == snapshots.end()) return {{"Snapshots", list}};
    // A string stands for a failure and a number for a count. "TransportError" raises the
    // exception type that carries no service error code; other strings become the code of a
    // ServiceError with status 403.
    if (it->second.is_string()) {
      if (it->second == "TransportError") throw aws::TransportError("connection reset");
      throw aws::ServiceError(it->second.get<std::string>(), "no", "DescribeSnapshots", 403);
    }
    // A count of 2 yields snap-0 and snap-1, while 0 leaves the list empty, the same reply as for
    // an id not in the map.
    for (int i = 0; i < it->second.get<int>(); ++i) list.push_back({{"SnapshotId", "snap-" + std::to_string(i)}});
    return {{"Snapshots", list}};
  });
  return s;
}

ScanParams at_scan_time() {
  // Only the scan time is set here. Tests that need pricing, exemptions or degraded reads attach
  // them to the returned copy, and the objects they point to must outlive the scan.
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

}  // namespace

TEST(OrphanedEBSVolume, DeclaresItselfAndRegisters) {
  const OrphanedEBSVolume rule;
  EXPECT_EQ(rule.rule_id(), "AWS-EBS-001");
  EXPECT_EQ(rule.resource_type(), "ec2:volume");
  EXPECT_EQ(rule.category(), Category::ORPHANED);
  EXPECT_FALSE(rule.is_global());
  EXPECT_TRUE(rule.thresholds().empty());
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"ec2:DescribeVolumes", "ec2:DescribeSnapshots", "ec2:DescribeTags"}));
  // The declared calls are compared by position, so their order is part of what is checked. The
  // snapshot call is the one that grows with the number of volumes.
  const std::vector<std::pair<std::string, std::string>> calls = {{"get_caller_identity", "fixed"},
                                                                   {"describe_volumes", "fixed"},
                                                                   {"describe_snapshots", "per_resource"}};
  ASSERT_EQ(rule.api_calls().size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(rule.api_calls()[i].operation(), calls[i].first);
    EXPECT_EQ(rule.api_calls()[i].call_pattern(), calls[i].second);
  }
  EXPECT_EQ(rule.api_calls()[1].note(), "Paginated; filtered to available volumes");
  EXPECT_NE(registry::find("AWS-EBS-001"), nullptr);
}

TEST(OrphanedEBSVolume, ReportsEveryAvailableVolumeWithConfidenceFromItsAge) {
  // Over two pages; the score reaches 0.5 at 7 days and 1.0 at 14.
  auto s = account({{volume("vol-3.5d", 3.5), volume("vol-7d", 7)},
                    {volume("vol-14d", 14), volume("vol-30d", 30), volume("vol-future", -2)}});
  const auto findings = OrphanedEBSVolume().scan(*s, "eu-west-1", "tenant-a", at_scan_time());
  // Findings keep the listing order across both pages. The assertion is fatal because the loop
  // below indexes `expected` by finding.
  ASSERT_EQ(resource_ids(findings),
            (std::vector<std::string>{"vol-3.5d", "vol-7d", "vol-14d", "vol-30d", "vol-future"}));
  // Confidence follows the age: 3.5 days stay below the 7-day step and give LOW, 7 days land
  // exactly on it and give MEDIUM, and 14 days give HIGH. A volume created after the scan is still
  // reported, as LOW with a negative age.
  const struct {
    Confidence confidence;
    double days_unattached;
  } expected[] = {{Confidence::LOW, 3.5},
                  {Confidence::MEDIUM, 7.0},
                  {Confidence::HIGH, 14.0},
                  {Confidence::HIGH, 30.0},
                  {Confidence::LOW, -2.0}};
  for (size_t i = 0; i < findings.size(); ++i) {
    SCOPED_TRACE(findings[i].resource_id);
    EXPECT_EQ(findings[i].confidence, expected[i].confidence);
    // The age is counted from CreateTime, the only time the volume fixture holds. The chosen ages
    // convert to microseconds without rounding, so exact equality works.
    EXPECT_EQ(findings[i].evidence["days_unattached"], expected[i].days_unattached);
    EXPECT_EQ(findings[i].account_id, kAccount);
    EXPECT_EQ(findings[i].tenant_id, "tenant-a");
    EXPECT_EQ(findings[i].region, "eu-west-1");
    EXPECT_EQ(findings[i].rule_id, "AWS-EBS-001");
    EXPECT_EQ(findings[i].scanned_at, "2026-03-01T12:00:00+00:00");
  }
  EXPECT_EQ(s->count("ec2", "DescribeVolumes"), 2);
  const auto calls = s->calls();
  // Index 1 is the first listing, since one call comes before it. The fixture returns its volumes
  // whatever the filter says, so this check on the request is what proves that only available
  // volumes are asked for.
  EXPECT_EQ(calls[1].operation, "DescribeVolumes");
  EXPECT_EQ(calls[1].params, (json{{"Filters", {{{"Name", "status"}, {"Values", {"available"}}}}}}));

  // Evidence of one volume, key by key and in order.
  const auto& f = findings[2];
  // Comparing the dumped text also pins key order and number form: 14.0 and 14 are equal as JSON
  // numbers but print differently.
  EXPECT_EQ(f.evidence.dump(),
            OrderedJson({{"volume_type", "gp3"},
                         {"size_gb", 100},
                         {"status", "available"},
                         {"create_time", "2026-02-15T12:00:00+00:00"},
                         {"days_unattached", 14.0},
                         {"lookback_days", 14},
                         {"impact_scope_reason", "No downstream dependencies detected"},
                         {"cost_estimate_quality", "approximate"}})
                .dump());
}

TEST(OrphanedEBSVolume, EmptyRegionCostsOneListingAndNoProbe) {
  // This is one page with no volumes, not an absence of pages, so the listing is still called
  // once.
  auto s = account({{}});
  EXPECT_TRUE(OrphanedEBSVolume().scan(*s, "eu-west-1", "t", at_scan_time()).empty());
  EXPECT_EQ(s->count("sts", "GetCallerIdentity"), 1);
  EXPECT_EQ(s->count("ec2", "DescribeVolumes"), 1);
  EXPECT_EQ(s->count("ec2", "DescribeSnapshots"), 0);
}

// Snapshots of the volume raise the scope; a probe that failed is unknown,
// never "no dependencies".
TEST(OrphanedEBSVolume, ImpactScopeFromTheVolumesOwnSnapshots) {
  // Each row pairs a probe result with the scope and reason it must give. A failed probe gets
  // MEDIUM, the same level as two real snapshots, and only the reason and failed_probes tell them
  // apart.
  const struct {
    const char* volume;
    json snapshots;
    BlastRadiusLevel scope;
    const char* reason;
    json failed_probes;  // null: no such key
  } cases[] = {
      {"vol-none", 0, BlastRadiusLevel::LOW, "No downstream dependencies detected", nullptr},
      {"vol-two", 2, BlastRadiusLevel::MEDIUM, "Has dependent snapshots that may be affected by deletion", nullptr},
      {"vol-denied", "UnauthorizedOperation", BlastRadiusLevel::MEDIUM,
       "Snapshots could not be checked (DescribeSnapshots: UnauthorizedOperation); downstream dependencies unknown",
       json{"DescribeSnapshots: UnauthorizedOperation"}},
      {"vol-reset", "TransportError", BlastRadiusLevel::MEDIUM,
       "Snapshots could not be checked (DescribeSnapshots: TransportError); downstream dependencies unknown",
       json{"DescribeSnapshots: TransportError"}},
  };
  std::vector<json> volumes;
  std::map<std::string, json> snapshots;
  for (const auto& c : cases) {
    volumes.push_back(volume(c.volume, 20));
    snapshots[c.volume] = c.snapshots;
  }
  auto s = account({volumes}, snapshots);
  DegradedReadLog degraded;
  auto params = at_scan_time();
  // The scan notes failed probes in this log and carries on, so volumes with a failing probe still
  // produce findings.
  params.degraded_reads = &degraded;
  const auto findings = OrphanedEBSVolume().scan(*s, "eu-west-1", "t", params);
  ASSERT_EQ(findings.size(), std::size(cases));
  for (size_t i = 0; i < findings.size(); ++i) {
    SCOPED_TRACE(cases[i].volume);
    EXPECT_EQ(findings[i].impact_scope, cases[i].scope);
    EXPECT_EQ(findings[i].evidence["impact_scope_reason"], cases[i].reason);
    // After a successful probe the key must be missing altogether, not present with an empty list.
    if (cases[i].failed_probes.is_null()) {
      EXPECT_FALSE(findings[i].evidence.contains("failed_probes"));
    } else {
      EXPECT_EQ(findings[i].evidence["failed_probes"], cases[i].failed_probes);
    }
  }
  const auto reads = degraded.take();
  // Four volumes were probed but only the two failures are logged, in listing order. A successful
  // probe that finds nothing is not a degraded read.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].resource_id, "vol-denied");
  EXPECT_EQ(reads[0].operation, "DescribeSnapshots");
  EXPECT_EQ(reads[0].error_code, "UnauthorizedOperation");
  EXPECT_EQ(reads[1].error_code, "TransportError");

  // The probe asks for the account's own snapshots of that one volume.
  for (const auto& call : s->calls()) {
    if (call.operation != "DescribeSnapshots") continue;
    EXPECT_EQ(call.params["OwnerIds"], json({"self"}));
    EXPECT_EQ(call.params["Filters"][0]["Name"], "volume-id");
  }

  // The same levels from assess_impact_scope, in the region asked for.
  const OrphanedEBSVolume rule;
  // The resource passed here holds nothing but its VolumeId, so the method must reach the same
  // level without the other volume fields.
  for (const auto& c : cases) {
    EXPECT_EQ(rule.assess_impact_scope(*s, json{{"VolumeId", c.volume}}, "ap-south-1"), c.scope) << c.volume;
  }
  // The scans above used eu-west-1, so a last client made for ap-south-1 shows that the region
  // argument is the one used.
  EXPECT_EQ(s->clients_made().back(), (std::pair<std::string, std::string>{"ec2", "ap-south-1"}));
}

TEST(OrphanedEBSVolume, SnapshotProbeFollowsEveryPage) {
  auto s = account({{volume("vol-1", 20)}});
  // These pages take the place of the handler set by account(). The first is empty and the
  // snapshot is on the second, so a probe that stopped after one page would report LOW.
  s->pages("ec2", "*", "DescribeSnapshots", {{{"Snapshots", json::array()}}, {{"Snapshots", {{{"SnapshotId", "snap-9"}}}}}});
  const auto f = OrphanedEBSVolume().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(s->count("ec2", "DescribeSnapshots"), 2);
}

TEST(OrphanedEBSVolume, PricesTheVolumeMonthlyDiscountedAndSinceCreation) {
  // Empty optionals mean that no amount could be worked out, which differs from 0.0. In the
  // discounted row 8.0 x (1 - 0.25) gives 6.0 a month, while the cumulative 16.0 is two months at
  // the undiscounted 8.0. With size absent the volume counts as 0 GB, so its amounts are 0.0
  // rather than empty.
  const struct {
    const char* name;
    json extra;
    std::optional<double> unit_price;
    std::optional<double> discount;
    bool with_pricing;
    std::optional<double> monthly, adjusted, cumulative;
    const char* asked;  // the price look-up, "" for none
  } cases[] = {
      {"no estimator", {}, 0.08, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, ""},
      {"no price", {}, std::nullopt, 0.2, true, std::nullopt, std::nullopt, std::nullopt, "ec2_volume|eu-west-1|gp3"},
      // 100 GB x 0.08 = 8.0 a month; 60.88 days are two months.
      {"no discount", {}, 0.08, std::nullopt, true, 8.0, std::nullopt, 16.0, "ec2_volume|eu-west-1|gp3"},
      {"discounted", {}, 0.08, 0.25, true, 8.0, 6.0, 16.0, "ec2_volume|eu-west-1|gp3"},
      {"type and size absent", {{"VolumeType", nullptr}, {"Size", nullptr}}, 0.1, 0.25, true, 0.0, 0.0, 0.0,
       "ec2_volume|eu-west-1|gp2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = account({{volume("vol-1", 60.88, c.extra)}});
    FixedPricing pricing(c.unit_price);
    CostEstimator estimator(pricing, c.discount);
    auto params = at_scan_time();
    // In the "no estimator" row a price exists but the estimator is not attached, so all amounts
    // stay empty and no look-up is recorded.
    if (c.with_pricing) params.waste_pricing = &estimator;
    const auto f = OrphanedEBSVolume().scan(*s, "eu-west-1", "t", params).at(0);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.monthly);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, c.adjusted);
    EXPECT_EQ(f.cumulative_waste_usd, c.cumulative);
    EXPECT_EQ(f.evidence["cost_estimate_quality"], "approximate");
    // The whole list is compared, so a second look-up for the same volume would fail the test. The
    // key joins resource kind, region and volume type, with gp2 filled in when the type is absent.
    EXPECT_EQ(pricing.asked, std::string(c.asked).empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{c.asked});
  }
  // Missing type and size are reported as the defaults they were priced at.
  auto s = account({{volume("vol-1", 1, {{"VolumeType", nullptr}, {"Size", nullptr}})}});
  const auto f = OrphanedEBSVolume().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
  EXPECT_EQ(f.evidence["volume_type"], "gp2");
  EXPECT_EQ(f.evidence["size_gb"], 0);

  // A volume created after the scan time accrues nothing.
  auto future = account({{volume("vol-2", -3)}});
  FixedPricing pricing(0.1);
  CostEstimator estimator(pricing);
  auto params = at_scan_time();
  params.waste_pricing = &estimator;
  // Without a floor at zero, 10.0 a month over -3 days would come to about -0.99.
  EXPECT_EQ(OrphanedEBSVolume().scan(*future, "eu-west-1", "t", params).at(0).cumulative_waste_usd, 0.0);
}

TEST(OrphanedEBSVolume, SkipsExemptAndParkedVolumesBeforeProbing) {
  // Exemption dates are judged against the scan time of 2026-03-01: June is still ahead and
  // exempts the volume, January has passed, and "soon" is no date and exempts nothing. The parking
  // value " Yes " counts despite its spaces and capital.
  auto s = account({{volume("vol-exempt", 30, {{"Tags", {{{"Key", "quillmere:exempt"}, {"Value", "2026-06-01"}}}}}),
                     volume("vol-parked", 30, {{"Tags", {{{"Key", "do-not-delete"}, {"Value", " Yes "}}}}}),
                     volume("vol-expired", 30, {{"Tags", {{{"Key", "quillmere:exempt"}, {"Value", "2026-01-01"}}}}}),
                     volume("vol-bad-date", 30, {{"Tags", {{{"Key", "quillmere:exempt"}, {"Value", "soon"}}}}})}});
  ExemptionChecker checker;
  auto params = at_scan_time();
  params.exemption_checker = &checker;
  LogCapture logs;
  const auto findings = OrphanedEBSVolume().scan(*s, "eu-west-1", "t", params);
  EXPECT_EQ(resource_ids(findings), (std::vector<std::string>{"vol-expired", "vol-bad-date"}));
  EXPECT_TRUE(logs.contains("Skipping exempt volume vol-exempt"));
  EXPECT_TRUE(logs.contains("Skipping parked volume vol-parked"));
  // Four volumes are listed but just the two reported ones are probed, so skipped volumes cost no
  // snapshot call.
  EXPECT_EQ(s->count("ec2", "DescribeSnapshots"), 2);
  // Stepping back from end() reads the last key, which pins the expiry flag as appended after the
  // regular evidence. The unreadable date gets no such flag, as it never was a valid exemption.
  EXPECT_EQ((--findings[0].evidence.end()).key(), "exempt_expired");
  EXPECT_FALSE(findings[1].evidence.contains("exempt_expired"));

  // Without a checker every volume is reported and no expiry is flagged.
  const auto unchecked = OrphanedEBSVolume().scan(*s, "eu-west-1", "t", at_scan_time());
  // All four come back, the parked one included, so the parking tag too has effect only when a
  // checker is attached.
  EXPECT_EQ(unchecked.size(), 4u);
  for (const auto& f : unchecked) EXPECT_FALSE(f.evidence.contains("exempt_expired"));
}

TEST(OrphanedEBSVolume, OwnershipNeedsAVisibleOwnerOrCreatorTag) {
  // A null removes the Tags member entirely. A value of only spaces names nobody, and "OWNER" is
  // not accepted, so tag keys are matched with regard to case.
  const struct {
    json tags;
    OwnershipSignal expected;
  } cases[] = {
      {nullptr, OwnershipSignal::UNOWNED},
      {{{{"Key", "Owner"}, {"Value", "   "}}}, OwnershipSignal::UNOWNED},
      {{{{"Key", "team"}, {"Value", "storage"}}}, OwnershipSignal::OWNED},
      {{{{"Key", "created-by"}, {"Value", "terraform"}}}, OwnershipSignal::OWNED},
      {{{{"Key", "OWNER"}, {"Value", "x"}}}, OwnershipSignal::UNOWNED},
  };
  for (const auto& c : cases) {
    auto s = account({{volume("vol-1", 10, {{"Tags", c.tags}})}});
    const auto f = OrphanedEBSVolume().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.ownership_signal, c.expected) << c.tags.dump();
  }
}

TEST(OrphanedEBSVolume, CreationTimesAreReadAsUtcUnlessZoned) {
  const struct {
    const char* create_time;
    const char* expected;
  } cases[] = {
      {"2026-02-20T12:00:00", "2026-02-20T12:00:00+00:00"},
      {"2026-02-20T12:00:00.250000Z", "2026-02-20T12:00:00.250000+00:00"},
      {"2026-02-20T14:00:00+02:00", "2026-02-20T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto s = account({{volume("vol-1", 0, {{"CreateTime", c.create_time}})}});
    const auto f = OrphanedEBSVolume().scan(*s, "eu-west-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.evidence["create_time"], c.expected) << c.create_time;
  }
}

TEST(OrphanedEBSVolume, MalformedRepliesAndADeniedListingFailTheRegion) {
  // Each entry breaks one thing: no id, no creation time, an unreadable time, or a tag without a
  // Value. The exception type is left open; what matters is that the scan throws instead of
  // dropping the volume.
  const json malformed[] = {
      volume("vol-1", 5, {{"VolumeId", nullptr}}),
      volume("vol-1", 5, {{"CreateTime", nullptr}}),
      volume("vol-1", 5, {{"CreateTime", "last tuesday"}}),
      volume("vol-1", 5, {{"Tags", {{{"Key", "Owner"}}}}}),
  };
  for (const auto& v : malformed) {
    auto s = account({{v}});
    EXPECT_ANY_THROW(OrphanedEBSVolume().scan(*s, "eu-west-1", "t", at_scan_time())) << v.dump();
  }
  auto denied = account({{}});
  // A refused listing reaches the caller as ServiceError, unlike a refused snapshot probe, which
  // only degrades one finding. Otherwise a region that could not be read would look like one with
  // no orphaned volumes.
  denied->error("ec2", "*", "DescribeVolumes", "UnauthorizedOperation");
  EXPECT_THROW(OrphanedEBSVolume().scan(*denied, "eu-west-1", "t", at_scan_time()), aws::ServiceError);
}

// Every line of the three texts; values are quoted in commands.
TEST(OrphanedEBSVolume, RemediationTextsLineByLine) {
  const OrphanedEBSVolume rule;
  // The rule id differs on purpose from the rule's own: the texts below must show AWS-EBS-001,
  // taken from the rule and not from the finding.
  Finding f{.finding_id = "f-123",
            .region = "eu-west-1",
            .resource_id = "vol-0abc123",
            .rule_id = "AWS-OTHER-999",
            .confidence = Confidence::HIGH,
            .impact_scope = BlastRadiusLevel::MEDIUM,
            .estimated_monthly_waste_usd = 12.3456};
  const auto r = rule.generate_remediation(f);
  // The escaped bytes are a UTF-8 em dash. The space after them matters, because a hex escape runs
  // on through any hex digits that follow, and the "A" of AWS is one.
  const std::string header =
      "# Quillmere Remediation \xe2\x80\x94 AWS-EBS-001\n"
      "# Finding: f-123\n"
      "# Resource: vol-0abc123\n"
      "# Est. Monthly Waste: $12.3456\n"
      "# Confidence: HIGH\n"
      "# Blast Radius: MEDIUM\n";
  // The script checks the volume's state again, then asks for a typed YES, and only then deletes.
  // A wrong state exits with 1, while a declined confirmation is a normal end and exits with 0.
  EXPECT_EQ(*r.cli_script(),
            "#!/bin/bash\n" + header +
                "#\n"
                "# PRECONDITIONS:\n"
                "#   1. Volume is still in 'available' state\n"
                "#   2. Volume is not the source of active snapshots in use\n"
                "#\n"
                "set -euo pipefail\n"
                "\n"
                "VOLUME_ID='vol-0abc123'\n"
                "REGION='eu-west-1'\n"
                "\n"
                "# Precondition: verify volume still exists and is available\n"
                "STATUS=$(aws ec2 describe-volumes --volume-ids \"$VOLUME_ID\" --region \"$REGION\" --query "
                "'Volumes[0].State' --output text 2>/dev/null)\n"
                "if [ \"$STATUS\" != \"available\" ]; then\n"
                "  echo \"Volume $VOLUME_ID is not in available state (current: $STATUS). Aborting.\"\n"
                "  exit 1\n"
                "fi\n"
                "\n"
                "# Approval gate\n"
                "echo \"About to DELETE volume $VOLUME_ID in $REGION\"\n"
                "read -p \"Type YES to confirm: \" CONFIRM\n"
                "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
                "  echo \"Aborted.\"\n"
                "  exit 0\n"
                "fi\n"
                "\n"
                "aws ec2 delete-volume --volume-id \"$VOLUME_ID\" --region \"$REGION\"\n"
                "echo \"Deleted volume $VOLUME_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // The hyphen in the id becomes an underscore in the resource name. With destroy = true Terraform
  // deletes the volume itself; false would only drop it from the state.
  EXPECT_EQ(*r.terraform(), header +
                                "\n"
                                "removed {\n"
                                "  from = aws_ebs_volume.orphaned_vol_0abc123\n"
                                "\n"
                                "  lifecycle {\n"
                                "    destroy = true\n"
                                "  }\n"
                                "}\n");
  // This text takes only the title line of the shared header. Its command carries the quoted id
  // and region directly, as there are no shell variables to hold them.
  EXPECT_EQ(*r.openops(),
            "# Quillmere Remediation \xe2\x80\x94 AWS-EBS-001\n"
            "name: remediate-vol-0abc123\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Orphaned EBS volume vol-0abc123 in eu-west-1\n"
            "        Monthly waste: $12.3456\n"
            "        Confidence: HIGH\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws ec2 delete-volume --volume-id 'vol-0abc123' --region 'eu-west-1'\n"
            "  - log:\n"
            "      outcome: completed\n");
  EXPECT_FALSE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 10);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"Volume is in 'available' state",
                                                         "Volume is not the source of active snapshots in use"}));
  EXPECT_EQ(r.rollback_steps(), (std::vector<std::string>{"Restore volume from snapshot if one exists",
                                                          "Recreate volume with same configuration (type, size, AZ)"}));
  EXPECT_EQ(r.risk_summary(), "Permanent data loss if volume contains unsnapshotted data");
  // Generating twice from one finding must give equal results, so no text may hold a generation
  // time. The deletion time in the script is worked out by date when it runs.
  EXPECT_EQ(r, rule.generate_remediation(f));
}

TEST(OrphanedEBSVolume, RemediationWasteTextAndUnusualIds) {
  const OrphanedEBSVolume rule;
  // Zero waste is shown as N/A, just like a missing amount. Other amounts use a short form that
  // keeps ".0" on whole numbers and turns to an exponent for very small ones.
  const struct {
    std::optional<double> waste;
    const char* text;
  } wastes[] = {{std::nullopt, "N/A"}, {0.0, "N/A"}, {8.0, "8.0"}, {0.00001, "1e-05"}};
  for (const auto& w : wastes) {
    const auto r = rule.generate_remediation(
        Finding{.region = "eu-west-1", .resource_id = "vol-1", .estimated_monthly_waste_usd = w.waste});
    // The newline is part of the search, so "$8.0" cannot match the start of a longer amount.
    const std::string shown = std::string("$") + w.text + "\n";
    for (const auto* text : {&*r.cli_script(), &*r.terraform(), &*r.openops()}) {
      EXPECT_NE(text->find(shown), std::string::npos) << w.text << " in\n" << *text;
    }
  }

  // Characters outside the safe set are dropped everywhere; the delete and
  // the removed block are then left for manual review.
  const auto h = rule.generate_remediation(Finding{.region = "eu-west-1", .resource_id = "vol-1;rm -rf $HOME`x`\n"});
  for (const auto* text : {&*h.cli_script(), &*h.terraform(), &*h.openops()}) {
    EXPECT_EQ(text->find("vol-1;"), std::string::npos);
    EXPECT_EQ(text->find('`'), std::string::npos);
    EXPECT_EQ(text->find("$HOME"), std::string::npos);
    EXPECT_NE(text->find("# MANUAL REVIEW"), std::string::npos) << *text;
  }
  EXPECT_NE(h.cli_script()->find("VOLUME_ID='vol-1rm -rf HOMEx'\n"), std::string::npos);
  // The leading newline in the search shows that the comment sign starts the line, so the delete
  // cannot run. The success message is commented out with it, or the script would report a
  // deletion that never happened.
  EXPECT_NE(h.cli_script()->find("\n# aws ec2 delete-volume --volume-id \"$VOLUME_ID\""), std::string::npos);
  EXPECT_NE(h.cli_script()->find("\n# echo \"Deleted volume"), std::string::npos);
  // Hyphens and spaces each turn into one underscore, so the " -" before "rf" gives two in a row.
  EXPECT_NE(h.terraform()->find("\n# removed {\n#   from = aws_ebs_volume.orphaned_vol_1rm__rf_HOMEx\n"),
            std::string::npos);
  EXPECT_NE(h.openops()->find("      # action: aws ec2 delete-volume --volume-id 'vol-1rm -rf HOMEx' --region 'eu-west-1'\n"),
            std::string::npos)
      << *h.openops();

  // Empty id and region leave empty values, never another resource.
  const auto e = rule.generate_remediation(Finding{});
  // The assignments remain with empty quotes, so the script passes an empty id and region instead
  // of falling back on some default.
  EXPECT_NE(e.cli_script()->find("VOLUME_ID=''\nREGION=''\n"), std::string::npos);
  EXPECT_NE(e.terraform()->find("from = aws_ebs_volume.orphaned_\n"), std::string::npos);
  EXPECT_NE(e.openops()->find("name: remediate-\n"), std::string::npos);
}
