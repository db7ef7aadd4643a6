#include <gtest/gtest.h>

#include <map>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/orphaned/orphaned_security_group.hpp"
#include "quillmere/util/log.hpp"
#include "support/bash_sandbox.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"
#include "support/fixed_pricing.hpp"

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::FakeSession;
using quillmere::testing::resource_ids;

namespace {

const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

json refs(std::initializer_list<const char*> group_ids) {
  json pairs = json::array();
  for (const char* id : group_ids) pairs.push_back({{"GroupId", id}, {"UserId", "111122223333"}});
  return json::array({{{"IpProtocol", "tcp"}, {"FromPort", 443}, {"ToPort", 443}, {"UserIdGroupPairs", pairs}}});
}

json group(const std::string& id, json extra = json::object()) {
  json g = {{"GroupId", id}, {"GroupName", id + "-name"}, {"VpcId", "vpc-1"}};
  for (auto& [k, v] : extra.items()) g[k] = v;
  return g;
}

json tag(const char* key, const char* value) { return json::array({{{"Key", key}, {"Value", value}}}); }

// ENIs per group id: a number of interfaces, or an error code as text.
std::shared_ptr<FakeSession> account(std::vector<json> pages, std::map<std::string, json> enis = {}) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  std::vector<json> listing;
  for (auto& groups : pages) listing.push_back({{"SecurityGroups", groups}});
  s->pages("ec2", "*", "DescribeSecurityGroups", listing);
  s->handler("ec2", "*", "DescribeNetworkInterfaces", [enis](const json& p) -> json {
    const std::string id = p.at("Filters").at(0).at("Values").at(0);
    const auto it = enis.find(id);
    if (it == enis.end()) return {{"NetworkInterfaces", json::array()}};
    if (it->second.is_string()) throw aws::ServiceError(it->second.get<std::string>(), "no", "DescribeNetworkInterfaces");
    if (it->second.is_null()) return json::object();
    json list = json::array();
    for (int i = 0; i < it->second.get<int>(); ++i) list.push_back({{"NetworkInterfaceId", "eni-" + std::to_string(i)}});
    return {{"NetworkInterfaces", list}};
  });
  return s;
}

ScanParams at_scan_time(const ExemptionChecker* checker = nullptr) {
  ScanParams p;
  p.scan_time = kScan;
  p.exemption_checker = checker;
  return p;
}

std::vector<std::string> eni_checks(const FakeSession& s) {
  std::vector<std::string> out;
  for (const auto& c : s.calls()) {
    if (c.operation == "DescribeNetworkInterfaces") out.push_back(c.params.at("Filters").at(0).at("Values").at(0));
  }
  return out;
}

}  // namespace

TEST(OrphanedSecurityGroup, DeclaresItselfAndRegisters) {
  const OrphanedSecurityGroup rule;
  EXPECT_EQ(rule.rule_id(), "AWS-SG-001");
  EXPECT_EQ(rule.resource_type(), "ec2:security-group");
  EXPECT_EQ(rule.category(), Category::ORPHANED);
  EXPECT_FALSE(rule.is_global());
  EXPECT_EQ(rule.required_permissions(), (std::vector<std::string>{"ec2:DescribeSecurityGroups",
                                                                   "ec2:DescribeNetworkInterfaces", "ec2:DescribeTags"}));
  ASSERT_EQ(rule.api_calls().size(), 3u);
  EXPECT_EQ(rule.api_calls()[1].operation(), "describe_security_groups");
  EXPECT_EQ(rule.api_calls()[2], ApiCallDescriptor("ec2", "describe_network_interfaces", "per_resource", 1,
                                                   "1 call per non-default SG to check ENI attachment"));
  EXPECT_NE(registry::find("AWS-SG-001"), nullptr);
}

TEST(OrphanedSecurityGroup, ImpactScopeFollowsTheReferenceFlag) {
  const OrphanedSecurityGroup rule;
  FakeSession s;
  const std::vector<std::pair<json, BlastRadiusLevel>> cases = {
      {{{"is_referenced", true}}, BlastRadiusLevel::HIGH},
      {{{"is_referenced", false}}, BlastRadiusLevel::LOW},
      {json::object(), BlastRadiusLevel::LOW},
      {json::array(), BlastRadiusLevel::LOW},
  };
  for (const auto& [resource, level] : cases) EXPECT_EQ(rule.assess_impact_scope(s, resource, "x"), level) << resource;
  EXPECT_TRUE(s.calls().empty());
}

// One region where every way of being in use appears beside the unused groups.
TEST(OrphanedSecurityGroup, ReportsGroupsNothingAttachesOrReferences) {
  auto s = account(
      {
          {group("sg-a", {{"IpPermissions", refs({"sg-b"})}}),  // names B: B is in use, A is not
           group("sg-b"), group("sg-self", {{"IpPermissions", refs({"sg-self"})}}),
           group("sg-dflt", {{"GroupName", "default"}, {"IpPermissionsEgress", refs({"sg-via-default"})}}),
           group("sg-via-default")},
          {group("sg-attached"), group("sg-eni-denied"),
           group("sg-exempt", {{"Tags", tag("quillmere:exempt", "2027-01-01")},
                               {"IpPermissions", refs({"sg-via-exempt"})}}),
           group("sg-via-exempt"), group("sg-parked", {{"Tags", tag("backup", "true")}}),
           group("sg-expired", {{"Tags", tag("quillmere:exempt", "2026-01-01")}}),
           group("sg-Default", {{"GroupName", "Default"}}),
           group("sg-pair-without-id",
                 {{"IpPermissions", json::array({{{"UserIdGroupPairs", json::array({{{"UserId", "1"}},
                                                                                   {{"GroupId", ""}}})}}})}}),
           group("sg-no-eni-key")},
      },
      {{"sg-attached", 2}, {"sg-eni-denied", "UnauthorizedOperation"}, {"sg-no-eni-key", nullptr}});
  ExemptionChecker checker;
  DegradedReadLog degraded;
  auto p = at_scan_time(&checker);
  p.degraded_reads = &degraded;
  LogCapture logs;
  const auto findings = OrphanedSecurityGroup().scan(*s, "eu-west-1", "t", p);
  EXPECT_EQ(resource_ids(findings),
            (std::vector<std::string>{"sg-a", "sg-expired", "sg-Default", "sg-pair-without-id", "sg-no-eni-key"}));
  // Default, exempt and parked groups cost no interface read.
  EXPECT_EQ(eni_checks(*s), (std::vector<std::string>{"sg-a", "sg-b", "sg-self", "sg-via-default", "sg-attached",
                                                      "sg-eni-denied", "sg-via-exempt", "sg-expired", "sg-Default",
                                                      "sg-pair-without-id", "sg-no-eni-key"}));
  EXPECT_EQ(s->calls().at(3).params,
            (json{{"Filters", json::array({{{"Name", "group-id"}, {"Values", json::array({"sg-a"})}}})}}));
  // An unreadable attachment is not "unattached": skipped, logged and recorded.
  EXPECT_TRUE(logs.contains("Failed to check ENIs for sg-eni-denied"));
  const auto reads = degraded.take();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].resource_id, "sg-eni-denied");
  EXPECT_EQ(reads[0].operation, "DescribeNetworkInterfaces");
  EXPECT_EQ(reads[0].error_code, "UnauthorizedOperation");
  EXPECT_EQ(findings[1].evidence["exempt_expired"], true);
  EXPECT_EQ((--findings[1].evidence.end()).key(), "exempt_expired");
}

TEST(OrphanedSecurityGroup, FindingAndEvidence) {
  const json inbound = json::array({{{"IpProtocol", "tcp"}, {"IpRanges", json::array({{{"CidrIp", "10.0.0.0/8"}},
                                                                                       {{"CidrIp", "10.1.0.0/16"}},
                                                                                       {{"CidrIp", "10.2.0.0/16"}}})}}});
  auto s = account({{group("sg-0abc", {{"GroupName", "legacy-bastion"},
                                       {"IpPermissions", inbound},
                                       {"IpPermissionsEgress", json::array({json::object(), json::object()})},
                                       {"Tags", tag("Owner", "net-team")}}),
                     json{{"GroupId", "sg-bare"}}}});
  quillmere::testing::FixedPricing pricing(5.0);
  CostEstimator estimator(pricing, 0.5);
  auto p = at_scan_time();
  p.waste_pricing = &estimator;
  p.account_id = "999999999999";
  const auto findings = OrphanedSecurityGroup().scan(*s, "eu-west-1", "t1", p);
  ASSERT_EQ(findings.size(), 2u);
  const Finding& f = findings[0];
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.resource_type, "ec2:security-group");
  EXPECT_EQ(f.confidence, Confidence::HIGH);
  EXPECT_EQ(f.impact_scope, BlastRadiusLevel::LOW);
  EXPECT_EQ(f.estimated_monthly_waste_usd, 0.0);
  EXPECT_FALSE(f.adjusted_monthly_waste_usd);
  EXPECT_TRUE(pricing.asked.empty());
  EXPECT_EQ(f.ownership_signal, OwnershipSignal::OWNED);
  EXPECT_EQ(f.tags, (TagMap{{"Owner", "net-team"}}));
  const OrderedJson expected = {{"group_name", "legacy-bastion"},
                                {"vpc_id", "vpc-1"},
                                {"is_attached", false},
                                {"is_referenced_by_other_sgs", false},
                                {"inbound_rules", 1},
                                {"outbound_rules", 2},
                                {"impact_scope_reason", "Not referenced by other security groups or attached to resources"},
                                {"cost_estimate_quality", "exact"}};
  EXPECT_EQ(f.evidence, expected);
  EXPECT_EQ(findings[1].evidence["group_name"], "");
  EXPECT_EQ(findings[1].evidence["vpc_id"], "");
  EXPECT_EQ(findings[1].evidence["inbound_rules"], 0);
  EXPECT_EQ(findings[1].ownership_signal, OwnershipSignal::UNOWNED);
}

TEST(OrphanedSecurityGroup, MalformedListingFailsTheRegion) {
  for (const json& bad : {json{{"GroupName", "no-id"}}, group("sg-1", {{"Tags", json::array({{{"Key", "x"}}})}})}) {
    auto s = account({{bad}});
    EXPECT_ANY_THROW(OrphanedSecurityGroup().scan(*s, "eu-west-1", "t", at_scan_time())) << bad;
  }
  auto empty = account({json::array()});
  EXPECT_TRUE(OrphanedSecurityGroup().scan(*empty, "eu-west-1", "t", at_scan_time()).empty());
  EXPECT_EQ(empty->count("sts", "GetCallerIdentity"), 1);
  EXPECT_EQ(empty->count("ec2", "DescribeSecurityGroups"), 1);
}

TEST(OrphanedSecurityGroup, InterfacesOnALaterPageCountAsAttached) {
  auto s = account({{group("sg-1")}});
  s->pages("ec2", "*", "DescribeNetworkInterfaces",
           {{{"NetworkInterfaces", json::array()}},
            {{"NetworkInterfaces", json::array({{{"NetworkInterfaceId", "eni-1"}}})}}});
  EXPECT_TRUE(OrphanedSecurityGroup().scan(*s, "eu-west-1", "t", at_scan_time()).empty());
  EXPECT_EQ(s->count("ec2", "DescribeNetworkInterfaces"), 2);
}

TEST(OrphanedSecurityGroup, RemediationTextsLineByLine) {
  const OrphanedSecurityGroup rule;
  const Finding f{.region = "eu-west-1", .resource_id = "sg-0abc", .evidence = {{"group_name", "ignored"}}};
  const Remediation r = rule.generate_remediation(f);
  EXPECT_EQ(*r.cli_script(),
            "#!/bin/bash\n"
            "# Quillmere \xe2\x80\x94 AWS-SG-001: sg-0abc\n"
            "set -euo pipefail\n"
            "\n"
            "ENI_COUNT=$(aws ec2 describe-network-interfaces --filters 'Name=group-id,Values=sg-0abc' --region "
            "'eu-west-1' --query 'length(NetworkInterfaces)' --output text)\n"
            "if [ \"$ENI_COUNT\" != \"0\" ]; then\n"
            "  echo \"SG sg-0abc is now in use. Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Delete security group sg-0abc? Type YES: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws ec2 delete-security-group --group-id 'sg-0abc' --region 'eu-west-1'\n"
            "echo \"Deleted SG sg-0abc\"\n");
  EXPECT_EQ(*r.terraform(),
            "# Quillmere \xe2\x80\x94 AWS-SG-001: sg-0abc\n"
            "removed {\n"
            "  from = aws_security_group.orphaned_sg_0abc\n"
            "  lifecycle { destroy = true }\n"
            "}\n");
  EXPECT_EQ(*r.openops(),
            "name: remediate-sg-0abc\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Orphaned SG sg-0abc\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws ec2 delete-security-group --group-id 'sg-0abc' --region 'eu-west-1'\n");
  EXPECT_TRUE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 5);
  EXPECT_EQ(r.preconditions(), (std::vector<std::string>{"Security group is not attached to any ENI",
                                                         "Security group is not referenced by other security groups"}));
  EXPECT_EQ(r.rollback_steps(),
            std::vector<std::string>{"Recreate security group with the same inbound and outbound rules"});
  EXPECT_EQ(r.risk_summary(), "None \xe2\x80\x94 security group is already unused");

  const auto h = rule.generate_remediation(Finding{.region = "eu-west-1", .resource_id = "sg-1\"; aws iam x"});
  EXPECT_NE(h.cli_script()->find("--filters 'Name=group-id,Values=sg-1 aws iam x'"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("# MANUAL REVIEW"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("\n# aws ec2 delete-security-group --group-id 'sg-1 aws iam x'"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("\n# echo \"Deleted SG sg-1 aws iam x\"\n"), std::string::npos);
  EXPECT_NE(h.terraform()->find("#   from = aws_security_group.orphaned_sg_1_aws_iam_x\n"), std::string::npos);
  EXPECT_NE(h.openops()->find("name: remediate-sg-1 aws iam x\n"), std::string::npos);
  EXPECT_NE(h.openops()->find("      # action: aws ec2 delete-security-group"), std::string::npos);
  for (const auto* text : {&*h.cli_script(), &*h.terraform(), &*h.openops()}) {
    EXPECT_EQ(text->find("1\";"), std::string::npos);
  }
}

// The script as it runs: a group that gained an interface is not deleted.
TEST(OrphanedSecurityGroup, ScriptDeletesOnlyAGroupStillUnused) {
  const quillmere::testing::BashSandbox sandbox(R"(
case "$1 $2" in
  "ec2 describe-network-interfaces") [ "$ENIS" = "fail" ] && exit 254; echo "$ENIS" ;;
  "ec2 delete-security-group") ;;
  *) echo "unexpected: $*" >&2; exit 2 ;;
esac)");
  const std::string script =
      *OrphanedSecurityGroup().generate_remediation(Finding{.region = "eu-west-1", .resource_id = "sg-1"}).cli_script();
  struct Case {
    const char* enis;
    const char* answer;
    int status;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"0", "YES\n", 0, true}, {"0", "\n", 0, false}, {"2", "YES\n", 1, false}, {"fail", "YES\n", 254, false}};
  for (const auto& c : cases) {
    const auto run = sandbox.run(script, c.answer, {{"ENIS", c.enis}});
    EXPECT_EQ(run.status, c.status) << c.enis << run.err;
    ASSERT_FALSE(run.aws_calls.empty());
    EXPECT_EQ(run.aws_calls[0],
              "ec2 describe-network-interfaces --filters Name=group-id,Values=sg-1 --region eu-west-1 --query "
              "length(NetworkInterfaces) --output text");
    EXPECT_EQ(run.aws_calls.back() == "ec2 delete-security-group --group-id sg-1 --region eu-west-1", c.deleted)
        << c.enis << " " << c.answer;
  }
}
