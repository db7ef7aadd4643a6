/*
 * These tests run the orphaned-snapshot rule against a scripted session and compare its findings,
 * its calls and its generated remediation texts with exact expected values. An Account describes
 * what the fake cloud holds, session_for turns it into canned replies and handlers, and scan is
 * then called with a fixed scan time so that ages never depend on the clock. Tests that need more
 * than the time attach a degraded-read log, a cost estimator or an exemption checker to the scan
 * parameters as pointers to locals. After the scan the same session is asked which calls it
 * received, so the tests also pin down how many lookups the rule makes.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/orphaned/orphaned_ebs_snapshot.hpp"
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

// Every snapshot age is measured back from this instant, so a boundary such as exactly 14 days
// gives the same result on each run.
const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

// Takes fractional days so that ages can sit just beside a limit. For 45.26 days the offset is
// 3,910,464 seconds, which is 45 days, 6 hours, 14 minutes and 24 seconds before the scan.
std::string days_before_scan(double days) {
  return isoformat(kScan - std::chrono::duration_cast<Micros>(std::chrono::duration<double>(days * 86400)));
}

// A self-owned snapshot of `volume_id`, `days` old; `extra` members are
// added, null ones removed.
json snapshot(const std::string& id, const std::string& volume_id, double days, json extra = json::object()) {
  // The defaults describe a completed 100 GB snapshot with no tags and no description, so a test
  // states only what differs. An empty volume_id still leaves a VolumeId member in place; passing
  // it as null in extra is what removes the member.
  json s = {{"SnapshotId", id}, {"VolumeId", volume_id}, {"StartTime", days_before_scan(days)},
            {"VolumeSize", 100}, {"State", "completed"}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null())
      s.erase(k);
    else
      s[k] = v;
  }
  return s;
}

// The account. `volumes`: volume id -> "exists", or the error code its
// lookup fails with (any other volume is gone: an empty Volumes list).
// `images`: snapshot id -> number of own images mapping it, or an error code.
struct Account {
  // Each inner vector becomes one DescribeSnapshots reply, so the outer order is the page order.
  std::vector<std::vector<json>> pages;
  std::map<std::string, std::string> volumes{};
  // Held as json because the type of the value selects the behaviour: 2 yields two images, while a
  // string is thrown as an error code.
  std::map<std::string, json> images{};
};

std::shared_ptr<FakeSession> session_for(const Account& a) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  std::vector<json> replies;
  for (const auto& p : a.pages) replies.push_back({{"Snapshots", p}});
  s->pages("ec2", "*", "DescribeSnapshots", replies);
  // The handlers capture copies of the maps, not references to the account. Callers often pass a
  // temporary, as in session_for(one_page(...)), which is destroyed before scan runs.
  s->handler("ec2", "*", "DescribeVolumes", [volumes = a.volumes](const json& p) -> json {
    // Only the first id is looked up, so the fixture expects one volume per request. at() throws
    // when the member is missing, so a request of another shape cannot pass as a volume that is
    // gone.
    const std::string id = p.at("VolumeIds").at(0);
    const auto it = volumes.find(id);
    if (it == volumes.end()) return {{"Volumes", json::array()}};
    // The extra level of braces makes Volumes an array holding one object; with one level fewer,
    // nlohmann::json would build a bare object from the two pairs.
    if (it->second == "exists") return {{"Volumes", {{{"VolumeId", id}, {"State", "in-use"}}}}};
    // Any text other than "exists" ends up here as the error code, including
    // InvalidVolume.NotFound, which the rule has to tell apart from other failures.
    throw aws::ServiceError(it->second, "no", "DescribeVolumes", 400);
  });
  s->handler("ec2", "*", "DescribeImages", [images = a.images](const json& p) -> json {
    // The snapshot id is read from the first value of the first filter, so the handler depends on
    // the rule putting the snapshot filter first.
    const std::string id = p.at("Filters").at(0).at("Values").at(0);
    const auto it = images.find(id);
    json list = json::array();
    if (it == images.end()) return {{"Images", list}};
    // Must come before the loop, because get<int>() on a string value would throw a json type
    // error instead of the service error under test.
    if (it->second.is_string()) throw aws::ServiceError(it->second.get<std::string>(), "no", "DescribeImages", 403);
    for (int i = 0; i < it->second.get<int>(); ++i) list.push_back({{"ImageId", "ami-" + std::to_string(i)}});
    return {{"Images", list}};
  });
  return s;
}

// Leaves volumes and images empty, so every volume in such an account counts as gone and no image
// maps any snapshot. A snapshot that is old enough is therefore reported unless something else
// excludes it.
Account one_page(std::vector<json> snapshots) {
  Account a;
  a.pages.push_back(std::move(snapshots));
  return a;
}

// Callers add pointers to their own locals to the returned parameters, so those locals must stay
// alive until scan returns.
ScanParams at_scan_time() {
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

}  // namespace

TEST(OrphanedEBSSnapshot, DeclaresItselfAndRegisters) {
  const OrphanedEBSSnapshot rule;
  EXPECT_EQ(rule.rule_id(), "AWS-SNAP-001");
  EXPECT_EQ(rule.resource_type(), "ec2:snapshot");
  EXPECT_EQ(rule.category(), Category::ORPHANED);
  EXPECT_FALSE(rule.is_global());
  // The expected vector stands in parentheses because the preprocessor would otherwise split the
  // macro arguments at the commas inside the braces.
  EXPECT_EQ(rule.required_permissions(), (std::vector<std::string>{"ec2:DescribeSnapshots", "ec2:DescribeVolumes",
                                                                   "ec2:DescribeImages", "ec2:DescribeTags"}));
  const std::vector<std::pair<std::string, std::string>> calls = {{"get_caller_identity", "fixed"},
                                                                   {"describe_snapshots", "fixed"},
                                                                   {"describe_volumes", "per_resource"},
                                                                   {"describe_images", "per_resource_conditional"}};
  // An ASSERT stops the test on a size mismatch, so the loop below cannot index past the end of
  // api_calls().
  ASSERT_EQ(rule.api_calls().size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(rule.api_calls()[i].operation(), calls[i].first);
    EXPECT_EQ(rule.api_calls()[i].call_pattern(), calls[i].second);
  }
  EXPECT_NE(registry::find("AWS-SNAP-001"), nullptr);
}

// Only a volume that is provably gone makes a snapshot orphaned; an
// unreadable volume is skipped and recorded, not taken for gone.
TEST(OrphanedEBSSnapshot, ReportsOldSnapshotsWhoseVolumeIsGone) {
  // The rows at 13.9 and 14 days show that the minimum age is inclusive. Of the three error codes
  // only InvalidVolume.NotFound counts as proof that the volume is gone; throttling and a
  // malformed id leave the question open.
  const struct {
    json snapshot;
    const char* volume_state;  // "" for gone (empty reply)
    bool reported;
  } cases[] = {
      {snapshot("snap-gone", "vol-gone", 45), "", true},
      {snapshot("snap-notfound", "vol-nf", 45), "InvalidVolume.NotFound", true},
      {snapshot("snap-novolume", "", 45), "", true},
      {snapshot("snap-absentvolume", "", 45, {{"VolumeId", nullptr}}), "", true},
      {snapshot("snap-exists", "vol-here", 45), "exists", false},
      {snapshot("snap-throttled", "vol-slow", 45), "RequestLimitExceeded", false},
      {snapshot("snap-malformed", "vol-bad", 45), "InvalidVolumeID.Malformed", false},
      {snapshot("snap-young", "vol-young", 13.9), "", false},
      {snapshot("snap-14d", "vol-14", 14), "", true},
  };
  Account a;
  a.pages.resize(2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Alternates the cases over two pages: even indexes go to the first, odd ones to the second.
    // Both pages hold reported and unreported snapshots, so a scan that stopped after one page
    // would miss some.
    a.pages[i % 2].push_back(cases[i].snapshot);
    // A case with an empty state gets no map entry, and the volume handler answers a missing entry
    // with an empty list. This also keeps the two cases without a volume id out of the map.
    if (*cases[i].volume_state) a.volumes[cases[i].snapshot.value("VolumeId", "")] = cases[i].volume_state;
  }
  auto s = session_for(a);
  DegradedReadLog degraded;
  auto params = at_scan_time();
  params.degraded_reads = &degraded;
  const auto findings = OrphanedEBSSnapshot().scan(*s, "eu-west-1", "t", params);

  const auto found = resource_ids(findings);
  // A set makes the check independent of order, but it also hides duplicates.
  const std::set<std::string> reported(found.begin(), found.end());
  for (const auto& c : cases) {
    EXPECT_EQ(reported.count(c.snapshot["SnapshotId"]), c.reported ? 1u : 0u) << c.snapshot["SnapshotId"];
  }
  // Page order, then listing order.
  EXPECT_EQ(resource_ids(findings).front(), "snap-gone");
  // No volume id: no lookup; every other snapshot costs one, the young one too.
  EXPECT_EQ(s->count("ec2", "DescribeVolumes"), 7);
  // An image lookup only for the reported ones.
  EXPECT_EQ(s->count("ec2", "DescribeImages"), static_cast<int>(findings.size()));
  // Keyed by snapshot id, so the comparison does not depend on the order in which the failures
  // were recorded. The NotFound case must be absent, since that error is an answer and not a
  // failed read.
  std::map<std::string, std::string> read_errors;
  for (const auto& r : degraded.take()) {
    EXPECT_EQ(r.operation, "DescribeVolumes");
    read_errors[r.resource_id] = r.error_code;
  }
  EXPECT_EQ(read_errors, (std::map<std::string, std::string>{{"snap-malformed", "InvalidVolumeID.Malformed"},
                                                             {"snap-throttled", "RequestLimitExceeded"}}));

  // Index 1 means that exactly one call came before the snapshot listing. The owner filter limits
  // the listing to the account's own snapshots.
  const auto& calls = s->calls();
  EXPECT_EQ(calls[1].operation, "DescribeSnapshots");
  EXPECT_EQ(calls[1].params, (json{{"OwnerIds", {"self"}}}));
}

TEST(OrphanedEBSSnapshot, SignalsEvidenceAndPrice) {
  // The checks below address findings by position, so this order matters: 0 has a description, 1
  // is at the minimum age without one, 2 has no VolumeSize and 3 is 12 GB.
  auto s = session_for(one_page({snapshot("snap-0abc", "vol-0old", 45.26, {{"Description", "nightly backup"}}),
                                 snapshot("snap-14d", "vol-x", 14),
                                 snapshot("snap-nosize", "vol-y", 30, {{"VolumeSize", nullptr}}),
                                 snapshot("snap-12gb", "vol-z", 30, {{"VolumeSize", 12}})}));
  const auto findings = OrphanedEBSSnapshot().scan(*s, "us-east-1", "t", at_scan_time());
  ASSERT_EQ(findings.size(), 4u);

  const auto& f = findings[0];
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.resource_type, "ec2:snapshot");
  // Comparing dumped text makes key order and number format part of the contract. The age is
  // rounded to one decimal, 45.26 becoming 45.3, while start_time keeps the exact moment.
  EXPECT_EQ(f.evidence.dump(), OrderedJson({{"snapshot_id", "snap-0abc"},
                                            {"source_volume_id", "vol-0old"},
                                            {"volume_deleted", true},
                                            {"size_gb", 100},
                                            {"age_days", 45.3},
                                            {"start_time", days_before_scan(45.26)},
                                            {"description", "nightly backup"},
                                            {"lookback_days", 30},
                                            {"impact_scope_reason", "Source volume deleted and no AMI references"},
                                            {"cost_estimate_quality", "approximate"}})
                                   .dump());
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::LOW);
  // The shipped snapshot price: 0.05 a GB-month, unrounded; no cumulative waste.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 5.0);
  // These check that the optionals are empty, so a stored 0.0 would fail. Without an estimator in
  // the parameters no adjusted amount exists.
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_FALSE(f.cumulative_waste_usd);
  // A missing size counts as 0 GB: the snapshot is still reported, with zero waste.
  EXPECT_EQ(findings[2].estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(findings[2].evidence["size_gb"], 0);
  // Written as a product because the comparison is exact: in double arithmetic 12 * 0.05 is
  // 0.6000000000000001, which differs from the literal 0.6.
  EXPECT_EQ(findings[3].estimated_monthly_waste_usd, 12 * 0.05);

  // Weights 0.5 volume gone, 0.3 age (full at 30 days), 0.2 no description:
  // 45 days with a description 0.8; 14 days without one 0.84.
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(findings[1].confidence, Confidence::HIGH);
  // Same age as findings[1] but with a description, which takes away 0.2 and lowers 0.84 to 0.64.
  // Together with the 0.8 above, this places the limit for HIGH above 0.64 and no higher than 0.8.
  auto described = session_for(one_page({snapshot("snap-d", "vol-d", 14, {{"Description", "x"}})}));
  EXPECT_EQ(OrphanedEBSSnapshot().scan(*described, "us-east-1", "t", at_scan_time()).at(0).confidence,
            Confidence::MEDIUM);  // 0.5 + 0.14

  // A discount applies whenever the scan has an estimator.
  FixedPricing pricing;
  // The second argument is the discount rate: 100 GB at 0.05 gives 5.0, and 5.0 less 20 percent
  // gives the 4.0 expected below.
  CostEstimator estimator(pricing, 0.2);
  auto params = at_scan_time();
  params.waste_pricing = &estimator;
  EXPECT_EQ(OrphanedEBSSnapshot().scan(*s, "us-east-1", "t", params).at(0).adjusted_monthly_waste_usd, 4.0);
}

TEST(OrphanedEBSSnapshot, ImpactScopeFromOwnImagesThatMapTheSnapshot) {
  // A failed image lookup is treated differently from a failed volume lookup: the snapshot stays
  // in the findings, with MEDIUM scope and the failure named in its evidence, instead of being
  // skipped.
  const struct {
    const char* snapshot;
    json images;
    BlastRadiusLevel scope;
    const char* reason;
    // Null means that the failed_probes key must be absent from the evidence altogether, not
    // present and empty.
    json failed_probes;
  } cases[] = {
      {"snap-free", 0, BlastRadiusLevel::LOW, "Source volume deleted and no AMI references", nullptr},
      {"snap-mapped", 2, BlastRadiusLevel::HIGH, "Snapshot referenced by AMI(s)", nullptr},
      {"snap-denied", "UnauthorizedOperation", BlastRadiusLevel::MEDIUM,
       "AMI references could not be checked (DescribeImages: UnauthorizedOperation); downstream dependencies unknown",
       json{"DescribeImages: UnauthorizedOperation"}},
  };
  Account a;
  a.pages.emplace_back();
  for (const auto& c : cases) {
    // An empty volume id avoids the volume lookup, so the image lookup alone decides how the three
    // findings differ.
    a.pages[0].push_back(snapshot(c.snapshot, "", 40));
    a.images[c.snapshot] = c.images;
  }
  auto s = session_for(a);
  DegradedReadLog degraded;
  auto params = at_scan_time();
  params.degraded_reads = &degraded;
  const auto findings = OrphanedEBSSnapshot().scan(*s, "eu-west-1", "t", params);
  ASSERT_EQ(findings.size(), std::size(cases));
  for (size_t i = 0; i < findings.size(); ++i) {
    SCOPED_TRACE(cases[i].snapshot);
    EXPECT_EQ(findings[i].impact_scope, cases[i].scope);
    EXPECT_EQ(findings[i].evidence["impact_scope_reason"], cases[i].reason);
    EXPECT_EQ(findings[i].evidence.contains("failed_probes"), !cases[i].failed_probes.is_null());
    if (!cases[i].failed_probes.is_null()) {
      EXPECT_EQ(findings[i].evidence["failed_probes"], cases[i].failed_probes);
    }
  }
  // Only the denied lookup is logged. An empty image list is a valid answer and leaves no entry.
  const auto reads = degraded.take();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].resource_id, "snap-denied");
  EXPECT_EQ(reads[0].operation, "DescribeImages");
  for (const auto& call : s->calls()) {
    if (call.operation != "DescribeImages") continue;
    EXPECT_EQ(call.params["Owners"], json({"self"}));
    EXPECT_EQ(call.params["Filters"][0]["Name"], "block-device-mapping.snapshot-id");
  }

  const OrphanedEBSSnapshot rule;
  for (const auto& c : cases) {
    // Called directly with nothing but the snapshot id, the method must reach the same scope as
    // the full scan did.
    EXPECT_EQ(rule.assess_impact_scope(*s, json{{"SnapshotId", c.snapshot}}, "eu-west-1"), c.scope) << c.snapshot;
  }
  // An image that maps the snapshot on a later page still counts.
  s->pages("ec2", "*", "DescribeImages", {{{"Images", json::array()}}, {{"Images", {{{"ImageId", "ami-late"}}}}}});
  // The same snapshot was LOW above. Its first page is now empty and the second holds one image,
  // so the search must not stop at an empty page. This relies on the newly set pages taking the
  // place of the earlier handler.
  EXPECT_EQ(rule.assess_impact_scope(*s, json{{"SnapshotId", "snap-free"}}, "eu-west-1"), BlastRadiusLevel::HIGH);
}

TEST(OrphanedEBSSnapshot, SkipsExemptAndParkedSnapshotsBeforeTheVolumeLookup) {
  // All three volumes are gone and all three snapshots are 40 days old, so only the tags can keep
  // one out. The first exemption runs to 2027, past the scan date; the last ended a month before
  // it and no longer protects its snapshot.
  auto s = session_for(one_page(
      {snapshot("snap-exempt", "vol-1", 40, {{"Tags", {{{"Key", "quillmere:exempt"}, {"Value", "2027-01-01"}}}}}),
       snapshot("snap-parked", "vol-2", 40, {{"Tags", {{{"Key", "Backup"}, {"Value", "AWS"}}}}}),
       snapshot("snap-expired", "vol-3", 40,
                {{"Tags", {{{"Key", "quillmere:exempt"}, {"Value", "2026-02-01T00:00:00"}},
                           {{"Key", "Team"}, {"Value", "data"}}}}})}));
  ExemptionChecker checker;
  auto params = at_scan_time();
  params.exemption_checker = &checker;
  const auto findings = OrphanedEBSSnapshot().scan(*s, "eu-west-1", "t", params);
  ASSERT_EQ(resource_ids(findings), (std::vector<std::string>{"snap-expired"}));
  // One lookup for three snapshots shows that the exempt and parked ones were dropped before any
  // volume call was spent on them.
  EXPECT_EQ(s->count("ec2", "DescribeVolumes"), 1);
  // Stepping back from end() reads the last key, so the expiry marker must be appended after the
  // regular evidence.
  EXPECT_EQ((--findings[0].evidence.end()).key(), "exempt_expired");
  EXPECT_EQ(findings[0].ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(findings[0].tags.at("Team"), "data");
}

TEST(OrphanedEBSSnapshot, OtherFailuresEndTheRegion) {
  // Each record breaks one thing: no id, no start time, an unparsable start time, and a tag
  // without a Key. A record like this ends the scan with an exception rather than being passed
  // over.
  const json malformed[] = {
      snapshot("snap-1", "", 40, {{"SnapshotId", nullptr}}),
      snapshot("snap-1", "", 40, {{"StartTime", nullptr}}),
      snapshot("snap-1", "", 40, {{"StartTime", "yesterday"}}),
      snapshot("snap-1", "", 40, {{"Tags", {{{"Value", "x"}}}}}),
  };
  for (const auto& record : malformed) {
    auto s = session_for(one_page({record}));
    // The exception type is left open, as a missing member and an unparsable time need not fail in
    // the same way.
    EXPECT_ANY_THROW(OrphanedEBSSnapshot().scan(*s, "eu-west-1", "t", at_scan_time())) << record.dump();
  }
  // The listing has no snapshots, so the error set on the next line is the only thing that can
  // make the scan throw. It must reach the caller as a ServiceError.
  auto denied = session_for(one_page({}));
  denied->error("ec2", "*", "DescribeSnapshots", "UnauthorizedOperation");
  EXPECT_THROW(OrphanedEBSSnapshot().scan(*denied, "eu-west-1", "t", at_scan_time()), aws::ServiceError);
}

TEST(OrphanedEBSSnapshot, StartTimeWithoutZoneIsUtc) {
  // The StartTime in extra replaces the one computed from 0 days. It lies 59 days and 4 hours
  // before the scan, old enough to be reported, and the evidence shows the time with an explicit
  // +00:00.
  auto s = session_for(one_page({snapshot("snap-1", "", 0, {{"StartTime", "2026-01-01T08:00:00"}})}));
  EXPECT_EQ(OrphanedEBSSnapshot().scan(*s, "eu-west-1", "t", at_scan_time()).at(0).evidence["start_time"],
            "2026-01-01T08:00:00+00:00");
}

TEST(OrphanedEBSSnapshot, RemediationTextsLineByLine) {
  const OrphanedEBSSnapshot rule;
  // The amount is a product on purpose: the expected texts show 0.6000000000000001, so the
  // generator must print the value without rounding it.
  const Finding f{.finding_id = "f-9",
                  .region = "eu-west-1",
                  .resource_id = "snap-0abc123",
                  .confidence = Confidence::MEDIUM,
                  .impact_scope = BlastRadiusLevel::HIGH,
                  .estimated_monthly_waste_usd = 12 * 0.05};
  const auto r = rule.generate_remediation(f);
  // The order of the script is part of the contract. Confirmation comes first, then both
  // re-checks, because an image or a restore may have appeared since the scan, and the delete
  // comes last. Declining exits with 0, while a snapshot in use exits with 1.
  EXPECT_EQ(*r.cli_script(),
            "#!/bin/bash\n"
            "# Quillmere Remediation \xe2\x80\x94 AWS-SNAP-001\n"
            "# Finding: f-9\n"
            "# Resource: snap-0abc123\n"
            "# Est. Monthly Waste: $0.6000000000000001\n"
            "# Confidence: MEDIUM\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "SNAPSHOT_ID='snap-0abc123'\n"
            "REGION='eu-west-1'\n"
            "\n"
            "# Approval gate\n"
            "echo \"About to DELETE snapshot $SNAPSHOT_ID in $REGION\"\n"
            "read -p \"Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
            "  echo \"Aborted.\"\n"
            "  exit 0\n"
            "fi\n"
            "\n"
            "# Re-check right before deleting: abort if an AMI or a volume restore uses the snapshot\n"
            "AMI_REFS=$(aws ec2 describe-images --owners self --filters "
            "\"Name=block-device-mapping.snapshot-id,Values=$SNAPSHOT_ID\" --region \"$REGION\" "
            "--query 'length(Images)' --output text)\n"
            "if [ \"$AMI_REFS\" != \"0\" ]; then\n"
            "  echo \"Snapshot $SNAPSHOT_ID is referenced by $AMI_REFS AMI(s). Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "RESTORES=$(aws ec2 describe-volumes --filters \"Name=snapshot-id,Values=$SNAPSHOT_ID\" "
            "\"Name=status,Values=creating\" --region \"$REGION\" --query 'length(Volumes)' --output text)\n"
            "if [ \"$RESTORES\" != \"0\" ]; then\n"
            "  echo \"Snapshot $SNAPSHOT_ID is being restored to $RESTORES volume(s). Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "aws ec2 delete-snapshot --snapshot-id \"$SNAPSHOT_ID\" --region \"$REGION\"\n"
            "echo \"Deleted snapshot $SNAPSHOT_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // The hyphen in the id becomes an underscore in the resource name. With destroy = true,
  // Terraform deletes the snapshot when it applies the removed block; false would only drop it
  // from the state.
  EXPECT_EQ(*r.terraform(),
            "# Quillmere Remediation \xe2\x80\x94 AWS-SNAP-001\n"
            "# Resource: snap-0abc123\n"
            "\n"
            "removed {\n"
            "  from = aws_ebs_snapshot.orphaned_snap_0abc123\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  // The action line holds the quoted id and region directly, since the workflow does not define
  // the script's shell variables. The approval step must stand before the execute step.
  EXPECT_EQ(*r.openops(),
            "name: remediate-snap-0abc123\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Orphaned EBS snapshot snap-0abc123 in eu-west-1\n"
            "        Source volume deleted. Monthly waste: $0.6000000000000001\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws ec2 delete-snapshot --snapshot-id 'snap-0abc123' --region 'eu-west-1'\n");
  EXPECT_FALSE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 10);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"Snapshot is not referenced by any AMI",
                                                         "No pending volume restores from this snapshot"}));
  EXPECT_EQ(r.rollback_steps(), (std::vector<std::string>{"Warning: snapshot deletion is irreversible",
                                                          "No recovery path exists after deletion"}));
  EXPECT_EQ(r.risk_summary(), "Permanent data loss \xe2\x80\x94 snapshot cannot be recovered");

  // An absent amount and an amount of 0.0 must both print as N/A, not as a price of zero.
  for (const std::optional<double> none : {std::optional<double>(), std::optional<double>(0.0)}) {
    const auto n = rule.generate_remediation(Finding{.region = "eu-west-1", .resource_id = "snap-1",
                                                     .estimated_monthly_waste_usd = none});
    EXPECT_NE(n.cli_script()->find("# Est. Monthly Waste: $N/A\n"), std::string::npos);
    EXPECT_NE(n.openops()->find("Monthly waste: $N/A\n"), std::string::npos);
  }

  // An altered id: shown without the dropped characters, its delete and the
  // removed block left for manual review; the read-only re-checks stay.
  const auto h = rule.generate_remediation(Finding{.region = "eu-west-1", .resource_id = "snap-1\"; rm -rf /"});
  // The double quote and the semicolon are dropped and the rest is kept, so the id is displayed
  // but no longer names the original resource.
  EXPECT_NE(h.cli_script()->find("SNAPSHOT_ID='snap-1 rm -rf /'\n"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("# MANUAL REVIEW"), std::string::npos);
  // The leading newline ties the match to the start of a line, which shows that the delete is
  // commented out. In the next check it shows the opposite, that the AMI re-check is still an
  // active command.
  EXPECT_NE(h.cli_script()->find("\n# aws ec2 delete-snapshot"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("\nAMI_REFS=$("), std::string::npos);
  EXPECT_NE(h.terraform()->find("# removed {"), std::string::npos);
  EXPECT_NE(h.openops()->find("      # action: "), std::string::npos);
  // The unaltered form of the id must not appear anywhere in the script, comments included.
  EXPECT_EQ(h.cli_script()->find("snap-1\""), std::string::npos);
}
