#include <gtest/gtest.h>

#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/idle/idle_ec2_instance.hpp"
#include "quillmere/pricing/pricing_client.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_session.hpp"
#include "support/fixed_pricing.hpp"

using namespace quillmere;
using quillmere::testing::FakeSession;

namespace {

nlohmann::json instance(const std::string& id, const std::string& reason, nlohmann::json extra = {}) {
  nlohmann::json i = {{"InstanceId", id}, {"InstanceType", "m5.large"}, {"StateTransitionReason", reason}};
  for (auto& [k, v] : extra.items()) i[k] = v;
  return i;
}

std::shared_ptr<FakeSession> session_with(const std::vector<nlohmann::json>& instances) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "123456789012"}});
  nlohmann::json reservation = {{"Instances", nlohmann::json(instances)}};
  s->reply("ec2", "*", "DescribeInstances", {{"Reservations", nlohmann::json::array({reservation})}});
  return s;
}

ScanParams params_at(TimePoint t) {
  ScanParams p;
  p.scan_time = t;
  return p;
}

const TimePoint kScan = make_utc(2026, 1, 22, 10, 30, 0);

}  // namespace

TEST(IdleEC2Instance, DeclaresItselfAndRegisters) {
  const IdleEC2Instance rule;
  EXPECT_EQ(rule.rule_id(), "AWS-EC2-001");
  EXPECT_FALSE(rule.is_global());
  ASSERT_EQ(rule.api_calls().size(), 3u);
  EXPECT_EQ(rule.api_calls()[2].call_pattern(), "per_resource");
  EXPECT_NE(registry::find("AWS-EC2-001"), nullptr);
  FakeSession s;
  EXPECT_EQ(rule.assess_impact_scope(s, nlohmann::json::object(), "any"), BlastRadiusLevel::LOW);
}

TEST(IdleEC2Instance, ReportsInstancesStoppedAtLeastTheThreshold) {
  auto s = session_with({
      instance("i-exactly7", "User initiated (2026-01-15 10:30:00 GMT)"),
      instance("i-onesecondshort", "User initiated (2026-01-15 10:30:01 GMT)"),
      instance("i-tabbed", "User initiated (2026-01-01\t10:30:00  GMT)", {{"Tags", {{{"Key", "owner"}, {"Value", ""}}}}}),
      instance("i-launch", "no time here", {{"LaunchTime", "2025-12-01T00:00:00"}}),
      instance("i-badmonth", "User initiated (2026-13-01 10:30:00 GMT)"),
      instance("i-future", "User initiated (2026-02-01 10:30:00 GMT)"),
  });
  const auto findings = IdleEC2Instance().scan(*s, "eu-west-1", "t1", params_at(kScan));
  std::vector<std::string> ids;
  for (const auto& f : findings) ids.push_back(f.resource_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"i-exactly7", "i-tabbed", "i-launch"}));
  const auto& f = findings[0];
  EXPECT_EQ(f.account_id, "123456789012");
  EXPECT_EQ(f.evidence["days_stopped"], 7.0);
  EXPECT_EQ(f.evidence["stopped_since"], "2026-01-15T10:30:00+00:00");
  EXPECT_EQ(f.evidence["lookback_days"], 14);
  EXPECT_EQ(f.evidence["impact_scope_reason"], "Stopped instance; EBS volumes persist independently");
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::UNOWNED);
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::OWNED);  // empty owner value still counts
  EXPECT_FALSE(f.estimated_monthly_waste_usd);  // no volumes, no pricing
  EXPECT_EQ(s->count("ec2", "DescribeVolumes"), 0);
}

TEST(IdleEC2Instance, PricesVolumesAndFallsBackWhenTheLookupFails) {
  const nlohmann::json bdms = {{{"Ebs", {{"VolumeId", "vol-1"}}}}, {{"Ebs", {{"VolumeId", "vol-2"}}}}};
  // Without an estimator: mappings x 20 GB x $0.10.
  {
    auto s = session_with({instance("i-1", "User initiated (2026-01-01 00:00:00 GMT)",
                                    {{"BlockDeviceMappings", bdms}})});
    s->reply("ec2", "*", "DescribeVolumes", {{"Volumes", nlohmann::json::array()}});
    const auto f = IdleEC2Instance().scan(*s, "eu-west-1", "t", params_at(kScan)).at(0);
    EXPECT_EQ(*f.estimated_monthly_waste_usd, 4.0);
    EXPECT_FALSE(f.adjusted_monthly_waste_usd);
    EXPECT_EQ(f.evidence["cost_estimate_quality"], "rough");
  }
  // Denied volume lookup with an estimator: gp2 x 20 GB per id, one DEBUG line.
  {
    auto s = session_with({instance("i-1", "User initiated (2026-01-01 00:00:00 GMT)",
                                    {{"BlockDeviceMappings", bdms}})});
    s->error("ec2", "*", "DescribeVolumes", "UnauthorizedOperation");
    quillmere::testing::FixedPricing pricing(0.10);
    CostEstimator estimator(pricing, 0.25);
    auto p = params_at(kScan);
    p.waste_pricing = &estimator;
    LogCapture logs;
    DegradedReadLog degraded;
    p.degraded_reads = &degraded;
    const auto f = IdleEC2Instance().scan(*s, "eu-west-1", "t", p).at(0);
    // The marked rough estimate stands, and the failed read is recorded.
    const auto reads = degraded.take();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].operation, "DescribeVolumes");
    EXPECT_EQ(reads[0].resource_id, "i-1");
    EXPECT_EQ(f.evidence["cost_estimate_quality"], "rough");
    EXPECT_EQ(*f.estimated_monthly_waste_usd, 4.0);
    EXPECT_EQ(*f.adjusted_monthly_waste_usd, 3.0);
    EXPECT_TRUE(f.cumulative_waste_usd.has_value());
    EXPECT_TRUE(f.evidence["total_volume_gb"].is_null());
    EXPECT_TRUE(logs.contains("describe_volumes failed for i-1; using fallback"));
    EXPECT_EQ(pricing.asked.size(), 2u);
  }
  // Real details: each volume at its own type and size, defaults for missing ones.
  {
    auto s = session_with({instance("i-1", "User initiated (2026-01-01 00:00:00 GMT)",
                                    {{"BlockDeviceMappings", bdms}})});
    s->reply("ec2", "*", "DescribeVolumes",
             {{"Volumes", {{{"VolumeType", "gp3"}, {"Size", 100}}, nlohmann::json::object()}}});
    quillmere::testing::FixedPricing pricing(0.10);
    CostEstimator estimator(pricing);
    auto p = params_at(kScan);
    p.waste_pricing = &estimator;
    const auto f = IdleEC2Instance().scan(*s, "eu-west-1", "t", p).at(0);
    EXPECT_EQ(*f.estimated_monthly_waste_usd, 12.0);
    EXPECT_EQ(f.evidence["total_volume_gb"], 100);
    EXPECT_EQ(f.evidence["volume_types"], nlohmann::json({"gp3", "unknown"}));
    EXPECT_EQ(pricing.asked[0], "ec2_volume|eu-west-1|gp3");
    EXPECT_EQ(pricing.asked[1], "ec2_volume|eu-west-1|gp2");
  }
}

TEST(IdleEC2Instance, HonoursExemptionsParkingAndThresholds) {
  auto s = session_with({
      instance("i-exempt", "User initiated (2026-01-01 00:00:00 GMT)",
               {{"Tags", {{{"Key", "quillmere:exempt"}, {"Value", "2026-06-01"}}}},
                {"BlockDeviceMappings", {{{"Ebs", {{"VolumeId", "vol-9"}}}}}}}),
      instance("i-parked", "User initiated (2026-01-01 00:00:00 GMT)",
               {{"Tags", {{{"Key", "Backup"}, {"Value", " YES "}}}}}),
      instance("i-expired", "User initiated (2026-01-01 00:00:00 GMT)",
               {{"Tags", {{{"Key", "quillmere:exempt"}, {"Value", "2026-01-02"}}}}}),
  });
  ExemptionChecker checker;
  auto p = params_at(kScan);
  p.exemption_checker = &checker;
  auto findings = IdleEC2Instance().scan(*s, "eu-west-1", "t", p);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].resource_id, "i-expired");
  EXPECT_EQ((--findings[0].evidence.end()).key(), "exempt_expired");
  EXPECT_EQ(s->count("ec2", "DescribeVolumes"), 0);

  p.thresholds = Thresholds{{"AWS-EC2-001", {{"idle_days", 30}}}};
  EXPECT_TRUE(IdleEC2Instance().scan(*s, "eu-west-1", "t", p).empty());  // 21 days < 30
}

TEST(IdleEC2Instance, MalformedTagsFailTheRegion) {
  auto s = session_with({instance("i-1", "User initiated (2026-01-01 00:00:00 GMT)", {{"Tags", {{{"Key", "x"}}}}})});
  EXPECT_ANY_THROW(IdleEC2Instance().scan(*s, "eu-west-1", "t", params_at(kScan)));
}

TEST(IdleEC2Instance, AnInstanceWithoutItsIdFailsTheRegionNamingTheMember) {
  auto s = session_with({{{"InstanceType", "m5.large"}}});
  try {
    IdleEC2Instance().scan(*s, "eu-west-1", "t", params_at(kScan));
    ADD_FAILURE() << "no error";
  } catch (const nlohmann::json::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("key 'InstanceId' not found"), std::string::npos) << e.what();
  }
}

TEST(IdleEC2Instance, RemediationQuotesValuesAndGuardsAlteredIds) {
  const IdleEC2Instance rule;
  Finding f{.region = "eu-west-1", .resource_id = "i-0abc123", .evidence = {{"days_stopped", 14.0}}};
  const auto r = rule.generate_remediation(f);
  EXPECT_NE(r.cli_script()->find("\naws ec2 terminate-instances --instance-ids 'i-0abc123' --region 'eu-west-1'\n"),
            std::string::npos);
  EXPECT_NE(r.terraform()->find("from = aws_instance.idle_i_0abc123\n"), std::string::npos);
  EXPECT_NE(r.openops()->find("message: \"Idle EC2 i-0abc123 stopped 14.0 days\""), std::string::npos);
  EXPECT_EQ(r, rule.generate_remediation(f));

  Finding hostile{.region = "eu-west-1", .resource_id = "i-1;rm -rf $HOME`x`"};
  const auto h = rule.generate_remediation(hostile);
  for (const auto* text : {&*h.cli_script(), &*h.openops(), &*h.terraform()}) {
    EXPECT_EQ(text->find("i-1;"), std::string::npos);
    EXPECT_EQ(text->find('`'), std::string::npos);
    EXPECT_EQ(text->find("$HOME"), std::string::npos);
  }
  EXPECT_NE(h.cli_script()->find("# MANUAL REVIEW"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("\n# echo \"Terminated i-1rm -rf HOMEx\"\n"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("\n# aws ec2 terminate-instances --instance-ids 'i-1rm -rf HOMEx'"),
            std::string::npos);
  EXPECT_NE(h.openops()->find("days\""), std::string::npos);
  EXPECT_NE(h.openops()->find("stopped ? days"), std::string::npos);
  EXPECT_NE(h.terraform()->find("aws_instance.idle_i_1rm__rf_HOMEx\n"), std::string::npos);
}

// Every line of the three texts, as the proposal is written; values quoted.
TEST(IdleEC2Instance, RemediationTextsLineByLine) {
  const IdleEC2Instance rule;
  Finding f{.region = "eu-west-1", .resource_id = "i-0abc123", .rule_id = "AWS-OTHER-999",
            .evidence = {{"days_stopped", 14.0}}};
  const auto r = rule.generate_remediation(f);
  EXPECT_EQ(*r.cli_script(),
            "#!/bin/bash\n"
            "# Quillmere \xe2\x80\x94 AWS-EC2-001: i-0abc123\n"
            "set -euo pipefail\n"
            "\n"
            "STATE=$(aws ec2 describe-instances --instance-ids 'i-0abc123' --region 'eu-west-1' --query "
            "'Reservations[0].Instances[0].State.Name' --output text)\n"
            "if [ \"$STATE\" != \"stopped\" ]; then\n"
            "  echo \"Instance i-0abc123 is $STATE, not stopped. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Terminate instance i-0abc123? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws ec2 terminate-instances --instance-ids 'i-0abc123' --region 'eu-west-1'\n"
            "echo \"Terminated i-0abc123\"\n");
  EXPECT_EQ(*r.terraform(),
            "# Quillmere \xe2\x80\x94 AWS-EC2-001: i-0abc123\n"
            "removed {\n"
            "  from = aws_instance.idle_i_0abc123\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(*r.openops(),
            "name: remediate-i-0abc123\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Idle EC2 i-0abc123 stopped 14.0 days\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws ec2 terminate-instances --instance-ids 'i-0abc123' --region 'eu-west-1'\n");
  EXPECT_FALSE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 30);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"Instance is still in stopped state",
                                                         "No attached volumes contain irreplaceable data"}));
  EXPECT_EQ(r.rollback_steps(), (std::vector<std::string>{"Create AMI from instance before termination",
                                                          "Relaunch instance from AMI backup"}));
  EXPECT_EQ(r.risk_summary(), "Application downtime; create AMI before termination");

  // Sanitised text may keep ": "; the runbook then quotes its YAML scalars.
  // A day count given as text cannot end the message's quotes either.
  Finding colon{.region = "eu-west-1", .resource_id = "i-0abc: x", .evidence = {{"days_stopped", "7\" x"}}};
  const auto c = rule.generate_remediation(colon);
  EXPECT_NE(c.openops()->find("name: \"remediate-i-0abc: x\"\n"), std::string::npos);
  EXPECT_NE(c.openops()->find("      message: \"Idle EC2 i-0abc: x stopped 7\\\" x days\"\n"), std::string::npos);
  EXPECT_NE(c.openops()->find("      action: \"aws ec2 terminate-instances --instance-ids 'i-0abc: x' --region "
                              "'eu-west-1'\"\n"),
            std::string::npos);
}

TEST(IdleEC2Instance, StopReasonReaderTakesTheFirstWellFormedTimeAndSurvivesHostileText) {
  const std::string blanks(200000, ' ');
  const struct {
    std::string reason;
    std::optional<TimePoint> expected;
  } cases[] = {
      {"User initiated (2026-01-15 10:30:00 GMT)", make_utc(2026, 1, 15, 10, 30, 0)},
      {"User initiated (2026-01-01\t10:30:00  GMT)", make_utc(2026, 1, 1, 10, 30, 0)},
      {"(broken) then (2026-03-02 01:02:03 GMT)", make_utc(2026, 3, 2, 1, 2, 3)},
      {"User initiated (2026-13-01 10:30:00 GMT)", std::nullopt},
      {"User initiated (2026-01-15 10:30:00 UTC)", std::nullopt},
      {"User initiated (2026-01-15T10:30:00 GMT)", std::nullopt},
      {"User initiated (2026-1-15 10:30:00 GMT)", std::nullopt},
      {"User initiated (2026-01-15 10:30:00 GMT", std::nullopt},
      // Blanks are the C locale's: \v \f \r \n count, NBSP and NEL bytes do not.
      {"(2026-01-15\v\f10:30:00\r\nGMT)", make_utc(2026, 1, 15, 10, 30, 0)},
      {"(2026-01-15\xa0" "10:30:00 GMT)", std::nullopt},
      {"(2026-01-15 10:30:00\x85GMT)", std::nullopt},
      {"(2026-01-15\x1c" "10:30:00 GMT)", std::nullopt},
      {"", std::nullopt},
      // A reply can hold anything: a long run of blanks neither crashes nor matches.
      {"(2026-01-15" + blanks + "10:30:00" + blanks + "GMT", std::nullopt},
      {"(2026-01-15" + blanks + "10:30:00" + blanks + "GMT)", make_utc(2026, 1, 15, 10, 30, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_ec2_stop_reason(c.reason), c.expected) << c.reason.substr(0, 60);
  }
}

TEST(IdleEC2Instance, StopReasonMemberMissingFallsBackAndNonTextFailsTheRegion) {
  const struct {
    const char* name;
    nlohmann::json reason;  // null: the member is left out
    bool fails;
  } cases[] = {
      {"absent", nullptr, false},
      {"null", nlohmann::json::object({{"v", nullptr}}), true},
      {"number", nlohmann::json::object({{"v", 7}}), true},
      {"list", nlohmann::json::object({{"v", {"(2026-01-01 00:00:00 GMT)"}}}), true},
  };
  for (const auto& c : cases) {
    nlohmann::json i = {{"InstanceId", "i-1"}, {"LaunchTime", "2025-12-01T00:00:00"}};
    if (!c.reason.is_null()) i["StateTransitionReason"] = c.reason["v"];
    auto s = session_with({i});
    if (c.fails) {
      try {
        IdleEC2Instance().scan(*s, "eu-west-1", "t", params_at(kScan));
        ADD_FAILURE() << c.name << ": no error";
      } catch (const nlohmann::json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be string"), std::string::npos) << c.name << ": " << e.what();
      }
      continue;
    }
    const auto findings = IdleEC2Instance().scan(*s, "eu-west-1", "t", params_at(kScan));
    ASSERT_EQ(findings.size(), 1u) << c.name;
    EXPECT_EQ(findings[0].evidence["stopped_since"], "2025-12-01T00:00:00+00:00") << c.name;
  }
}
