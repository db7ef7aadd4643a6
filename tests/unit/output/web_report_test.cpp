/*
 * Checks the HTML report and the table of output formats. Envelopes come from the shared fixtures
 * and take two paths: render_context gives the data handed to the template, which the tests
 * compare key by key, and generate or render_envelope gives the finished page, which they search
 * for text that must or must not appear. The Renderers tests then run each entry of RENDERERS()
 * and compare it with a direct call to the matching generator. Tests that need values the builders
 * fix, such as the tenant, set them on the envelope before rendering.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <fstream>

#include "aws/text.hpp"
#include "quillmere/output/briefing_pdf.hpp"
#include "quillmere/output/coverage.hpp"
#include "quillmere/output/explanation.hpp"
#include "quillmere/output/formatters.hpp"
#include "quillmere/output/narrative.hpp"
#include "quillmere/output/one_page_summary.hpp"
#include "quillmere/output/render.hpp"
#include "quillmere/output/web_report.hpp"
#include "quillmere/util/utf8.hpp"
#include "report_fixtures.hpp"
#include "support/process.hpp"

using namespace quillmere;
using quillmere::templating::TemplateError;
using quillmere::templating::Value;
using quillmere::testing::FindingSpec;
using quillmere::testing::make_envelope;
using quillmere::testing::make_finding;
using quillmere::testing::make_remediation;

namespace {

// Owns a new directory and deletes it with its contents when the scope ends, so a generator
// reading from it has to finish first.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string
    // and end in them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-report-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path / name) << text; }
};

// Keys come out in stored order, so a test that compares this list checks the order as well as the
// names.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::string> column(const Value& rows, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[key].is_string() ? r[key].get<std::string>() : r[key].dump());
  return out;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: aa occurs twice in aaa.
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(WebReport, CommafyFilter) {
  struct Case {
    Value value;
    std::vector<Value> args;
    const char* text;
  } cases[] = {
      {1234567.891, {}, "1,234,568"}, {1234.5, {2}, "1,234.50"}, {1000, {}, "1,000"},  {1000, {2}, "1,000.00"},
      {2.5, {}, "2"},                 {3.5, {}, "4"},            {999.5, {}, "1,000"}, {0.125, {2}, "0.12"},
      {-1234.56, {1}, "-1,234.6"},    {-0.4, {}, "-0"},          {12, {1}, "12.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(commafy_filter(c.value, c.args), c.text) << c.value.dump();
  for (const Value& bad : {Value(nullptr), Value("12"), Value::array()}) {
    EXPECT_THROW(commafy_filter(bad, {}), TemplateError) << bad.dump();
  }
  EXPECT_THROW(commafy_filter(1.0, {Value(1.5)}), TemplateError);
  EXPECT_THROW(commafy_filter(1.0, {Value(-1)}), TemplateError);
}

TEST(WebReport, ContextOfAnEmptyScan) {
  auto e = make_envelope({}, {"eu-west-1"}, {{"111", "Prod", 0, 0.0}, {"", "NoId", 0, 0.0}});
  const Value ctx = HtmlReportGenerator().render_context(e);
  // Even a scan with no findings has to supply each of these keys, so the template can test them
  // for emptiness. Adding, removing or moving a key fails here.
  EXPECT_EQ(keys_of(ctx),
            (std::vector<std::string>{"tenant_id", "provider", "scan_profile", "regions", "scanned_at",
                                      "manifest_hash", "finding_count", "total_monthly_waste_usd",
                                      "total_annual_waste_usd", "pricing_basis", "discount_factor",
                                      "counts_by_confidence", "category_breakdown", "top_finding", "findings",
                                      "accounts", "coverage_rules", "coverage_categories", "priority_counts",
                                      "quick_wins", "narrative", "is_partial", "failed_rules", "failed_accounts",
                                      "degraded_reads", "degraded_read_count"}));
  EXPECT_EQ(ctx["counts_by_confidence"], Value::object());
  EXPECT_EQ(ctx["priority_counts"], Value::object());
  EXPECT_EQ(ctx["category_breakdown"], Value::array());
  EXPECT_EQ(ctx["findings"], Value::array());
  EXPECT_TRUE(ctx["top_finding"].is_null());
  EXPECT_TRUE(ctx["discount_factor"].is_null());
  EXPECT_EQ(ctx["quick_wins"], 0);
  EXPECT_EQ(ctx["accounts"], Value::array({"111"}));
  EXPECT_EQ(ctx["narrative"]["top_finding"], "No findings detected in this scan.");
  EXPECT_TRUE(ctx["narrative"]["account_breakdown"].is_string());  // two summaries
  EXPECT_EQ(ctx["manifest_hash"], e.integrity_checksum);
  EXPECT_EQ(ctx["scanned_at"], "2026-06-01T08:30:00+00:00");
}

TEST(WebReport, ContextValues) {
  const auto quick = make_remediation({"Check owner"}, "Deletes the volume.", {"Restore from snapshot"}, false, 15);
  // Order matters here. Orphaned findings add up to 10 + 50 = 60 and tie with the single
  // overprovisioned one, which comes later, and the priority label and account lists follow first
  // appearance. Reordering these rows changes the expected results below.
  std::vector<Finding> fs = {
      make_finding({.rule_id = "AWS-EBS-001", .category = Category::ORPHANED, .waste = 10, .priority = "P2",
                    .confidence = Confidence::HIGH, .resource_id = "vol-10", .account_id = "222",
                    .remediation = quick}),
      make_finding({.rule_id = "AWS-EC2-003", .category = Category::SCHEDULE_BLINDNESS, .waste = 500,
                    .confidence = Confidence::LOW, .resource_id = "i-500", .account_id = "111"}),
      make_finding({.rule_id = "AWS-EBS-001", .category = Category::ORPHANED, .waste = 50, .priority = "P2",
                    .confidence = Confidence::HIGH, .resource_id = "vol-50", .account_id = "222"}),
      make_finding({.rule_id = "AWS-X", .category = Category::IDLE, .waste = 5, .priority = "P5",
                    .resource_id = "r-p5", .account_id = ""}),
      make_finding({.rule_id = "AWS-Y", .category = Category::MODERNIZATION, .waste = std::nullopt, .priority = "P1",
                    .resource_id = "r-none", .account_id = "111"}),
      make_finding({.rule_id = "AWS-Z", .category = Category::OVERPROVISIONED, .waste = 60, .priority = "",
                    .resource_id = "r-empty-label"}),
  };
  auto e = make_envelope(fs);
  e.discount_factor = 0.85;
  e.total_monthly_waste_usd = 1.0;  // passed through, not recomputed
  const Value ctx = HtmlReportGenerator().render_context(e);

  EXPECT_EQ(ctx["total_monthly_waste_usd"], 1.0);
  EXPECT_EQ(ctx["discount_factor"], 0.85);
  EXPECT_EQ(ctx["finding_count"], 6);
  EXPECT_EQ(keys_of(ctx["counts_by_confidence"]), (std::vector<std::string>{"HIGH", "LOW", "MEDIUM"}));
  EXPECT_EQ(ctx["counts_by_confidence"]["HIGH"], 2);
  EXPECT_EQ(ctx["counts_by_confidence"]["MEDIUM"], 3);
  // A finding with no label or an empty one gets no entry, so i-500 and r-empty-label are absent.
  // Labels keep the order in which they are first met, not their rank.
  EXPECT_EQ(keys_of(ctx["priority_counts"]), (std::vector<std::string>{"P2", "P5", "P1"}));
  EXPECT_EQ(ctx["priority_counts"]["P2"], 2);
  EXPECT_EQ(ctx["quick_wins"], 1);

  // Costliest category first; equal waste (orphaned 60, overprovisioned 60) keeps first appearance.
  const Value& cats = ctx["category_breakdown"];
  EXPECT_EQ(column(cats, "key"),
            (std::vector<std::string>{"schedule_blindness", "orphaned", "overprovisioned", "idle", "modernization"}));
  EXPECT_EQ(cats[0]["label"], "Schedule-Blind Resources");
  EXPECT_EQ(keys_of(cats[1]), (std::vector<std::string>{"key", "label", "count", "monthly_waste", "annual_waste"}));
  EXPECT_EQ(cats[1]["count"], 2);
  EXPECT_EQ(cats[1]["monthly_waste"], 60.0);
  EXPECT_EQ(cats[1]["annual_waste"], 720.0);
  // An unpriced finding adds 0 to its category, while its own row keeps null, so the page can tell
  // unknown from free.
  EXPECT_EQ(cats[4]["monthly_waste"], 0.0);

  // Picked by cost alone: i-500 has no priority label and is fourth in the findings list, yet it
  // wins with 500.
  EXPECT_EQ(ctx["top_finding"], (Value{{"resource_id", "i-500"},
                                       {"rule_id", "AWS-EC2-003"},
                                       {"category", "schedule_blindness"},
                                       {"estimated_monthly_waste_usd", 500.0}}));

  // P1, then P2 costliest first, then every other label (unlabelled, "", P5) by waste.
  const Value& rows = ctx["findings"];
  EXPECT_EQ(column(rows, "resource_id"),
            (std::vector<std::string>{"r-none", "vol-50", "vol-10", "i-500", "r-empty-label", "r-p5"}));
  EXPECT_EQ(keys_of(rows[0]),
            (std::vector<std::string>{"resource_id", "resource_type", "rule_id", "region", "confidence", "impact_scope",
                                      "estimated_monthly_waste_usd", "category", "priority_label", "name_tag",
                                      "owner_tag", "main_evidence", "explanation", "risk_summary", "reversible",
                                      "rollback_steps", "cli_script", "terraform", "openops"}));
  EXPECT_TRUE(rows[0]["estimated_monthly_waste_usd"].is_null());
  // r-none has no remediation, so these are the fallbacks a row uses: empty text, an empty list,
  // and reversible as true.
  EXPECT_EQ(rows[0]["explanation"], "");
  EXPECT_EQ(rows[0]["reversible"], true);
  EXPECT_EQ(rows[0]["rollback_steps"], Value::array());
  // Row 2 is vol-10, the first finding in the input. Its explanation must equal what
  // build_remediation_explanation returns for that finding and proposal, so the two cannot drift
  // apart.
  EXPECT_EQ(rows[2]["explanation"], build_remediation_explanation(fs[0], quick));
  EXPECT_EQ(rows[2]["risk_summary"], "Deletes the volume.");
  EXPECT_EQ(rows[2]["reversible"], false);
  EXPECT_EQ(rows[2]["rollback_steps"], Value::array({"Restore from snapshot"}));
  EXPECT_EQ(rows[3]["priority_label"], "");
  EXPECT_EQ(rows[3]["confidence"], "LOW");
  EXPECT_EQ(rows[3]["impact_scope"], "LOW");

  EXPECT_EQ(ctx["accounts"], Value::array({"222", "111", "111111111111"}));  // no summaries: distinct finding ids

  const auto coverage = get_rule_coverage_data();
  ASSERT_EQ(ctx["coverage_rules"].size(), coverage.size());
  for (size_t i = 0; i < coverage.size(); ++i) EXPECT_EQ(ctx["coverage_rules"][i], Value(coverage[i].to_dict()));
  for (const auto& row : coverage) {
    // The quotes stop a label from matching inside a longer one. A count of 1 means that rules
    // with the same category share one entry.
    EXPECT_EQ(count_of(ctx["coverage_categories"].dump(), "\"" + row.category_label + "\""), 1u);
  }

  // Built from the envelope after its totals were changed, as the context was; generating it
  // earlier could give another headline.
  const auto narrative = generate_narrative(e);
  EXPECT_EQ(ctx["narrative"]["headline"], narrative.headline);
  EXPECT_EQ(ctx["narrative"]["recommendations"], Value(narrative.recommendations));
  EXPECT_TRUE(ctx["narrative"]["account_breakdown"].is_null());
}

TEST(WebReport, AccountsFromSummariesKeepRepeats) {
  // Summary ids take the place of finding ids, so 999 does not show. Repeats stay and the blank is
  // dropped, which leaves A twice.
  auto e = make_envelope({make_finding({.account_id = "999"})}, {},
                         {{"A", "", 1, 0.0}, {"", "", 0, 0.0}, {"A", "", 1, 0.0}});
  EXPECT_EQ(HtmlReportGenerator().render_context(e)["accounts"], Value::array({"A", "A"}));
  // No summary has an id here, so the list falls back to finding ids, and there duplicates are
  // merged.
  auto no_ids = make_envelope({make_finding({.account_id = "999"}), make_finding({.account_id = "999"})}, {},
                              {{"", "x", 1, 0.0}});
  EXPECT_EQ(HtmlReportGenerator().render_context(no_ids)["accounts"], Value::array({"999"}));
}

TEST(WebReport, MissingTemplateFailsFirstAndFilterErrorsFailTheRender) {
  TempDir dir;
  // The inner catch checks the message and rethrows so that EXPECT_THROW can check the type. The
  // directory must still be empty here, hence the template is written afterwards.
  EXPECT_THROW(
      {
        try {
          HtmlReportGenerator(dir.path).generate(make_envelope({}));
        } catch (const TemplateError& e) {
          EXPECT_NE(std::string(e.what()).find("template not found"), std::string::npos);
          throw;
        }
      },
      TemplateError);
  dir.write("report.html.j2", "{{ tenant_id }} {{ total_annual_waste_usd|commafy(2) }}\n{{ discount_factor|commafy }}");
  auto e = make_envelope({});
  e.discount_factor = 0.9;
  e.total_annual_waste_usd = 1234.5;
  EXPECT_EQ(HtmlReportGenerator(dir.path).generate(e), "acme 1,234.50\n1");
  // With the factor unset the filter gets null and throws. That has to stop the whole report
  // instead of leaving a gap in it.
  e.discount_factor.reset();
  EXPECT_THROW(HtmlReportGenerator(dir.path).generate(e), TemplateError);
}

TEST(WebReport, OutsideTextIsEscaped) {
  // Holds a script element, quotes that would end an attribute, an image with a handler, and an
  // entity that is already escaped. The last must be escaped once more, so that the reader sees
  // the text as it was given.
  const std::string evil = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>&amp;";
  auto rem = make_remediation({evil}, evil, {evil});
  Finding f = make_finding({.rule_id = evil, .resource_id = evil, .resource_type = evil, .account_id = evil,
                            .region = evil, .remediation = rem});
  f.tags["Name"] = evil;
  f.evidence["impact_scope_reason"] = evil;
  f.priority_label = evil;
  auto e = make_envelope({f}, {evil}, {{evil, evil, 1, 1.0}, {evil, evil, 1, 2.0}});
  e.tenant_id = evil;
  e.scan_profile = evil;
  e.pricing_basis = evil;
  e.provider = evil;
  e.scanned_at = evil;
  e.integrity_checksum = evil;

  const std::string html = HtmlReportGenerator().generate(e);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("alert(1)</"), std::string::npos);
  EXPECT_EQ(html.find("\"'>"), std::string::npos);
  // The checks above would also pass if the fields were simply dropped. Finding the escaped form
  // more than ten times shows they were printed.
  EXPECT_GT(count_of(html, "&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&gt;&lt;img src=x onerror=alert(2)&gt;"
                           "&amp;amp;"),
            10u);
  EXPECT_NE(html.find("&lt;SCRIPT&gt;"), std::string::npos);  // the upper-cased provider
}

TEST(WebReport, NulAndBrokenUtf8NeverReachThePage) {
  // The explicit length of 8 keeps the bytes after the NUL, where a plain literal would end at
  // vol-. The final byte starts a two-byte character that has no second byte.
  const std::string broken = std::string("vol-\0x\xff\xc3", 8);
  Finding f =
      make_finding({.resource_id = broken, .region = broken, .remediation = make_remediation({broken}, broken)});
  auto e = make_envelope({f}, {broken});
  e.tenant_id = broken;
  const std::string html = HtmlReportGenerator().generate(e);
  EXPECT_EQ(html.find('\0'), std::string::npos);
  // Steps by decoded length, so the page is read one character at a time. ASSERT ends the walk at
  // the first bad byte, and the i > 20 test keeps the unsigned subtraction from wrapping near the
  // start.
  for (size_t i = 0; i < html.size();) {
    const Utf8Char c = decode_utf8_char(html, i);
    ASSERT_TRUE(c.valid) << "byte " << i << ": " << html.substr(i > 20 ? i - 20 : 0, 40);
    i += c.length;
  }
  EXPECT_GT(count_of(html, "vol-\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"), 1u);
}

TEST(WebReport, RendersASelfContainedReport) {
  std::vector<Finding> fs = {
      make_finding({.rule_id = "AWS-EBS-001", .category = Category::ORPHANED, .waste = 1234.5, .priority = "P1",
                    .confidence = Confidence::HIGH, .resource_id = "vol-0abc",
                    .remediation = make_remediation({"Snapshot first"}, "Deletes data.", {"Restore the snapshot"})}),
      make_finding({.rule_id = "AWS-EC2-001", .waste = std::nullopt, .resource_id = "i-0def"}),
  };
  auto e = make_envelope(fs, {"us-east-1", "eu-west-1"});
  const std::string html = render_envelope(e, "HTML");
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>")) << html.substr(0, 80);
  // Anything here could load or link to something outside the page. The search covers text too, so
  // even a web address in a caption would fail.
  for (const char* forbidden : {"<script", "<link", "@import", "url(", "http://", "https://", "<iframe", "<img"}) {
    EXPECT_EQ(html.find(forbidden), std::string::npos) << forbidden;
  }
  // $14,814 is a year of the one priced finding: 1234.5 * 12. The other has no waste value and
  // must read as not priced instead of as a zero amount.
  for (const char* expected : {"<html lang=\"en\">", "<h1>Cloud cost-waste report</h1>", ">Headline figures</h2>",
                               ">Executive summary</h2>", ">Waste by category</h2>", ">Priorities and confidence</h2>",
                               ">Findings</h2>", ">Rule coverage</h2>", "$1,234.50", "$14,814", "vol-0abc",
                               "not priced", "Before proceeding: Snapshot first.", "Restore the snapshot",
                               "us-east-1, eu-west-1", "2026-06-01 08:30:00 UTC", "Orphaned Resources"}) {
    EXPECT_NE(html.find(expected), std::string::npos) << expected;
  }
  // A second render must match byte for byte, so nothing in the page may depend on the clock or on
  // chance.
  EXPECT_EQ(html, HtmlReportGenerator().generate(e));
  EXPECT_THROW(render_envelope(e, "xml"), std::invalid_argument);
}

TEST(WebReport, FindingRowsCarryOwnerNameMainEvidenceAndTheProposal) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tags;
    OrderedJson evidence;
    Value name_tag;
    Value owner_tag;
    std::vector<std::string> evidence_keys;
  };
  const std::string id = "vol-0abc";
  // Evidence in the first case is reduced like this: the id, the ARN, the scope reason and the
  // empty list go, then volume_type, size_gb and days_unattached fill the three places and status
  // is left over. In the second, an empty string is skipped but false stays, since false is an
  // answer.
  const std::vector<Case> cases = {
      {"identity and bookkeeping left out, the first three kept",
       {{"Name", "orders-db-data"}, {"Team", "payments"}},
       OrderedJson{{"volume_id", id},
                   {"volume_arn", "arn:aws:ec2:us-east-1:111:volume/" + id},
                   {"impact_scope_reason", "no dependents"},
                   {"attachments", OrderedJson::array()},
                   {"volume_type", "gp2"},
                   {"size_gb", 100},
                   {"days_unattached", 45},
                   {"status", "available"}},
       "orders-db-data",
       Value{{"key", "Team"}, {"value", "payments"}},
       {"volume_type", "size_gb", "days_unattached"}},
      {"Owner before Team; a blank value is no owner",
       {{"Owner", "  "}, {"owner", "maria"}, {"Team", "payments"}},
       OrderedJson{{"name", "vol"}, {"state", ""}, {"encrypted", false}},
       nullptr,
       Value{{"key", "owner"}, {"value", "maria"}},
       {"encrypted"}},
      {"a creator tag counts as an owner",
       {{"CreatedBy", "ci-bot"}},
       OrderedJson::object(),
       nullptr,
       Value{{"key", "CreatedBy"}, {"value", "ci-bot"}},
       {}},
      {"no tags",
       {},
       OrderedJson{{"function_name", "vol-0"}, {"runtime", "python3.12"}},
       nullptr,
       nullptr,
       {"runtime"}},
  };
  for (const auto& c : cases) {
    Finding f = make_finding({.resource_id = id});
    f.tags = c.tags;
    f.evidence = c.evidence;
    const Value row = HtmlReportGenerator().render_context(make_envelope({f}))["findings"][0];
    EXPECT_EQ(row["name_tag"], c.name_tag) << c.name;
    EXPECT_EQ(row["owner_tag"], c.owner_tag) << c.name;
    EXPECT_EQ(column(row["main_evidence"], "key"), c.evidence_keys) << c.name;
  }

  // In the page: the tags and evidence in the row, the proposal's texts in a collapsed block.
  Finding f = make_finding({.resource_id = id});
  f.tags = {{"Name", "orders-db-data"}, {"Owner", "maria <ops>"}};
  f.evidence = OrderedJson{{"days_unattached", 45}};
  // All three proposal forms are set, so the block's summary has to name each one. The quotes in
  // the script and the Terraform text must come out escaped.
  f.remediation = Remediation(false, true, std::string("aws ec2 delete-volume --volume-id \"$VOLUME_ID\"\n"),
                              std::string("resource \"aws_ebs_volume\" \"x\" {}"), std::string("steps:\n  - notify"),
                              {}, 10, {}, false, "Deletes data.");
  const std::string html = render_envelope(make_envelope({f}), "html");
  for (const char* expected : {">orders-db-data<", "maria &lt;ops&gt;", "Owner tag", "days unattached</span> 45",
                               "<details class=\"proposal\">", "bash script, Terraform, OpenOps runbook",
                               "aws ec2 delete-volume --volume-id &#34;$VOLUME_ID&#34;",
                               "resource &#34;aws_ebs_volume&#34;", "steps:\n  - notify"}) {
    EXPECT_NE(html.find(expected), std::string::npos) << expected;
  }
  // A finding without tags or proposal says so for the owner and leaves the block out. Searching
  // for the whole opening tag avoids a match on a style rule named proposal.
  const std::string bare = render_envelope(make_envelope({make_finding({})}), "html");
  EXPECT_NE(bare.find("no owner tag"), std::string::npos);
  EXPECT_EQ(bare.find("<details class=\"proposal\">"), std::string::npos);
}

TEST(WebReport, APartialScanSaysSoAndListsWhatItMissed) {
  struct Case {
    const char* gap;
    std::function<void(ScanEnvelope&)> add;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"failed rule",
       [](ScanEnvelope& e) {
         e.failed_rules.push_back({"AWS-ELB-001", "eu-west-1", "AccessDenied\n  Missing IAM permissions: x", "111"});
       },
       {"1 rule run failed.", "AWS-ELB-001", "Missing IAM permissions: x"}},
      {"failed accounts",
       [](ScanEnvelope& e) {
         // Two entries, so the plural wording is checked; the other cases have one.
         e.failed_accounts.push_back({"333344445555", "Dev", "Cannot assume role"});
         e.failed_accounts.push_back({"444455556666", "Test", "Cannot assume role"});
       },
       {"2 accounts could not be scanned.", "333344445555", "444455556666", "Cannot assume role"}},
      {"degraded read",
       [](ScanEnvelope& e) {
         e.degraded_reads.push_back({"AWS-LAMBDA-001", "111", "us-east-1", "orders-fn", "GetFunction", "Throttling",
                                     "skipped"});
       },
       {"1 read of single resources failed", "orders-fn", "GetFunction", "Throttling"}},
  };
  // Reference page with no gaps: the heading must be missing here, or finding it below would prove
  // nothing.
  const std::string complete = render_envelope(make_envelope({make_finding({})}), "html");
  EXPECT_EQ(complete.find(">Partial scan</h2>"), std::string::npos);
  for (const auto& c : cases) {
    auto e = make_envelope({make_finding({})});
    c.add(e);
    const std::string html = render_envelope(e, "html");
    EXPECT_NE(html.find(">Partial scan</h2>"), std::string::npos) << c.gap;
    for (const auto& text : c.expected) EXPECT_NE(html.find(text), std::string::npos) << c.gap << ": " << text;
  }
}

TEST(Renderers, OutputsThatShowANarrativeTakeTheOneGiven) {
  const auto e = make_envelope({make_finding({.resource_id = "vol-0abc"})});
  // The GIVEN- prefix marks text that can only come from this argument, which lets the last check
  // below show that a render without it uses none of it.
  const ExecutiveNarrative given{"GIVEN-HEADLINE", "GIVEN-OPENING", std::nullopt, "C", "GIVEN-TOP", "M", {"R1"}, "P"};
  // What each shows of a narrative: the board report has no headline, so its opening stands for it.
  const std::map<std::string, std::string> shows = {
      {"pdf", "GIVEN-OPENING"}, {"briefing", "GIVEN-HEADLINE"}};
  for (const auto& r : RENDERERS()) {
    const std::string with = render_envelope(e, r.name, &given);
    const std::string text = r.binary ? quillmere::testing::pdf_flat_text(with) : with;
    const auto it = shows.find(r.name);
    EXPECT_EQ(static_cast<bool>(r.render_with_narrative), it != shows.end()) << r.name;
    if (it == shows.end()) {
      // Formats that show no narrative must give identical bytes with or without one, which also
      // needs their output to be repeatable.
      EXPECT_EQ(with, r.render(e)) << r.name << " ignores the narrative";
      continue;
    }
    EXPECT_NE(text.find(it->second), std::string::npos) << r.name;
    EXPECT_NE(text.find("GIVEN-TOP"), std::string::npos) << r.name;
    const std::string fixed = r.binary ? quillmere::testing::pdf_flat_text(r.render(e)) : r.render(e);
    EXPECT_EQ(fixed.find("GIVEN-"), std::string::npos) << r.name << " without one writes the fixed-logic narrative";
  }
}

TEST(Renderers, EachRowRendersItsOwnFormat) {
  const auto e = make_envelope({make_finding({.resource_id = "vol-0abc"})});
  EXPECT_EQ(renderer_names(),
            (std::vector<std::string>{"json", "ndjson", "csv", "html", "pdf", "briefing", "summary"}));
  struct Row {
    std::string file_name;
    std::string rendered;
    bool binary;
  };
  // Expected output comes from direct calls, not through the table, so a row wired to the wrong
  // function or file name shows up.
  const std::map<std::string, Row> direct = {
      {"json", {"scan.json", JsonFormatter().format(e), false}},
      {"ndjson", {"scan.ndjson", NdjsonFormatter().format(e), false}},
      {"csv", {"scan.csv", CsvFormatter().format(e), false}},
      {"html", {"report.html", HtmlReportGenerator().generate(e), false}},
      {"pdf", {"board.pdf", generate_executive_pdf(e), true}},
      {"briefing", {"briefing.html", generate_executive_html(e), false}},
      {"summary", {"summary.pdf", generate_one_page_summary(e), true}},
  };
  for (const auto& r : RENDERERS()) {
    // at throws for a name that is not in the map, so a new format fails until it gets an entry
    // above.
    const Row& want = direct.at(r.name);
    EXPECT_EQ(r.file_name, want.file_name) << r.name;
    EXPECT_EQ(r.binary, want.binary) << r.name;
    EXPECT_EQ(r.render(e), want.rendered) << r.name;
    // Compares addresses: the lookup has to return the table's own row, and an upper-case name
    // must find it.
    EXPECT_EQ(&find_renderer(aws::text::to_upper(r.name)), &r);
  }
  try {
    find_renderer("xml");
    ADD_FAILURE() << "xml is not a renderer";
  } catch (const std::invalid_argument& ex) {
    // Names appear in table order, so adding or moving a format changes this text as well as the
    // list at the top.
    EXPECT_STREQ(ex.what(), "Unknown format: xml. Choose from: json, ndjson, csv, html, pdf, briefing, summary");
  }
}
