/*
 * Checks the orphaned Elastic IP rule from three sides: the findings a scan returns, the
 * remediation texts built from a finding, and the generated bash script as it actually runs. Scan
 * tests put address records into a fake session, run scan() with a pinned clock and compare the
 * fields of what comes back, sometimes together with the calls or price lookups that were made.
 * Remediation tests start from a hand-built Finding and need no session. The last test hands the
 * generated script to a sandbox where a stub answers for the aws command.
 */
#include <gtest/gtest.h>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tag_waiver.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/rules/orphaned/orphaned_elastic_ip.hpp"
#include "support/bash_sandbox.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"
#include "support/fixed_pricing.hpp"

using namespace quillmere;
using nlohmann::json;
using quillmere::testing::FakeSession;
using quillmere::testing::FixedPricing;
using quillmere::testing::resource_ids;

namespace {

// Exemption dates are judged against this instant and not the real clock: 2026-06-01 still holds
// and 2026-02-01 has lapsed, whatever day the tests run on.
const TimePoint kScan = make_utc(2026, 3, 1, 12, 0, 0);

// A null argument gives a DescribeAddresses reply with no "Addresses" key, while an empty array
// gives the key with an empty list. The rule has to read both as a region without addresses.
std::shared_ptr<FakeSession> account(json addresses) {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  s->reply("ec2", "*", "DescribeAddresses", addresses.is_null() ? json::object() : json{{"Addresses", addresses}});
  return s;
}

// Starts from a complete VPC record and lays extra over it. A null value erases the key, so a test
// can model a field that is absent, and other values replace or add. For example, a null
// AllocationId with Domain "standard" leaves PublicIp and the new Domain.
json address(const std::string& alloc, json extra = json::object()) {
  json a = {{"AllocationId", alloc}, {"PublicIp", "203.0.113.10"}, {"Domain", "vpc"}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null())
      a.erase(k);
    else
      a[k] = v;
  }
  return a;
}

// Gives a list and not a map because repeated keys must survive: the ownership test sends Owner
// twice to see which value counts.
json tags(std::initializer_list<std::pair<const char*, const char*>> kv) {
  // Starts as an array so that no pairs at all gives [] and not a JSON null.
  json list = json::array();
  for (const auto& [k, v] : kv) list.push_back({{"Key", k}, {"Value", v}});
  return list;
}

// Sets the clock alone. A test that needs pricing or an exemption checker attaches it to its own
// copy.
ScanParams at_scan_time() {
  ScanParams p;
  p.scan_time = kScan;
  return p;
}

}  // namespace

TEST(OrphanedElasticIP, DeclaresItselfAndRegisters) {
  const OrphanedElasticIP rule;
  EXPECT_EQ(rule.rule_id(), "AWS-EIP-001");
  EXPECT_EQ(rule.resource_type(), "ec2:eip");
  EXPECT_EQ(rule.category(), Category::ORPHANED);
  EXPECT_FALSE(rule.is_global());
  EXPECT_EQ(rule.required_permissions(), (std::vector<std::string>{"ec2:DescribeAddresses", "ec2:DescribeTags"}));
  // Fatal on a mismatch, because the next checks index into the list.
  ASSERT_EQ(rule.api_calls().size(), 2u);
  EXPECT_EQ(rule.api_calls()[0], ApiCallDescriptor("sts", "get_caller_identity"));
  EXPECT_EQ(rule.api_calls()[1],
            ApiCallDescriptor("ec2", "describe_addresses", "fixed", 1, "Returns all EIPs in the region"));
  // Asks the registry and not the local object, so this fails if the rule was never registered
  // under its id.
  EXPECT_NE(registry::find("AWS-EIP-001"), nullptr);
  FakeSession s;
  // The record claims to be referenced and the scope is still LOW, with no call logged afterwards:
  // the answer must come without a look at the account.
  EXPECT_EQ(rule.assess_impact_scope(s, {{"is_referenced", true}}, "any"), BlastRadiusLevel::LOW);
  EXPECT_TRUE(s.calls().empty());
}

TEST(OrphanedElasticIP, ReportsOnlyAddressesWithoutAssociation) {
  struct Case {
    const char* what;
    json record;
    std::optional<std::string> resource_id;  // none: not reported
    std::string public_ip;
    std::string domain;
  };
  const std::vector<Case> cases = {
      {"plain", address("eipalloc-1"), "eipalloc-1", "203.0.113.10", "vpc"},
      {"empty association", address("eipalloc-2", {{"AssociationId", ""}}), "eipalloc-2", "203.0.113.10", "vpc"},
      {"associated", address("eipalloc-3", {{"AssociationId", "eipassoc-9"}}), std::nullopt, "", ""},
      {"classic", address("", {{"AllocationId", nullptr}, {"Domain", "standard"}}), "203.0.113.10", "203.0.113.10",
       "standard"},
      {"bare", json::object(), "unknown", "unknown", "vpc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each record is scanned alone in a fresh account, so a finding can only come from the case at
    // hand.
    auto s = account(json::array({c.record}));
    auto p = at_scan_time();
    p.account_id = "999999999999";  // the account comes from STS, not from the caller
    const auto findings = OrphanedElasticIP().scan(*s, "eu-west-1", "t1", p);
    if (!c.resource_id) {
      EXPECT_TRUE(findings.empty());
      continue;
    }
    ASSERT_EQ(findings.size(), 1u);
    const Finding& f = findings[0];
    EXPECT_EQ(f.resource_id, *c.resource_id);
    EXPECT_EQ(f.account_id, "111122223333");
    EXPECT_EQ(f.region, "eu-west-1");
    EXPECT_EQ(f.tenant_id, "t1");
    EXPECT_EQ(f.confidence, Confidence::HIGH);
    EXPECT_EQ(f.impact_scope, BlastRadiusLevel::LOW);
    EXPECT_EQ(f.scanned_at, "2026-03-01T12:00:00+00:00");
    EXPECT_FALSE(f.remediation);
    // allocation_id repeats the resource id even where that is a fallback, so the classic address
    // shows its public IP there and the bare one shows "unknown". association_id is kept as an
    // explicit null.
    const OrderedJson expected = {{"public_ip", c.public_ip},
                                  {"allocation_id", *c.resource_id},
                                  {"domain", c.domain},
                                  {"association_id", nullptr},
                                  {"impact_scope_reason", "Elastic IPs have no downstream dependencies"},
                                  {"cost_estimate_quality", "approximate"}};
    EXPECT_EQ(f.evidence, expected);
  }
}

// The account lookup happens even where there is nothing to report, with one call to each
// operation. A failed lookup has to throw, because an empty result would look like a region
// without orphans.
TEST(OrphanedElasticIP, EmptyRegionStillResolvesTheAccount) {
  for (const json& addresses : {json::array(), json(nullptr)}) {
    auto s = account(addresses);
    EXPECT_TRUE(OrphanedElasticIP().scan(*s, "us-east-1", "t", at_scan_time()).empty());
    EXPECT_EQ(s->count("sts", "GetCallerIdentity"), 1);
    EXPECT_EQ(s->count("ec2", "DescribeAddresses"), 1);
  }
  auto s = account(json::array());
  // Replaces the answer that account() registered for the same operation.
  s->error("sts", "*", "GetCallerIdentity", "ExpiredToken");
  EXPECT_THROW(OrphanedElasticIP().scan(*s, "us-east-1", "t", at_scan_time()), aws::ServiceError);
}

TEST(OrphanedElasticIP, ExemptAndParkedAddressesAreNeitherReportedNorPriced) {
  // One address per outcome. The first exemption ends after the scan date and still holds. The
  // second is parked by its tag, which is matched although the value has padding and a capital
  // letter. The third exemption ended before the scan date, so the address is reported again, with
  // a marker.
  auto s = account(json::array({
      address("eipalloc-exempt", {{"Tags", tags({{"quillmere:exempt", "2026-06-01"}})}}),
      address("eipalloc-parked", {{"Tags", tags({{"Do-Not-Delete", " Yes "}})}}),
      address("eipalloc-expired", {{"Tags", tags({{"quillmere:exempt", "2026-02-01"}})}}),
  }));
  FixedPricing pricing(3.65);
  CostEstimator estimator(pricing);
  ExemptionChecker checker;
  auto p = at_scan_time();
  // The parameters hold plain addresses of these locals, so the estimator and the checker must
  // stay alive through both scans.
  p.waste_pricing = &estimator;
  p.exemption_checker = &checker;
  const auto findings = OrphanedElasticIP().scan(*s, "eu-west-1", "t", p);
  ASSERT_EQ(resource_ids(findings), std::vector<std::string>{"eipalloc-expired"});
  // Steps back from end() to the last entry: the marker is expected after the regular evidence
  // keys.
  EXPECT_EQ((--findings[0].evidence.end()).key(), "exempt_expired");
  EXPECT_EQ(findings[0].evidence["exempt_expired"], true);
  // A single lookup for three addresses shows that the two skipped ones were dropped before
  // pricing.
  EXPECT_EQ(pricing.asked, std::vector<std::string>{"eip|eu-west-1|_default"});

  // Without a checker nothing is skipped and nothing is marked.
  p.exemption_checker = nullptr;
  const auto all = OrphanedElasticIP().scan(*s, "eu-west-1", "t", p);
  EXPECT_EQ(all.size(), 3u);
  for (const auto& f : all) EXPECT_FALSE(f.evidence.contains("exempt_expired"));
}

TEST(OrphanedElasticIP, PricesEachAddressThroughTheEstimator) {
  struct Case {
    bool with_pricing;
    std::optional<double> unit_price;
    std::optional<double> discount;
    std::optional<double> estimated, adjusted;
  };
  // Both amounts stay unset without an estimator or without a unit price. A price with no discount
  // fills the estimate only. With both, the adjusted amount is 3.65 x (1 - 0.2) = 2.92. The values
  // are compared without a tolerance, so a change in rounding can break the last case.
  const std::vector<Case> cases = {
      {false, 3.65, 0.2, std::nullopt, std::nullopt},
      {true, std::nullopt, 0.2, std::nullopt, std::nullopt},
      {true, 3.65, std::nullopt, 3.65, std::nullopt},
      {true, 3.65, 0.2, 3.65, 2.92},
  };
  for (const auto& c : cases) {
    auto s = account(json::array({address("eipalloc-1")}));
    FixedPricing pricing(c.unit_price);
    CostEstimator estimator(pricing, c.discount);
    auto p = at_scan_time();
    if (c.with_pricing) p.waste_pricing = &estimator;
    // The finding is copied because the returned vector is gone after this statement. at(0) throws
    // if nothing was reported, which fails the test instead of reading past the end.
    const Finding f = OrphanedElasticIP().scan(*s, "us-east-1", "t", p).at(0);
    EXPECT_EQ(f.estimated_monthly_waste_usd, c.estimated);
    EXPECT_EQ(f.adjusted_monthly_waste_usd, c.adjusted);
    // The price is requested even when the answer turns out to be none, so the count depends on
    // the estimator alone.
    EXPECT_EQ(pricing.asked.size(), c.with_pricing ? 1u : 0u);
  }
}

TEST(OrphanedElasticIP, OwnershipNeedsANonBlankOwnerTag) {
  // Spelling and value both count: "OWNER" is not recognised although it has a value, and "Owner"
  // with only blanks is treated as having no owner.
  const std::vector<std::pair<json, OwnershipSignal>> cases = {
      {tags({{"Owner", "   "}}), OwnershipSignal::UNOWNED},
      {tags({{"OWNER", "platform"}}), OwnershipSignal::UNOWNED},
      {tags({{"Name", "x"}}), OwnershipSignal::UNOWNED},
      {tags({{"team", "payments"}}), OwnershipSignal::OWNED},
      {tags({{"created-by", "terraform"}}), OwnershipSignal::OWNED},
      {tags({{"Owner", "a"}, {"Owner", " "}}), OwnershipSignal::UNOWNED},  // the later value wins
  };
  for (const auto& [tag_list, expected] : cases) {
    auto s = account(json::array({address("eipalloc-1", {{"Tags", tag_list}})}));
    const Finding f = OrphanedElasticIP().scan(*s, "us-east-1", "t", at_scan_time()).at(0);
    EXPECT_EQ(f.ownership_signal, expected) << tag_list.dump();
  }
  // This tag has a Key but no Value. The scan must throw rather than call the address unowned; the
  // exception type is left open.
  auto s = account(json::array({address("eipalloc-1", {{"Tags", json::array({{{"Key", "Owner"}}})}})}));
  EXPECT_ANY_THROW(OrphanedElasticIP().scan(*s, "us-east-1", "t", at_scan_time()));
}

TEST(OrphanedElasticIP, RemediationTextsLineByLine) {
  const OrphanedElasticIP rule;
  // The finding carries a different rule id, yet the texts below show AWS-EIP-001: the header
  // takes the id from the rule.
  Finding f{.finding_id = "f-123", .region = "eu-west-1", .resource_id = "eipalloc-0abc", .rule_id = "AWS-OTHER-1",
            .estimated_monthly_waste_usd = 3.65};
  const Remediation r = rule.generate_remediation(f);
  // Compared as one string, so a change in wording, order or whitespace shows. The bytes
  // \xe2\x80\x94 are a UTF-8 dash. The CLI prints None for a missing value in text output, which
  // is why the script's guard lets both None and an empty string pass as unassociated.
  EXPECT_EQ(*r.cli_script(),
            "#!/bin/bash\n"
            "# Quillmere Remediation \xe2\x80\x94 AWS-EIP-001\n"
            "# Finding: f-123\n"
            "# Resource: eipalloc-0abc\n"
            "# Est. Monthly Waste: $3.65\n"
            "#\n"
            "set -euo pipefail\n"
            "\n"
            "ALLOC_ID='eipalloc-0abc'\n"
            "REGION='eu-west-1'\n"
            "\n"
            "# Precondition: verify EIP is still unassociated\n"
            "ASSOC=$(aws ec2 describe-addresses --allocation-ids \"$ALLOC_ID\" --region \"$REGION\" --query "
            "'Addresses[0].AssociationId' --output text 2>/dev/null)\n"
            "if [ \"$ASSOC\" != \"None\" ] && [ -n \"$ASSOC\" ]; then\n"
            "  echo \"EIP $ALLOC_ID is now associated ($ASSOC). Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n"
            "read -p \"Release EIP $ALLOC_ID? Type YES to confirm: \" CONFIRM\n"
            "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
            "\n"
            "aws ec2 release-address --allocation-id \"$ALLOC_ID\" --region \"$REGION\"\n"
            "echo \"Released EIP $ALLOC_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"\n");
  // The hyphen in eipalloc-0abc becomes an underscore in the resource name, while the header
  // comment keeps the id as it is.
  EXPECT_EQ(*r.terraform(),
            "# Quillmere Remediation \xe2\x80\x94 AWS-EIP-001\n"
            "# Resource: eipalloc-0abc\n"
            "\n"
            "removed {\n"
            "  from = aws_eip.orphaned_eipalloc_0abc\n"
            "\n"
            "  lifecycle {\n"
            "    destroy = true\n"
            "  }\n"
            "}\n");
  // There are no shell variables here, so the id and region stand in the action as quoted
  // literals.
  EXPECT_EQ(*r.openops(),
            "name: remediate-eipalloc-0abc\n"
            "trigger: manual\n"
            "steps:\n"
            "  - notify:\n"
            "      message: \"Orphaned EIP eipalloc-0abc \xe2\x80\x94 $3.65/mo\"\n"
            "  - approve:\n"
            "      timeout: 48h\n"
            "  - execute:\n"
            "      action: aws ec2 release-address --allocation-id 'eipalloc-0abc' --region 'eu-west-1'\n");
  EXPECT_TRUE(r.safe_to_automate());
  EXPECT_TRUE(r.requires_approval());
  EXPECT_TRUE(r.reversible());
  EXPECT_EQ(r.estimated_effort_minutes(), 5);
  EXPECT_EQ(r.preconditions(), std::vector<std::string>{"EIP is not associated to any instance or ENI"});
  EXPECT_EQ(r.rollback_steps(), (std::vector<std::string>{"Allocate a new Elastic IP",
                                                          "Update DNS records and dependent services with new IP"}));
  EXPECT_EQ(r.risk_summary(), "DNS or service disruption until new IP is allocated and configured");
  // A second call must give an equal result, so no clock reading may enter the texts. The release
  // time is worked out by bash when the script runs.
  EXPECT_EQ(r, rule.generate_remediation(f));
}

TEST(OrphanedElasticIP, RemediationWasteTextAndAlteredIds) {
  const OrphanedElasticIP rule;
  // A missing amount and 0.0 both print as N/A, still behind the dollar sign. Whole amounts keep
  // one decimal, as in 4.0.
  for (const auto& [waste, text] : std::vector<std::pair<std::optional<double>, std::string>>{
           {std::nullopt, "N/A"}, {0.0, "N/A"}, {4.0, "4.0"}, {3.6500, "3.65"}}) {
    const auto r = rule.generate_remediation(
        Finding{.region = "us-east-1", .resource_id = "eipalloc-1", .estimated_monthly_waste_usd = waste});
    // The newline pins the end of the amount, so 3.650 would not pass for 3.65.
    EXPECT_NE(r.cli_script()->find("# Est. Monthly Waste: $" + text + "\n"), std::string::npos) << text;
    EXPECT_NE(r.openops()->find(" \xe2\x80\x94 $" + text + "/mo\""), std::string::npos) << text;
  }

  // A finding from elsewhere: its id and region lose what the sanitiser
  // drops, and nothing destructive runs on the altered id.
  Finding hostile{.finding_id = "id\nrm -rf /", .region = "us-east-1;x", .resource_id = "eipalloc-1'$(reboot)"};
  const auto h = rule.generate_remediation(hostile);
  // With the newline dropped, the rest of the id stays on the comment line instead of starting a
  // command of its own.
  EXPECT_NE(h.cli_script()->find("# Finding: idrm -rf /\n"), std::string::npos);
  // The quote, dollar sign and parentheses go from the id and the semicolon from the region, which
  // leaves eipalloc-1reboot and us-east-1x.
  EXPECT_NE(h.cli_script()->find("ALLOC_ID='eipalloc-1reboot'\nREGION='us-east-1x'\n"), std::string::npos);
  EXPECT_NE(h.cli_script()->find("# MANUAL REVIEW"), std::string::npos);
  // The newline before "#" proves that the command is commented out from the start of its line.
  // The success message is disabled too, since nothing was released.
  EXPECT_NE(h.cli_script()->find("\n# aws ec2 release-address --allocation-id \"$ALLOC_ID\""), std::string::npos);
  EXPECT_NE(h.cli_script()->find("\n# echo \"Released EIP"), std::string::npos);
  EXPECT_NE(h.terraform()->find("# MANUAL REVIEW"), std::string::npos);
  EXPECT_NE(h.terraform()->find("\n# removed {\n#   from = aws_eip.orphaned_eipalloc_1reboot\n"), std::string::npos);
  EXPECT_NE(h.openops()->find("      # action: aws ec2 release-address --allocation-id 'eipalloc-1reboot'"),
            std::string::npos);
  // Searches for pieces that include a dropped character. The word "reboot" alone survives in the
  // altered id and would be found.
  for (const auto* text : {&*h.cli_script(), &*h.terraform(), &*h.openops()}) {
    EXPECT_EQ(text->find("$(reboot"), std::string::npos);
    EXPECT_EQ(text->find("1;x"), std::string::npos);
  }

  // Kept characters that Terraform names cannot hold become "_" there only.
  const auto dotted = rule.generate_remediation(Finding{.region = "us-east-1", .resource_id = "203.0.113.10"});
  // Dots are kept by the sanitiser, so the id counts as unaltered and the script carries no review
  // note.
  EXPECT_NE(dotted.terraform()->find("from = aws_eip.orphaned_203_0_113_10\n"), std::string::npos);
  EXPECT_NE(dotted.cli_script()->find("ALLOC_ID='203.0.113.10'\n"), std::string::npos);
  EXPECT_EQ(dotted.cli_script()->find("# MANUAL REVIEW"), std::string::npos);
}

// The script as it runs: the association is looked at again, and only an
// address still free is released, after YES.
TEST(OrphanedElasticIP, ScriptReleasesOnlyAnAddressStillFree) {
  // The stub picks its answer by service and operation, and exits 2 on a call it does not know, so
  // a changed command in the script does not pass unnoticed.
  const quillmere::testing::BashSandbox sandbox(R"(
case "$1 $2" in
  "ec2 describe-addresses") [ "$ASSOC" = "fail" ] && exit 254; echo "$ASSOC" ;;
  "ec2 release-address") ;;
  *) echo "unexpected: $*" >&2; exit 2 ;;
esac)");
  const std::string script =
      *OrphanedElasticIP().generate_remediation(Finding{.region = "us-east-1", .resource_id = "eipalloc-1"}).cli_script();
  struct Case {
    const char* assoc;
    const char* answer;
    int status;
    bool released;
  };
  // Under set -e a failed describe ends the script at the assignment, and its status 254 passes
  // through. An association found at run time ends it with 1. The answer "yes" is not exactly YES,
  // so the script stops with status 0 and releases nothing.
  const std::vector<Case> cases = {
      {"None", "YES\n", 0, true},         {"", "YES\n", 0, true},      {"None", "yes\n", 0, false},
      {"eipassoc-9", "YES\n", 1, false}, {"fail", "YES\n", 254, false},
  };
  for (const auto& c : cases) {
    const auto run = sandbox.run(script, c.answer, {{"ASSOC", c.assoc}});
    EXPECT_EQ(run.status, c.status) << c.assoc << " " << c.answer << run.err;
    // Release is the script's last aws command, so the last logged call decides. The emptiness
    // check comes first because back() needs an element. The logged text has no quotes, as the
    // shell has already removed them.
    const bool released =
        !run.aws_calls.empty() && run.aws_calls.back() == "ec2 release-address --allocation-id eipalloc-1 --region us-east-1";
    EXPECT_EQ(released, c.released) << c.assoc << " " << c.answer;
  }
}
