#include <gtest/gtest.h>

#include <limits>

#include "aws/sigv4.hpp"
#include "quillmere/model/manifest.hpp"
#include "quillmere/model/schemas.hpp"

using namespace quillmere;

namespace {
Finding sample() {
  return Finding{.tenant_id = "t1",
                 .account_id = "123456789012",
                 .region = "us-east-1",
                 .resource_id = "i-0abc",
                 .resource_type = "ec2:instance",
                 .rule_id = "AWS-EC2-001",
                 .category = Category::IDLE,
                 .confidence = Confidence::HIGH,
                 .estimated_monthly_waste_usd = 10.0,
                 .adjusted_monthly_waste_usd = 8.0,
                 .scanned_at = "2026-12-19T00:00:00+00:00"};
}
}  // namespace

TEST(Finding, DictFormHasCsvColumnsFirstAndNullDefaults) {
  const auto d = sample().to_dict();
  const char* first[] = {"finding_id", "tenant_id", "cloud", "account_id", "region", "resource_id", "resource_type",
                         "rule_id", "category", "confidence", "estimated_monthly_waste_usd",
                         "adjusted_monthly_waste_usd", "cumulative_waste_usd", "ownership_signal", "pricing_basis",
                         "impact_scope", "priority_label", "priority_score", "drift_status", "finding_hash",
                         "scanned_at"};
  auto it = d.begin();
  for (const char* k : first) {
    ASSERT_NE(it, d.end());
    EXPECT_EQ(it.key(), k);
    ++it;
  }
  EXPECT_EQ(d["cloud"], "aws");
  EXPECT_EQ(d["category"], "idle");
  EXPECT_TRUE(d["priority_label"].is_null());
  EXPECT_TRUE(d["remediation"].is_null());
  EXPECT_TRUE(d["cumulative_waste_usd"].is_null());
}

TEST(Finding, IdsAreFreshAndHashesStable) {
  const auto a = sample();
  const auto b = sample();
  EXPECT_NE(a.finding_id, b.finding_id);
  EXPECT_EQ(a.finding_hash(), b.finding_hash());
  auto c = sample();
  c.region = "eu-west-1";
  EXPECT_NE(a.finding_hash(), c.finding_hash());
  EXPECT_EQ(a.finding_hash().size(), 64u);
}

TEST(Finding, IdsAreVersion4UuidText) {
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(id[k]), std::string::npos) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(Finding, NonFiniteWasteIsWrittenAsNull) {
  auto f = sample();
  f.estimated_monthly_waste_usd = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(f.to_dict()["estimated_monthly_waste_usd"].is_null());
}

TEST(QuickWin, NeedsAllFourCriteria) {
  auto f = sample();
  EXPECT_FALSE(is_quick_win(f));  // no remediation
  f.remediation = Remediation(true, false, "x", std::nullopt, std::nullopt, {}, 30, {}, true, "low");
  EXPECT_TRUE(is_quick_win(f));
  auto g = f;
  g.adjusted_monthly_waste_usd = 4.99;
  EXPECT_FALSE(is_quick_win(g));
  g = f;
  g.impact_scope = BlastRadiusLevel::MEDIUM;
  EXPECT_FALSE(is_quick_win(g));
  g = f;
  g.remediation = Remediation(true, false, "x", std::nullopt, std::nullopt, {}, 31, {}, true, "low");
  EXPECT_FALSE(is_quick_win(g));
}

TEST(Enumerations, RoundTripValueTexts) {
  for (auto c : all_categories()) EXPECT_EQ(parse_category(to_string(c)), c);
  EXPECT_EQ(parse_confidence("MEDIUM"), Confidence::MEDIUM);
  EXPECT_LT(Confidence::LOW, Confidence::HIGH);
  EXPECT_THROW(parse_confidence("medium"), std::invalid_argument);
}

TEST(ScanEnvelope, TotalsAndChecksum) {
  auto a = sample();
  auto b = sample();
  b.adjusted_monthly_waste_usd.reset();
  b.estimated_monthly_waste_usd = 2.5;
  const auto e = ScanEnvelope::build("t1", {"us-east-1"}, "deep", "2026-12-19T00:00:00+00:00", {a, b},
                                     {RuleFailure{"AWS-ELB-001", "us-east-1", "boom"}});
  EXPECT_EQ(e.finding_count, 2);
  EXPECT_DOUBLE_EQ(e.total_monthly_waste_usd, 10.5);
  EXPECT_DOUBLE_EQ(e.total_annual_waste_usd, 126.0);
  EXPECT_TRUE(e.is_partial());
  const auto d = e.to_dict();
  EXPECT_EQ(d["failed_rules"][0]["rule_id"], "AWS-ELB-001");
  EXPECT_EQ(d["integrity_checksum"], findings_checksum(e.findings));
  EXPECT_EQ(d["findings"].size(), 2u);
}

// Readers of older scan files look keys up in the order they knew; new keys only ever come after.
TEST(ScanEnvelope, KeysAddedLaterComeAfterTheOlderOnes) {
  auto e = ScanEnvelope::build("t1", {"us-east-1"}, "deep", "2026-12-19T00:00:00+00:00", {sample()},
                               {RuleFailure{"AWS-ELB-001", "us-east-1", "boom", "222233334444"}}, std::nullopt,
                               {AccountSummary{"222233334444", "Prod", 1, 8.0, 1}});
  e.failed_accounts = {FailedAccount{"333344445555", "Dev", "Cannot assume role"}};
  std::vector<std::string> keys;
  const auto d = e.to_dict();
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tenant_id", "provider", "regions", "scan_profile", "scanned_at",
                                            "integrity_checksum", "finding_count", "total_monthly_waste_usd",
                                            "total_annual_waste_usd", "pricing_basis", "discount_factor",
                                            "failed_rules", "account_summaries", "spend_context_pct", "findings",
                                            "degraded_reads", "failed_accounts"}));
  EXPECT_EQ(d["failed_rules"][0].dump(),
            R"({"rule_id":"AWS-ELB-001","region":"us-east-1","error":"boom","account_id":"222233334444"})");
  EXPECT_EQ(d["account_summaries"][0].dump(),
            R"({"account_id":"222233334444","account_name":"Prod","finding_count":1,"monthly_waste_usd":8.0,)"
            R"("failed_rule_count":1})");
  EXPECT_EQ(d["failed_accounts"][0].dump(),
            R"({"account_id":"333344445555","account_name":"Dev","error":"Cannot assume role"})");
}

TEST(ScanEnvelope, AFailedAccountAloneMakesItPartial) {
  ScanEnvelope e;
  EXPECT_FALSE(e.is_partial());
  e.failed_accounts.push_back(FailedAccount{"333344445555", "", "denied"});
  EXPECT_TRUE(e.is_partial());
}

TEST(ScanEnvelope, TextThatIsNotUtf8DoesNotBreakTheChecksum) {
  auto a = sample();
  a.evidence["name"] = std::string("bad\xff\xfe", 5);
  a.tags["Owner"] = std::string("\xc3", 1);  // truncated sequence
  ScanEnvelope e;
  ASSERT_NO_THROW(e = ScanEnvelope::build("t1", {"us-east-1"}, "deep", "2026-12-19T00:00:00+00:00", {a}, {}));
  EXPECT_EQ(e.integrity_checksum.size(), 64u);
  EXPECT_EQ(e.integrity_checksum, findings_checksum({a}));
  auto b = a;
  b.evidence["name"] = "other";
  EXPECT_NE(findings_checksum({b}), e.integrity_checksum);
}

TEST(Finding, DictFormCharacterForCharacter) {
  Finding f{.finding_id = "f-1",
            .tenant_id = "t",
            .account_id = "1",
            .region = "r",
            .resource_id = "i-1",
            .resource_type = "ec2:instance",
            .rule_id = "AWS-EC2-001",
            .category = Category::ORPHANED,
            .confidence = Confidence::MEDIUM,
            .evidence = OrderedJson::parse(R"({"n": 3, "nested": {"list": [1, "two", null], "empty": {}}})"),
            .tags = {{"b", "2"}, {"a", "1"}},
            .impact_scope = BlastRadiusLevel::HIGH,
            .estimated_monthly_waste_usd = 1.5,
            .cumulative_waste_usd = std::numeric_limits<double>::infinity(),
            .ownership_signal = OwnershipSignal::OWNED,
            .pricing_basis = "list",
            .priority_label = "P1",
            .priority_score = std::numeric_limits<double>::quiet_NaN(),
            .drift_status = "new",
            .scanned_at = "2026-01-01T00:00:00+00:00",
            .remediation = Remediation(true, false, "echo", std::nullopt, "ops", {"p1"}, 15, {}, false, "risk")};
  EXPECT_EQ(f.to_dict().dump(),
            R"({"finding_id":"f-1","tenant_id":"t","cloud":"aws","account_id":"1","region":"r","resource_id":"i-1",)"
            R"("resource_type":"ec2:instance","rule_id":"AWS-EC2-001","category":"orphaned","confidence":"MEDIUM",)"
            R"("estimated_monthly_waste_usd":1.5,"adjusted_monthly_waste_usd":null,"cumulative_waste_usd":null,)"
            R"("ownership_signal":"OWNED","pricing_basis":"list","impact_scope":"HIGH","priority_label":"P1",)"
            R"("priority_score":null,"drift_status":"new","finding_hash":")" +
                f.finding_hash() +
                R"(","scanned_at":"2026-01-01T00:00:00+00:00",)"
                R"("evidence":{"n":3,"nested":{"list":[1,"two",null],"empty":{}}},"tags":{"a":"1","b":"2"},)"
                R"("remediation":{"safe_to_automate":true,"requires_approval":false,"cli_script":"echo",)"
                R"("terraform":null,"openops":"ops","preconditions":["p1"],"estimated_effort_minutes":15,)"
                R"("rollback_steps":[],"reversible":false,"risk_summary":"risk"}})");
}

// The checksum is the SHA-256 of the findings' compact dump with every
// object's members sorted, as parsing the dump into a sorted json and
// dumping that again gives it; here over more than one 64 KiB piece, with
// text that is not UTF-8 in values and in a tag key.
TEST(ScanEnvelope, ChecksumIsTheHashOfTheSortedCompactDump) {
  constexpr auto kReplace = Json::error_handler_t::replace;
  std::vector<Finding> findings;
  for (int i = 0; i < 60; ++i) {
    Finding f = sample();
    f.finding_id = "f-" + std::to_string(i);
    f.evidence = OrderedJson::parse(R"({"z": [1, 2.5, null, {"b": true, "a": "x\n\"y\""}], "a": {}})");
    f.tags = {{"Name", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"Owner", i % 7 ? "ops" : "bad\xff"}};
    if (i == 30) f.tags["k\xfe"] = "v";
    f.priority_score = i * 0.1;
    f.remediation = Remediation(false, true, std::string(1500, 'x') + "\t\x01", std::nullopt, "ops", {"p"}, 30,
                                {"r1", "r2"}, true, "risk \xe2\x80\x94");
    findings.push_back(f);
  }
  std::string text = "[";
  for (const auto& f : findings) {
    if (text.size() > 1) text += ',';
    text += Json::parse(f.to_dict().dump(-1, ' ', false, kReplace)).dump(-1, ' ', false, kReplace);
  }
  text += ']';
  ASSERT_GT(text.size(), 2u * 65536);
  EXPECT_EQ(findings_checksum(findings), aws::sigv4::sha256_hex(text));
  EXPECT_EQ(findings_checksum({}), aws::sigv4::sha256_hex("[]"));
}
