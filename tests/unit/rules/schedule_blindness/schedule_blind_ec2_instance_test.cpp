/*
 * Exercises the rule that reports EC2 instances busy in working hours and idle outside them
 * without a schedule tag. Helpers describe instances as tags plus CPU datapoints, and a fake
 * account serves them through paged listings and a metric handler. Scans then run against that
 * account, and the tests check which instances are reported, what each finding holds and which
 * calls were made. Further tests cover the time window, tag matching, confidence, exemptions,
 * malformed listings and the proposed scripts, including ids that must not reach a live command.
 */
#include <gtest/gtest.h>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "quillmere/rules/overprovisioned/ec2_hourly_price.hpp"
#include "quillmere/rules/schedule_blindness/schedule_blind_ec2_instance.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::FakeSession;
using quillmere::testing::resource_ids;

namespace {

// Monday 2 March 2026, 00:00 UTC: the week the CPU series below fall in.
const TimePoint kMonday = make_utc(2026, 3, 2);

// Offsets from Monday midnight, with day 0 as Monday: at(4, 20) is Friday 20:00 and at(5, 12) is
// Saturday noon.
TimePoint at(int day, int hour, int minute = 0) {
  return kMonday + std::chrono::days(day) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// One running instance of the fake account: its tags and hourly CPU.
// Defaults: untagged, no datapoints.
struct Instance {
  std::string id;
  json tags = json::array();
  json cpu = json::array();  // datapoints; a text: the read fails with that code
  // Fields laid over the generated instance record; a null value removes the field, which is how a
  // missing InstanceType or InstanceId is simulated.
  json record = json::object();
};

// Datapoints at 10:00 on each weekday at `business` and at 02:00 on each day
// of the week at `off_hours` percent.
json week_of(double business, double off_hours) {
  json points = json::array();
  for (int day = 0; day < 7; ++day) {
    // Weekend days get just the 02:00 sample, because a 10:00 sample there would count as
    // off-hours and shift that average.
    if (day < 5) points.push_back({{"Timestamp", isoformat(at(day, 10))}, {"Average", business}});
    points.push_back({{"Timestamp", isoformat(at(day, 2))}, {"Average", off_hours}});
  }
  return points;
}

json tag(const std::string& key, const std::string& value = "") { return {{"Key", key}, {"Value", value}}; }

// Builds a session whose listing is split into pages of per_page instances. Each page holds a
// single reservation, and the metric handler looks up CPU data by instance id.
std::shared_ptr<FakeSession> account(const std::vector<Instance>& instances, size_t per_page = 100) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  std::vector<json> pages;
  // The pages.empty() test forces one pass for an empty account, giving a single page with no
  // instances instead of no page at all. With 14 instances and four per page the loop makes pages
  // of 4, 4, 4 and 2.
  for (size_t i = 0; i < instances.size() || pages.empty(); i += per_page) {
    json reservation = {{"Instances", json::array()}};
    for (size_t j = i; j < std::min(instances.size(), i + per_page); ++j) {
      json r = {{"InstanceId", instances[j].id}, {"InstanceType", "m5.large"}, {"Tags", instances[j].tags}};
      for (auto& [k, v] : instances[j].record.items()) {
        if (v.is_null()) {
          r.erase(k);
        } else {
          r[k] = v;
        }
      }
      reservation["Instances"].push_back(r);
    }
    pages.push_back({{"Reservations", json::array({reservation})}});
  }
  s->pages("ec2", "*", "DescribeInstances", pages);
  // The instances are captured by copy because the handler runs later, during the scan, when the
  // caller's vector may be a temporary that is already gone.
  s->handler("cloudwatch", "*", "GetMetricStatistics", [instances](const json& p) -> json {
    for (const auto& i : instances) {
      if (i.id != p.at("Dimensions").at(0).at("Value")) continue;
      // Throws the stored text as the service's error code, so one instance can fail while others
      // still return data.
      if (i.cpu.is_string()) throw aws::ServiceError(i.cpu.get<std::string>(), "no", "GetMetricStatistics", 400);
      return {{"Datapoints", i.cpu}};
    }
    // A metric request for an id outside the account points to a wrong dimension, so it raises an
    // error instead of looking like an instance without data.
    throw std::logic_error("no such instance");
  });
  return s;
}

}  // namespace

TEST(ScheduleBlindEC2Instance, DeclaresItselfAndRegisters) {
  const ScheduleBlindEC2Instance rule;
  EXPECT_EQ(rule.rule_id(), "AWS-EC2-003");
  EXPECT_EQ(rule.resource_type(), "ec2:instance");
  EXPECT_EQ(rule.category(), Category::SCHEDULE_BLINDNESS);
  EXPECT_FALSE(rule.is_global());
  // The rule takes no tunable thresholds, so its CPU limits cannot be overridden through scan
  // parameters.
  EXPECT_TRUE(rule.thresholds().empty());
  EXPECT_EQ(rule.required_permissions(),
            (std::vector<std::string>{"ec2:DescribeInstances", "ec2:DescribeTags", "cloudwatch:GetMetricStatistics",
                                      "cloudwatch:ListMetrics"}));
  ASSERT_EQ(rule.api_calls().size(), 3u);
  EXPECT_EQ(rule.api_calls()[1], ApiCallDescriptor("ec2", "describe_instances", "fixed", 1,
                                                   "Paginated list of running instances"));
  EXPECT_EQ(rule.api_calls()[2],
            ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource", 1,
                              "Hourly CPU datapoints per instance (14-day window, 1-hour period)"));
  EXPECT_NE(registry::find("AWS-EC2-003"), nullptr);
  // This session has no replies configured, and the empty call list proves that the impact level
  // is found without contacting the account.
  FakeSession s;
  EXPECT_EQ(rule.assess_impact_scope(s, json::object(), "eu-west-1"), BlastRadiusLevel::MEDIUM);
  EXPECT_TRUE(s.calls().empty());
}

TEST(ScheduleBlindEC2Instance, BusinessHoursAreWeekdaysFromEightToEightUtc) {
  // The window includes its start and excludes its end: 08:00 counts and 20:00 does not, while
  // 19:59 still does. The weekend rows use hours that would count on a weekday.
  const struct {
    TimePoint when;
    bool business;
    const char* what;
  } cases[] = {
      {at(0, 7, 59), false, "Monday 07:59"},   {at(0, 8), true, "Monday 08:00"},
      {at(2, 13), true, "Wednesday 13:00"},    {at(4, 19, 59), true, "Friday 19:59"},
      {at(4, 20), false, "Friday 20:00"},      {at(5, 12), false, "Saturday 12:00"},
      {at(6, 9), false, "Sunday 09:00"},       {at(0, 0), false, "Monday midnight"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_business_hours(c.when), c.business) << c.what;
}

TEST(ScheduleBlindEC2Instance, ScheduleTagsAreKeysInAnyCase) {
  // The whole key must match, regardless of case, and the value plays no part: an empty Schedule
  // tag counts, whereas schedule-owner and a Name whose value is "schedule" do not. The Auto
  // Scaling group tag counts too, since its presence is treated as a schedule.
  const struct {
    TagMap tags;
    bool scheduled;
  } cases[] = {
      {{{"Schedule", ""}}, true},
      {{{"SCHEDULE", "office-hours"}}, true},
      {{{"auto:Start", "08:00"}}, true},
      {{{"Auto:Stop", "20:00"}}, true},
      {{{"quillmere:schedule", "x"}}, true},
      {{{"aws:autoscaling:groupName", "web-asg"}}, true},
      {{{"schedule-owner", "ops"}}, false},
      {{{"Name", "schedule"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The label guards against an empty map, where dereferencing begin() would be undefined.
    EXPECT_EQ(has_schedule_tags(c.tags), c.scheduled) << (c.tags.empty() ? "no tags" : c.tags.begin()->first);
  }
}

TEST(ScheduleBlindEC2Instance, ReportsBusyDaysWithIdleNightsOnEveryPage) {
  // The extra Saturday 14:00 point has no Average. Seven nights at 2.0 plus one 0.0 give 14.0 / 8
  // = 1.75, which is shown as 1.8.
  json missing_average = week_of(30.0, 2.0);
  missing_average.push_back({{"Timestamp", isoformat(at(5, 14))}});  // counts as 0.0 off-hours

  // Both CPU limits are strict: 15.01 by day with 4.99 by night is reported, but exactly 15.0 or
  // exactly 5.0 is not. Having samples on one side alone is not enough either, so i-only-days and
  // i-only-nights stay out.
  const std::vector<Instance> instances = {
      {.id = "i-office", .cpu = week_of(40.0, 2.0)},
      {.id = "i-edges", .cpu = week_of(15.01, 4.99)},
      {.id = "i-night-at-five", .cpu = week_of(40.0, 5.0)},
      {.id = "i-day-at-fifteen", .cpu = week_of(15.0, 0.0)},
      {.id = "i-busy-always", .cpu = week_of(60.0, 55.0)},
      {.id = "i-only-days", .cpu = json::array({{{"Timestamp", isoformat(at(1, 10))}, {"Average", 50.0}}})},
      {.id = "i-only-nights", .cpu = json::array({{{"Timestamp", isoformat(at(1, 3))}, {"Average", 0.5}}})},
      {.id = "i-no-data"},
      {.id = "i-metrics-down", .cpu = "InternalFailure"},
      {.id = "i-tags-extend-schedule", .tags = json::array({tag("schedule-owner", "ops")}), .cpu = week_of(40.0, 2.0)},
      {.id = "i-scheduled", .tags = json::array({tag("Schedule")}), .cpu = week_of(40.0, 2.0)},
      {.id = "i-in-asg", .tags = json::array({tag("aws:autoscaling:groupName", "web")}), .cpu = week_of(40.0, 2.0)},
      {.id = "i-missing-average", .cpu = missing_average},
      {.id = "i-no-type", .cpu = week_of(40.0, 2.0), .record = {{"InstanceType", nullptr}}},
  };
  // Four instances per page spread the expected findings over several pages, so a scan that
  // stopped after the first page would lose some of them.
  auto s = account(instances, 4);
  DegradedReadLog degraded;
  ScanParams params;
  params.degraded_reads = &degraded;
  params.account_id = "999999999999";  // the scanner's keyword; STS decides
  const auto findings = ScheduleBlindEC2Instance().scan(*s, "us-east-1", "tenant-a", params);
  // Order matters here as well as content: findings follow listing order, and the indexes 0, 3 and
  // 4 used further down depend on it.
  EXPECT_EQ(resource_ids(findings), (std::vector<std::string>{"i-office", "i-edges", "i-tags-extend-schedule",
                                                              "i-missing-average", "i-no-type"}));
  EXPECT_EQ(s->count("ec2", "DescribeInstances"), 4);
  // Schedule-tagged instances cost no metric read.
  EXPECT_EQ(s->count("cloudwatch", "GetMetricStatistics"), static_cast<int>(instances.size()) - 2);
  const auto reads = degraded.take();
  // Just the failed metric read is logged. An instance with no datapoints was read successfully,
  // so i-no-data is skipped without a record.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].resource_id, "i-metrics-down");
  EXPECT_EQ(reads[0].operation, "GetMetricStatistics");
  EXPECT_EQ(reads[0].error_code, "InternalFailure");

  const auto calls = s->calls();
  const auto listing = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.operation == "DescribeInstances"; });
  // The state filter is sent with the request, leaving it to EC2 to drop instances that are not
  // running.
  EXPECT_EQ(listing->params, (json{{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"running"}}}}}}));
  const auto metric = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.operation == "GetMetricStatistics"; });
  EXPECT_EQ(metric->params["Namespace"], "AWS/EC2");
  EXPECT_EQ(metric->params["MetricName"], "CPUUtilization");
  EXPECT_EQ(metric->params["Dimensions"], json::array({{{"Name", "InstanceId"}, {"Value", "i-office"}}}));
  EXPECT_EQ(metric->params["Period"], 3600);
  EXPECT_EQ(metric->params["Statistics"], json::array({"Average"}));
  // Fourteen days up to the moment of the read.
  const auto start = parse_timestamp(metric->params["StartTime"]), end = parse_timestamp(metric->params["EndTime"]);
  // Stops the test before the two optionals are dereferenced if either timestamp fails to parse.
  ASSERT_TRUE(start && end);
  EXPECT_EQ(*end - *start, std::chrono::days(14));
  // The window end comes from the real clock, so the check allows five minutes of drift instead of
  // demanding equality.
  EXPECT_LE(std::chrono::abs(*end - utc_now()), std::chrono::minutes(5));

  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.tenant_id, "tenant-a");
  EXPECT_EQ(f.region, "us-east-1");
  EXPECT_EQ(f.rule_id, "AWS-EC2-003");
  EXPECT_EQ(f.category, Category::SCHEDULE_BLINDNESS);
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::MEDIUM);
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNKNOWN);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  // The price is looked up through the same function instead of being written out, so a changed
  // price table does not break this expectation.
  const double hourly = *get_hourly_price("m5.large", "us-east-1");
  EXPECT_EQ(*f.estimated_monthly_waste_usd, py_round(hourly * 730.0 * (128.0 / 168.0) * 0.9, 2));
  const OrderedJson expected = {{"instance_type", "m5.large"},
                                {"avg_business_cpu_pct", 40.0},
                                {"avg_offhours_cpu_pct", 2.0},
                                {"business_hours_definition", "Mon-Fri 08:00-20:00 UTC"},
                                {"off_hours_pct", 76.2},
                                {"lookback_days", 14},
                                {"has_schedule_tags", false},
                                {"current_hourly_price_usd", hourly},
                                {"impact_scope_reason", "Scheduling change requires coordination with workload owners"},
                                {"cost_estimate_quality", "approximate"}};
  EXPECT_EQ(f.evidence, expected);
  ASSERT_TRUE(f.remediation);
  // A scan puts the proposal header in front of both scripts, while a direct call to
  // generate_remediation, tested further down, returns the bare text.
  EXPECT_EQ(f.remediation->cli_script()->rfind(PROPOSAL_HEADER_BASH, 0), 0u);
  EXPECT_EQ(f.remediation->terraform()->rfind(PROPOSAL_HEADER_TF, 0), 0u);

  EXPECT_EQ(findings[3].evidence["avg_offhours_cpu_pct"], 1.8);  // 14.0 over 8 datapoints
  // A type without a price is estimated at $0.10 an hour.
  EXPECT_EQ(findings[4].evidence["instance_type"], "unknown");
  EXPECT_EQ(findings[4].evidence["current_hourly_price_usd"], 0.1);
  // Worked out from the fallback price: 0.1 x 730 x 128/168 x 0.9 = 50.057, rounded to 50.06.
  EXPECT_EQ(*findings[4].estimated_monthly_waste_usd, 50.06);
}

TEST(ScheduleBlindEC2Instance, ConfidenceFollowsHowIdleTheNightsAre) {
  // The idle factor in the sums below falls as night CPU nears the limit of 5: 0.6 at 2.0 and 0.1
  // at 4.5. A total of 0.8 still rates HIGH. The last row keeps business CPU at 16.0, just above
  // its limit, and its 0.3 and 0.2 parts remain in full.
  const struct {
    double business, off_hours;
    Confidence confidence;
  } cases[] = {
      {40.0, 0.0, Confidence::HIGH},    // every signal at full score
      {40.0, 2.0, Confidence::HIGH},    // 0.5 x 0.6 + 0.3 + 0.2 = 0.8
      {16.0, 4.5, Confidence::MEDIUM},  // 0.5 x 0.1 + 0.3 + 0.2 = 0.55
  };
  for (const auto& c : cases) {
    auto s = account({{.id = "i-1", .cpu = week_of(c.business, c.off_hours)}});
    // Using at(0) turns an unexpectedly empty result into an exception instead of an out-of-range
    // read.
    const auto f = ScheduleBlindEC2Instance().scan(*s, "us-east-1", "t", ScanParams{}).at(0);
    EXPECT_EQ(f.confidence, c.confidence) << c.off_hours;
  }
}

// The exemption date is compared with the current time, so the 2099 tag holds and the 2020 tag has
// run out. A parked tag has no effect on this rule.
TEST(ScheduleBlindEC2Instance, ExemptionIsJudgedNowAndParkingIsNotATest) {
  auto s = account({
      {.id = "i-exempt", .tags = json::array({tag("quillmere:exempt", "2099-01-01")}), .cpu = week_of(40.0, 2.0)},
      {.id = "i-lapsed", .tags = json::array({tag("quillmere:exempt", "2020-01-01")}), .cpu = week_of(40.0, 2.0)},
      {.id = "i-parked", .tags = json::array({tag("quillmere:parked", "true")}), .cpu = week_of(40.0, 2.0)},
  });
  ExemptionChecker checker;
  ScanParams params;
  params.exemption_checker = &checker;
  // If the scan time were used, both dates would lie in the future and i-lapsed would wrongly be
  // exempt.
  params.scan_time = make_utc(2010, 1, 1);  // before both dates: only "now" decides
  const auto findings = ScheduleBlindEC2Instance().scan(*s, "us-east-1", "t", params);
  EXPECT_EQ(resource_ids(findings), (std::vector<std::string>{"i-lapsed", "i-parked"}));
  // The exempt instance is dropped before its CPU is read, hence two reads for three instances.
  // This has to be checked before the next scan, which adds more reads to the same session.
  EXPECT_EQ(s->count("cloudwatch", "GetMetricStatistics"), 2);
  // Without a checker in the parameters the exempt tag carries no weight, so all three instances
  // are reported.
  EXPECT_EQ(resource_ids(ScheduleBlindEC2Instance().scan(*s, "us-east-1", "t", ScanParams{})).size(), 3u);
}

TEST(ScheduleBlindEC2Instance, MalformedListingsFailTheRegion) {
  // An account without instances is a valid, empty result, which sets it apart from the broken
  // records below.
  EXPECT_TRUE(ScheduleBlindEC2Instance().scan(*account({}), "us-east-1", "t", ScanParams{}).empty());
  // One record lacks its InstanceId and the other has a tag without a Value. Both must abort the
  // scan, since skipping them would make an incomplete listing look complete.
  const std::vector<Instance> broken[] = {
      {{.id = "i-1", .record = {{"InstanceId", nullptr}}}},
      {{.id = "i-2", .tags = json::array({{{"Key", "Name"}}})}},
  };
  for (const auto& instances : broken) {
    EXPECT_ANY_THROW(ScheduleBlindEC2Instance().scan(*account(instances), "us-east-1", "t", ScanParams{}))
        << instances[0].id;
  }
}

TEST(ScheduleBlindEC2Instance, ProposesAScheduleTag) {
  const ScheduleBlindEC2Instance rule;
  // Built by hand with just the fields the proposal needs, so the texts below can be compared in
  // full.
  Finding f{.region = "us-east-1",
            .resource_id = "i-0abc123",
            .evidence = {{"avg_offhours_cpu_pct", 2.3}, {"avg_business_cpu_pct", 20.0}}};
  const Remediation r = rule.generate_remediation(f);
  EXPECT_EQ(*r.cli_script(),
            "aws ec2 create-tags --resources 'i-0abc123' --region 'us-east-1' --tags Key=Schedule,Value=office-hours");
  EXPECT_EQ(*r.terraform(),
            "# Add schedule tag to instance i-0abc123\n"
            "resource \"aws_ec2_tag\" \"schedule\" {\n"
            "  resource_id = \"i-0abc123\"\n"
            "  key         = \"Schedule\"\n"
            "  value       = \"office-hours\"\n"
            "}\n");
  EXPECT_EQ(*r.openops(),
            "# Schedule-Blind Instance Alert\n"
            "# Instance: i-0abc123\n"
            "# Off-hours CPU: 2.3%\n"
            "# Business CPU: 20.0%\n"
            "# Action: Configure Instance Scheduler or add schedule tags\n");
  // Although tagging is reversible, the proposal still needs approval, because acting on the tag
  // means nightly stops that the application has to tolerate.
  EXPECT_FALSE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 20);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"Verify application can tolerate nightly stops",
                                                         "Confirm business hours alignment with team timezone"}));
  EXPECT_EQ(r.rollback_steps(), (std::vector<std::string>{"Remove the Schedule tag from the instance"}));
  EXPECT_EQ(r.risk_summary(), "None \xe2\x80\x94 tagging is non-destructive");

  // Without the evidence the alert shows 0; a text value cannot break a line.
  Finding bare{.region = "us-east-1", .resource_id = "i-1", .evidence = {{"avg_business_cpu_pct", "9\n# injected"}}};
  const std::string alert = *rule.generate_remediation(bare).openops();
  EXPECT_NE(alert.find("# Off-hours CPU: 0%\n# Business CPU: 9 injected%\n"), std::string::npos) << alert;
}

TEST(ScheduleBlindEC2Instance, AlteredIdsAreNeverTagged) {
  const ScheduleBlindEC2Instance rule;
  // One case spoils the instance id and the other the region, because either of them alone must be
  // enough to disable the command.
  const struct {
    std::string id, region;
  } cases[] = {{"i-1; aws ec2 terminate-instances --instance-ids i-2", "us-east-1"}, {"i-1", "us-east-1$(x)"}};
  for (const auto& c : cases) {
    const Remediation r = rule.generate_remediation(Finding{.region = c.region, .resource_id = c.id});
    const std::string& script = *r.cli_script();
    EXPECT_EQ(script.rfind(MANUAL_REVIEW_NOTE, 0), 0u) << script;
    // The command is kept for the reader but commented out, and the two checks after it confirm
    // that the shell metacharacters are gone even from that comment.
    EXPECT_NE(script.find("\n# aws ec2 create-tags --resources '"), std::string::npos) << script;
    EXPECT_EQ(script.find("i-1;"), std::string::npos);
    EXPECT_EQ(script.find("$("), std::string::npos);
  }
  // Terraform is checked with the altered id alone; the region does not appear in the resource
  // block expected by the earlier proposal test.
  const Remediation r = rule.generate_remediation(Finding{.region = "us-east-1", .resource_id = cases[0].id});
  EXPECT_NE(r.terraform()->find(std::string(MANUAL_REVIEW_NOTE) + "\n# resource \"aws_ec2_tag\" \"schedule\" {\n"),
            std::string::npos)
      << *r.terraform();
  // No line may begin with a live resource block; together with the check above, the block can
  // appear only behind a comment sign.
  EXPECT_EQ(r.terraform()->find("\nresource "), std::string::npos);
}
