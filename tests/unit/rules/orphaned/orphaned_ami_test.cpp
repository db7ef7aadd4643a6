/*
 * Runs the OrphanedAMI rule against canned AWS responses and checks which images it reports, what
 * evidence, price, confidence and impact scope it gives them, and what remediation text it writes.
 * A test describes an account as plain data, session_for turns that into scripted replies, and a
 * scan pinned to one fixed time reads them. Besides the findings, the session's call log is
 * checked, because the order of the rule's filters decides how many API calls an image costs. Call
 * counts are cumulative per session, so they have to be asserted before a test calls the rule or
 * its helpers again. The remediation tests need no session: they pass hand-built findings and
 * compare the generated script, Terraform and runbook.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/orphaned/orphaned_ami.hpp"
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

// Ages in the tests are measured back from this instant, so boundary cases such as 29.9 against 30
// days do not shift with the clock of the machine.
const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

// Takes fractional days: 45.26 days is 3,910,464 seconds, which gives 2026-01-15T05:45:36.000Z.
// The milliseconds are appended as a literal, so a fraction of a second in the age does not reach
// the string.
std::string days_before_scan(double days) {
  const auto t = kScan - std::chrono::duration_cast<Micros>(std::chrono::duration<double>(days * 86400));
  return format_utc(t, "%Y-%m-%dT%H:%M:%S") + ".000Z";
}

// One EBS entry of BlockDeviceMappings. Device names repeat when an image gets several of these,
// so tests must tell entries apart by snapshot id and size.
json ebs(const std::string& snapshot_id, int size) {
  return {{"DeviceName", "/dev/xvda"}, {"Ebs", {{"SnapshotId", snapshot_id}, {"VolumeSize", size}}}};
}

// A self-owned image `days` old backed by one 8 GB snapshot; `extra`
// members are added, null ones removed.
json image(const std::string& id, double days, json extra = json::object()) {
  json i = {{"ImageId", id},
            {"Name", id + "-build"},
            {"CreationDate", days_before_scan(days)},
            {"State", "available"},
            {"BlockDeviceMappings", {ebs("snap-" + id, 8)}}};
  // A member that already exists is replaced whole, not merged: passing BlockDeviceMappings drops
  // the default 8 GB snapshot. Null stands for "absent from the response", which is how tests
  // build images without a date, a name or an id.
  for (auto& [k, v] : extra.items()) {
    if (v.is_null())
      i.erase(k);
    else
      i[k] = v;
  }
  return i;
}

struct Template {
  std::string id;
  // Null is a third form: the latest version then carries launch template data with no ImageId at
  // all.
  json latest_image;  // the ImageId of its $Latest version; an error code as {"error": code}
};

// The account. `instances`: image id -> instances launched from it, or an
// error code. `templates`: the region's launch templates over pages, or an
// error code for the listing.
struct Account {
  // Tests fill this struct by position, so the field order matters. The later members have default
  // initialisers and can be left out, as in session_for({{image("ami-1", 60)}}).
  std::vector<json> images;
  std::map<std::string, json> instances{};
  std::vector<std::vector<Template>> templates{};
  std::string templates_error{};
};

std::shared_ptr<FakeSession> session_for(const Account& a) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  s->reply("ec2", "*", "DescribeImages", {{"Images", a.images}});
  // The map is captured by copy because callers often pass a temporary Account that is gone before
  // the scan runs. The image id is taken from the first value of the first filter; a request of
  // another shape makes at() throw, which shows up as a test failure.
  s->handler("ec2", "*", "DescribeInstances", [instances = a.instances](const json& p) -> json {
    const std::string id = p.at("Filters").at(0).at("Values").at(0);
    const auto it = instances.find(id);
    if (it == instances.end()) return {{"Reservations", json::array()}};
    // A string entry simulates an instance look-up that fails for this one image while the others
    // still answer.
    if (it->second.is_string()) throw aws::ServiceError(it->second.get<std::string>(), "no", "DescribeInstances", 503);
    // The instances all go into one reservation. A count of 0 therefore still returns a
    // reservation, with an empty instance list, so code that counted reservations would wrongly
    // see the image as used.
    json instance_list = json::array();
    for (int i = 0; i < it->second.get<int>(); ++i) instance_list.push_back({{"InstanceId", "i-" + std::to_string(i)}});
    return {{"Reservations", {{{"Instances", instance_list}}}}};
  });
  // With a listing error no handler is set for the versions call, since without a listing there
  // are no template ids to ask about.
  if (!a.templates_error.empty()) {
    s->error("ec2", "*", "DescribeLaunchTemplates", a.templates_error);
  } else {
    std::vector<json> pages;
    // Flattened over all pages, because the versions request identifies a template by id alone.
    // Template ids must be unique within an Account, or the later entry replaces the earlier one.
    std::map<std::string, json> latest;
    for (const auto& page : a.templates) {
      json list = json::array();
      for (const auto& t : page) {
        list.push_back({{"LaunchTemplateId", t.id}, {"LaunchTemplateName", t.id + "-name"}});
        latest[t.id] = t.latest_image;
      }
      pages.push_back({{"LaunchTemplates", list}});
    }
    // An account without templates still answers with one page holding an empty list.
    if (pages.empty()) pages.push_back({{"LaunchTemplates", json::array()}});
    s->pages("ec2", "*", "DescribeLaunchTemplates", pages);
    s->handler("ec2", "*", "DescribeLaunchTemplateVersions", [latest](const json& p) -> json {
      // Asking for a template that was not listed makes at() throw.
      const json& image_id = latest.at(p.at("LaunchTemplateId"));
      if (image_id.is_object()) {
        throw aws::ServiceError(image_id["error"].get<std::string>(), "no", "DescribeLaunchTemplateVersions", 403);
      }
      json data = json::object();
      // The key is left out rather than set to null, so the rule has to cope with a missing
      // ImageId.
      if (!image_id.is_null()) data["ImageId"] = image_id;
      return {{"LaunchTemplateVersions", {{{"VersionNumber", 3}, {"LaunchTemplateData", data}}}}};
    });
  }
  return s;
}

ScanParams at_scan_time() {
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

// Searches the serialised parameters for the value in its quotes. The quotes make it match whole
// strings only: "ami-1" does not match inside "ami-10".
int calls_for(const FakeSession& s, const std::string& operation, const std::string& filter_value) {
  int n = 0;
  for (const auto& c : s.calls()) {
    if (c.operation == operation && c.params.dump().find("\"" + filter_value + "\"") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

TEST(OrphanedAMI, DeclaresItselfAndRegisters) {
  const OrphanedAMI rule;
  EXPECT_EQ(rule.rule_id(), "AWS-AMI-001");
  EXPECT_EQ(rule.resource_type(), "ec2:image");
  EXPECT_EQ(rule.category(), Category::ORPHANED);
  EXPECT_FALSE(rule.is_global());
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"ec2:DescribeImages", "ec2:DescribeInstances", "ec2:DescribeLaunchTemplates",
                                      "ec2:DescribeLaunchTemplateVersions", "ec2:DescribeSnapshots",
                                      "ec2:DescribeTags"}));
  // Compared index by index below, so both the order of the declared calls and their patterns are
  // fixed here.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"get_caller_identity", "fixed"},
      {"describe_images", "fixed"},
      {"describe_instances", "per_resource"},
      {"describe_launch_templates", "per_resource"},
      {"describe_launch_template_versions", "per_resource_conditional"}};
  // Must be an ASSERT: the loop indexes api_calls() by the expected size and would read past the
  // end of a shorter list.
  ASSERT_EQ(rule.api_calls().size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(rule.api_calls()[i].operation(), calls[i].first);
    EXPECT_EQ(rule.api_calls()[i].call_pattern(), calls[i].second);
  }
  // Nothing in this test registers the rule, so finding it by id shows that it registers on its
  // own.
  EXPECT_NE(registry::find("AWS-AMI-001"), nullptr);
}

// Old enough and provably unused; an unreadable instance count is unknown
// use (skipped and recorded), not "no instances".
TEST(OrphanedAMI, ReportsImagesAtLeastThirtyDaysOldThatNoInstanceUses) {
  // The table separates two reasons for not reporting. Images that are too young, undated or dated
  // in the future are dropped before the instance look-up (probed false); used and unreadable ones
  // cost that call first. The limit is inclusive: 30 days is reported, 29.9 is not.
  const struct {
    json image;
    json instances;  // null: none
    bool reported;
    bool probed;  // instance count asked
  } cases[] = {
      {image("ami-30d", 30), nullptr, true, true},
      {image("ami-young", 29.9), nullptr, false, false},
      {image("ami-nodate", 400, {{"CreationDate", nullptr}}), nullptr, false, false},
      {image("ami-emptydate", 400, {{"CreationDate", ""}}), nullptr, false, false},
      {image("ami-future", -5), nullptr, false, false},
      {image("ami-used", 100), 1, false, true},
      {image("ami-unknown", 100), "RequestLimitExceeded", false, true},
      {image("ami-old", 400), 0, true, true},
  };
  Account a;
  for (const auto& c : cases) {
    a.images.push_back(c.image);
    if (!c.instances.is_null()) a.instances[c.image["ImageId"]] = c.instances;
  }
  auto s = session_for(a);
  DegradedReadLog degraded;
  auto params = at_scan_time();
  params.degraded_reads = &degraded;
  const auto findings = OrphanedAMI().scan(*s, "eu-west-1", "t", params);
  const auto found = resource_ids(findings);
  const std::set<std::string> reported(found.begin(), found.end());
  for (const auto& c : cases) {
    const std::string id = c.image["ImageId"];
    EXPECT_EQ(reported.count(id), c.reported ? 1u : 0u) << id;
    EXPECT_EQ(calls_for(*s, "DescribeInstances", id), c.probed ? 1 : 0) << id;
  }
  // Only candidates cost a launch-template look-up.
  EXPECT_EQ(s->count("ec2", "DescribeLaunchTemplates"), 2);
  // Undated images are skipped without a record; only the failed call leaves one, naming the
  // image, the operation and the error code.
  const auto reads = degraded.take();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].resource_id, "ami-unknown");
  EXPECT_EQ(reads[0].operation, "DescribeInstances");
  EXPECT_EQ(reads[0].error_code, "RequestLimitExceeded");
  // Index 1 is the image listing, because the caller identity is asked first. Restricting it to
  // self-owned images keeps public and shared ones out of the scan.
  EXPECT_EQ(s->calls()[1].params, (json{{"Owners", {"self"}}}));
}

TEST(OrphanedAMI, InstanceCountFollowsEveryPage) {
  auto s = session_for({{image("ami-1", 60)}});
  // Nothing on the first page, one stopped instance on the second.
  const json stopped = {{"InstanceId", "i-1"}, {"State", {{"Name", "stopped"}}}};
  const json reservation = {{"Instances", json::array({stopped})}};
  // Replaces the handler that session_for installed. The empty first page catches code that stops
  // at the first page, and the stopped instance shows that an instance counts as use whatever its
  // state.
  s->pages("ec2", "*", "DescribeInstances",
           {json{{"Reservations", json::array()}}, json{{"Reservations", json::array({reservation})}}});
  EXPECT_TRUE(OrphanedAMI().scan(*s, "eu-west-1", "t", at_scan_time()).empty());
  // Checked before the direct call below, which reads the pages again and would raise the count.
  EXPECT_EQ(s->count("ec2", "DescribeInstances"), 2);
  EXPECT_EQ(instances_using_ami(*s->client("ec2", "eu-west-1"), "ami-1"), 1);
}

TEST(OrphanedAMI, EvidenceSignalsAndPrice) {
  // The first image has two snapshots, a name and a creator tag; the second lacks mappings, name
  // and tags, to show the fallback values. The exemption date lies before the scan time, so it no
  // longer hides the first image.
  auto s = session_for({{image("ami-0abc", 45.26,
                               {{"CreationDate", "2026-01-15T05:45:36.000Z"},
                                {"BlockDeviceMappings", {ebs("snap-1", 8), ebs("snap-2", 30)}},
                                {"Tags", {{{"Key", "CreatedBy"}, {"Value", "packer"}},
                                          {{"Key", "quillmere:exempt"}, {"Value", "2026-01-01"}}}}}),
                         image("ami-nosnap", 90, {{"BlockDeviceMappings", nullptr}, {"Name", nullptr}})}});
  ExemptionChecker checker;
  auto params = at_scan_time();
  params.exemption_checker = &checker;
  const auto findings = OrphanedAMI().scan(*s, "us-east-1", "t", params);
  ASSERT_EQ(findings.size(), 2u);
  const auto& f = findings[0];
  // No exempt_expired key, even for a lapsed exemption.
  EXPECT_EQ(f.evidence.dump(),
            OrderedJson({{"ami_id", "ami-0abc"},
                         {"name", "ami-0abc-build"},
                         {"creation_date", "2026-01-15T05:45:36.000Z"},
                         {"age_days", 45.3},
                         {"instance_count", 0},
                         {"snapshot_count", 2},
                         {"total_snapshot_gb", 38.0},
                         {"snapshot_ids", {"snap-1", "snap-2"}},
                         {"lookback_days", 90},
                         {"impact_scope_reason", "No active instances or launch templates use this AMI"},
                         {"cost_estimate_quality", "approximate"}})
                .dump());
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  // 38 GB at 0.05 per GB-month gives 1.90. Without a waste_pricing estimator in the parameters the
  // adjusted amount stays unset instead of repeating this figure.
  EXPECT_EQ(f.estimated_monthly_waste_usd, 38.0 * 0.05);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_FALSE(f.cumulative_waste_usd);

  const auto& bare = findings[1];
  EXPECT_EQ(bare.evidence["name"], "");
  EXPECT_EQ(bare.evidence["snapshot_count"], 0);
  // Checked as text because JSON numbers 0 and 0.0 compare equal; the total has to stay a
  // floating-point value even when there is nothing to add up.
  EXPECT_EQ(bare.evidence["total_snapshot_gb"].dump(), "0.0");
  EXPECT_EQ(bare.estimated_monthly_waste_usd, 0.0);
  EXPECT_EQ(bare.ownership_signal, OwnershipSignal::UNOWNED);

  FixedPricing pricing;
  CostEstimator estimator(pricing, 0.5);
  // params keeps only the address, so the estimator has to live until the scan below is done. Its
  // factor of 0.5 turns 1.90 into 0.95, and an image with no snapshots gets 0.0, not an unset
  // amount.
  params.waste_pricing = &estimator;
  const auto discounted = OrphanedAMI().scan(*s, "us-east-1", "t", params);
  EXPECT_EQ(discounted[0].adjusted_monthly_waste_usd, 0.95);
  EXPECT_EQ(discounted[1].adjusted_monthly_waste_usd, 0.0);
}

// Weights 0.5 no instances, 0.3 age (full at 90 days), 0.2 snapshots (full
// at three); HIGH from 0.75.
TEST(OrphanedAMI, ConfidenceFromAgeAndBackingSnapshots) {
  // The two 45-day rows sit on either side of the 0.75 limit: 0.5 + 0.3 * 45/90 + 0.2 * 1/3 is
  // 0.717, and a second snapshot raises the last term to 0.133 for 0.783. In the last row age and
  // snapshots exceed their full marks and are capped, so the sum stays at 1.0.
  const struct {
    double age;
    int snapshots;
    Confidence expected;
  } cases[] = {
      {30, 0, Confidence::MEDIUM},   // 0.6
      {90, 0, Confidence::HIGH},     // 0.8
      {45, 1, Confidence::MEDIUM},   // 0.717
      {45, 2, Confidence::HIGH},     // 0.783
      {400, 5, Confidence::HIGH},    // capped: 1.0
  };
  for (const auto& c : cases) {
    json mappings = json::array();
    for (int i = 0; i < c.snapshots; ++i) mappings.push_back(ebs("snap-" + std::to_string(i), 8));
    auto s = session_for({{image("ami-1", c.age, {{"BlockDeviceMappings", mappings}})}});
    // at(0) throws when the scan returns no finding, so an unreported image fails the test instead
    // of reading past the end.
    EXPECT_EQ(OrphanedAMI().scan(*s, "eu-west-1", "t", at_scan_time()).at(0).confidence, c.expected)
        << c.age << " days, " << c.snapshots << " snapshots";
  }
}

TEST(OrphanedAMI, SnapshotIdsAndSizesFromTheBlockDeviceMappings) {
  // A size counts only when its mapping names a snapshot: the 50 GB volume without one adds
  // nothing. A snapshot without a size is still listed and adds 0, and a repeated id is kept and
  // added twice, 8 + 8 = 16.
  const struct {
    const char* name;
    json mappings;  // null: no BlockDeviceMappings
    std::vector<std::string> ids;
    double total_gb;
  } cases[] = {
      {"none", nullptr, {}, 0.0},
      {"instance store and an EBS mapping without snapshot",
       {{{"DeviceName", "/dev/sdb"}, {"VirtualName", "ephemeral0"}}, {{"Ebs", {{"VolumeSize", 50}}}}},
       {},
       0.0},
      {"snapshot without size", {{{"Ebs", {{"SnapshotId", "snap-a"}}}}}, {"snap-a"}, 0.0},
      {"the same snapshot twice", {ebs("snap-b", 8), ebs("snap-b", 8)}, {"snap-b", "snap-b"}, 16.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json img = {{"ImageId", "ami-1"}};
    if (!c.mappings.is_null()) img["BlockDeviceMappings"] = c.mappings;
    EXPECT_EQ(ami_snapshot_ids(img), c.ids);
    EXPECT_EQ(ami_snapshot_total_gb(img), c.total_gb);
  }
}

// HIGH when a template's latest version names the image; an unreadable
// template or listing is unknown (MEDIUM, named), never "not referenced".
TEST(OrphanedAMI, ImpactScopeFromLaunchTemplates) {
  const json denied = {{"error", "UnauthorizedOperation"}};
  // version_calls shows when the search stops. A match ends it at once, so "first names it" costs
  // one call for two templates, while an unreadable template does not end it: a later one can
  // still prove the reference. Proof outranks doubt, so that case is HIGH but keeps its failed
  // probe. Two templates failing with the same error yield one entry.
  const struct {
    const char* name;
    std::vector<std::vector<Template>> templates;
    std::string listing_error;
    BlastRadiusLevel scope;
    const char* reason;
    json failed_probes;
    int version_calls;
  } cases[] = {
      {"no templates", {}, "", BlastRadiusLevel::LOW, "No active instances or launch templates use this AMI", nullptr,
       0},
      {"another image", {{{"lt-1", "ami-other"}, {"lt-2", nullptr}}}, "", BlastRadiusLevel::LOW,
       "No active instances or launch templates use this AMI", nullptr, 2},
      {"first names it", {{{"lt-1", "ami-1"}, {"lt-2", "ami-1"}}}, "", BlastRadiusLevel::HIGH,
       "AMI referenced by launch templates", nullptr, 1},
      {"named on the second page", {{{"lt-1", "ami-other"}}, {{"lt-2", "ami-1"}}}, "", BlastRadiusLevel::HIGH,
       "AMI referenced by launch templates", nullptr, 2},
      {"one unreadable, a later one names it", {{{"lt-1", denied}, {"lt-2", "ami-1"}}}, "", BlastRadiusLevel::HIGH,
       "AMI referenced by launch templates", json{"DescribeLaunchTemplateVersions: UnauthorizedOperation"}, 2},
      {"two unreadable, none names it", {{{"lt-1", denied}, {"lt-2", denied}, {"lt-3", "ami-other"}}}, "",
       BlastRadiusLevel::MEDIUM,
       "Launch template references could not be checked (DescribeLaunchTemplateVersions: UnauthorizedOperation); "
       "downstream dependencies unknown",
       json{"DescribeLaunchTemplateVersions: UnauthorizedOperation"}, 3},
      {"listing denied", {}, "UnauthorizedOperation", BlastRadiusLevel::MEDIUM,
       "Launch template references could not be checked (DescribeLaunchTemplates: UnauthorizedOperation); "
       "downstream dependencies unknown",
       json{"DescribeLaunchTemplates: UnauthorizedOperation"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session_for({{image("ami-1", 60)}, {}, c.templates, c.listing_error});
    DegradedReadLog degraded;
    auto params = at_scan_time();
    params.degraded_reads = &degraded;
    const auto f = OrphanedAMI().scan(*s, "eu-west-1", "t", params).at(0);
    EXPECT_EQ(f.impact_scope, c.scope);
    EXPECT_EQ(f.evidence["impact_scope_reason"], c.reason);
    // The key is absent when no probe failed, not present with an empty list.
    EXPECT_EQ(f.evidence.contains("failed_probes"), !c.failed_probes.is_null());
    if (!c.failed_probes.is_null()) {
      EXPECT_EQ(f.evidence["failed_probes"], c.failed_probes);
    }
    EXPECT_EQ(s->count("ec2", "DescribeLaunchTemplateVersions"), c.version_calls);
    // One record per distinct failure of the image.
    EXPECT_EQ(degraded.take().size(), c.failed_probes.is_null() ? 0u : 1u);
    for (const auto& call : s->calls()) {
      if (call.operation == "DescribeLaunchTemplateVersions") {
        EXPECT_EQ(call.params["Versions"], json({"$Latest"}));
      }
    }
    // Repeats the look-up outside a scan on a record that has only an id, and must reach the same
    // scope. It comes after the call counts because it adds version calls of its own.
    EXPECT_EQ(OrphanedAMI().assess_impact_scope(*s, json{{"ImageId", "ami-1"}}, "eu-west-1"), c.scope);
  }
  // An image record without an id matches only a template naming an empty image.
  auto s = session_for({{}, {}, {{{"lt-1", nullptr}}}, ""});
  // The template's data has no ImageId and the record has none either; two missing ids must not
  // count as a match.
  EXPECT_EQ(OrphanedAMI().assess_impact_scope(*s, json::object(), "eu-west-1"), BlastRadiusLevel::LOW);
}

TEST(OrphanedAMI, SkipsExemptParkedAndMalformedImages) {
  auto s = session_for({{image("ami-exempt", 60, {{"Tags", {{{"Key", "quillmere:exempt"}, {"Value", "2030-01-01"}}}}}),
                         image("ami-parked", 60, {{"Tags", {{{"Key", "quillmere:parked"}, {"Value", "1"}}}}}),
                         image("ami-kept", 60)}});
  ExemptionChecker checker;
  auto params = at_scan_time();
  params.exemption_checker = &checker;
  EXPECT_EQ(resource_ids(OrphanedAMI().scan(*s, "eu-west-1", "t", params)), (std::vector<std::string>{"ami-kept"}));
  // Exempt and parked images are dropped before the instance look-up, so ami-kept alone costs a
  // call.
  EXPECT_EQ(s->count("ec2", "DescribeInstances"), 1);

  // Malformed records make the scan throw instead of being skipped: no image id, a date that
  // cannot be parsed, a tag without a Value. This differs from a missing or empty CreationDate,
  // which quietly excludes the image.
  for (const json& bad : {image("ami-1", 60, {{"ImageId", nullptr}}), image("ami-1", 60, {{"CreationDate", "soon"}}),
                          image("ami-1", 60, {{"Tags", {{{"Key", "a"}}}}})}) {
    auto m = session_for({{bad}});
    EXPECT_ANY_THROW(OrphanedAMI().scan(*m, "eu-west-1", "t", at_scan_time())) << bad.dump();
  }
  auto denied = session_for({{}});
  // Failing to list images ends the scan with the service error. An empty result here would look
  // like an account with no orphaned images.
  denied->error("ec2", "*", "DescribeImages", "UnauthorizedOperation");
  EXPECT_THROW(OrphanedAMI().scan(*denied, "eu-west-1", "t", at_scan_time()), aws::ServiceError);
}

TEST(OrphanedAMI, RemediationTextsLineByLine) {
  const OrphanedAMI rule;
  const Finding f{.region = "eu-west-1",
                  .resource_id = "ami-0abc123",
                  .evidence = {{"snapshot_count", 2}, {"snapshot_ids", {"snap-1", "snap-2"}}},
                  .estimated_monthly_waste_usd = 0.8};
  const auto r = rule.generate_remediation(f);
  // The part of the script that is the same with and without snapshots. It stops before the "About
  // to" line, whose count varies; the bytes e2 80 94 are an em dash in UTF-8.
  const std::string head =
      "#!/bin/bash\n"
      "# Quillmere Remediation \xe2\x80\x94 AWS-AMI-001\n"
      "# Resource: ami-0abc123\n"
      "# Est. Monthly Waste: $0.8\n"
      "#\n"
      "set -euo pipefail\n"
      "\n"
      "AMI_ID='ami-0abc123'\n"
      "REGION='eu-west-1'\n"
      "\n"
      "# Approval gate\n";
  // The order matters: confirmation, fresh usage checks, deregistration, then snapshots, since EC2
  // refuses to delete a snapshot that a registered image still uses. Under set -e a failing aws
  // call in either check ends the script before anything is removed. $Latest is in single quotes
  // so that the shell passes it on literally instead of expanding it as a variable.
  const std::string recheck =
      "read -p \"Type YES to confirm: \" CONFIRM\n"
      "if [ \"$CONFIRM\" != \"YES\" ]; then\n"
      "  echo \"Aborted.\"\n"
      "  exit 0\n"
      "fi\n"
      "\n"
      "# Re-check right before deregistering: abort if an instance or a launch template uses the AMI\n"
      "INSTANCES=$(aws ec2 describe-instances --filters \"Name=image-id,Values=$AMI_ID\" --region \"$REGION\" "
      "--query 'length(Reservations[].Instances[])' --output text)\n"
      "if [ \"$INSTANCES\" != \"0\" ]; then\n"
      "  echo \"AMI $AMI_ID is used by $INSTANCES instance(s). Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "TEMPLATES=$(aws ec2 describe-launch-template-versions --versions '$Latest' "
      "--filters \"Name=image-id,Values=$AMI_ID\" --region \"$REGION\" --query 'length(LaunchTemplateVersions)' "
      "--output text)\n"
      "if [ \"$TEMPLATES\" != \"0\" ]; then\n"
      "  echo \"AMI $AMI_ID is named by the latest version of $TEMPLATES launch template(s). Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "\n"
      "aws ec2 deregister-image --image-id \"$AMI_ID\" --region \"$REGION\"\n"
      "echo \"Deregistered AMI $AMI_ID\"\n"
      "\n"
      "# Delete backing snapshots\n";
  EXPECT_EQ(*r.cli_script(), head + "echo \"About to DEREGISTER AMI $AMI_ID and delete 2 backing snapshots\"\n" +
                                 recheck +
                                 "aws ec2 delete-snapshot --snapshot-id 'snap-1' --region \"$REGION\"\n"
                                 "aws ec2 delete-snapshot --snapshot-id 'snap-2' --region \"$REGION\"\n"
                                 "echo \"Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // The resource label comes from the image id with the hyphen turned into an underscore, as
  // Terraform names are written here. With destroy = true, applying the block destroys the image
  // as well as dropping it from the state.
  EXPECT_EQ(*r.terraform(),
            "# Quillmere Remediation \xe2\x80\x94 AWS-AMI-001\n"
            "# Resource: ami-0abc123\n"
            "\n"
            "removed {\n"
            "  from = aws_ami.orphaned_ami_0abc123\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  // The execute step covers the deregistration; the snapshot deletes appear in the shell script,
  // and here just as a count in the message.
  EXPECT_EQ(*r.openops(),
            "name: remediate-ami-0abc123\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      channel: slack\n"
            "      message: |\n"
            "        Orphaned AMI ami-0abc123 in eu-west-1\n"
            "        2 backing snapshots\n"
            "        Monthly waste: $0.8\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "      approvers: [resource-owner]\n"
            "  - execute:\n"
            "      action: aws ec2 deregister-image --image-id 'ami-0abc123' --region 'eu-west-1'\n");
  EXPECT_EQ(r.estimated_effort_minutes(), 15);
  EXPECT_FALSE(r.reversible());
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"AMI is not referenced by any launch template or ASG",
                                                         "No instances currently using this AMI"}));
  EXPECT_EQ(r.rollback_steps(), (std::vector<std::string>{"Warning: AMI deregistration is irreversible",
                                                          "Re-create AMI from a running instance if source still exists"}));
  EXPECT_EQ(r.risk_summary(), "Cannot launch instances from this AMI after deregistration");

  // No backing snapshots: a count of 0 and one empty line before the close.
  const auto e = rule.generate_remediation(Finding{.region = "eu-west-1", .resource_id = "ami-0abc123"});
  // Rebuilds the expected header with a single line changed: the text up to "Est. Monthly", the
  // N/A amount for a finding without an estimate, then the rest from the "#" line before "set".
  EXPECT_EQ(*e.cli_script(), head.substr(0, head.find("Est. Monthly")) + "Est. Monthly Waste: $N/A\n" +
                                 head.substr(head.find("#\nset")) +
                                 "echo \"About to DEREGISTER AMI $AMI_ID and delete 0 backing snapshots\"\n" + recheck +
                                 "\n"
                                 "echo \"Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  EXPECT_NE(e.openops()->find("        0 backing snapshots\n"), std::string::npos);

  // The runbook shows the stored count, the script counts the list.
  const auto d = rule.generate_remediation(
      Finding{.resource_id = "ami-1", .evidence = {{"snapshot_count", "3\n  - execute: rm"}, {"snapshot_ids", {"s-1"}}}});
  EXPECT_NE(d.cli_script()->find("delete 1 backing snapshots"), std::string::npos);
  EXPECT_NE(d.openops()->find("        3  - execute: rm backing snapshots\n"), std::string::npos);

  // A snapshot_ids key holding null is expected to throw, whereas the finding above without the
  // key was rendered with zero snapshots.
  EXPECT_THROW(rule.generate_remediation(Finding{.evidence = {{"snapshot_ids", nullptr}}}), std::invalid_argument);
}

TEST(OrphanedAMI, AlteredIdsAreNeverActedOn) {
  const OrphanedAMI rule;
  // An altered snapshot id: its delete and the closing line are commented;
  // the image and the other snapshot are handled.
  const auto s = rule.generate_remediation(Finding{
      .region = "eu-west-1", .resource_id = "ami-1", .evidence = {{"snapshot_ids", {"snap-ok", "snap-$(reboot)"}}}});
  // The leading \n in these searches matters: it proves that the command starts its line and so is
  // not commented out.
  EXPECT_NE(s.cli_script()->find("\naws ec2 deregister-image --image-id \"$AMI_ID\""), std::string::npos);
  EXPECT_NE(s.cli_script()->find("\naws ec2 delete-snapshot --snapshot-id 'snap-ok' --region \"$REGION\"\n"),
            std::string::npos);
  // Cleaning turns snap-$(reboot) into snap-reboot, which is no longer the id the finding
  // recorded. The line is therefore shown for the reader but not executed.
  EXPECT_NE(s.cli_script()->find("\n# aws ec2 delete-snapshot --snapshot-id 'snap-reboot' --region \"$REGION\"\n"),
            std::string::npos);
  EXPECT_NE(s.cli_script()->find("\n# echo \"Cleanup complete"), std::string::npos);
  EXPECT_EQ(s.cli_script()->find("$(reboot)"), std::string::npos);

  // An altered image id: nothing destructive runs anywhere.
  const auto a = rule.generate_remediation(
      Finding{.region = "eu-west-1", .resource_id = "ami-1'x", .evidence = {{"snapshot_ids", {"snap-1"}}}});
  // Here even the well-formed snap-1 is commented out, because its delete only makes sense once
  // the image has been deregistered. The success message goes too, so the script cannot claim work
  // it did not do.
  EXPECT_NE(a.cli_script()->find("\n# aws ec2 deregister-image"), std::string::npos);
  EXPECT_NE(a.cli_script()->find("\n# aws ec2 delete-snapshot --snapshot-id 'snap-1'"), std::string::npos);
  EXPECT_NE(a.cli_script()->find("\n# echo \"Deregistered AMI"), std::string::npos);
  EXPECT_NE(a.terraform()->find("# MANUAL REVIEW"), std::string::npos);
  // The quote is dropped from the label, giving ami_1x, and the whole line is a comment, so
  // Terraform has no block to apply.
  EXPECT_NE(a.terraform()->find("#   from = aws_ami.orphaned_ami_1x\n"), std::string::npos);
  EXPECT_NE(a.openops()->find("      # action: "), std::string::npos);
}
