/*
 * Checks the text that the JSON, NDJSON and CSV formatters write for a scan envelope, in many
 * places character for character, along with the JSON writer beneath them. awkward_envelope()
 * supplies values that are hard to write, and split() cuts the output back into records. JSON and
 * NDJSON escape non-ASCII text and write non-finite numbers as null, whereas CSV keeps valid UTF-8
 * and guards cells that a spreadsheet would read as formulas. One test installs the process-wide
 * remediation explainer and has to clear it before it ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "quillmere/output/formatters.hpp"
#include "quillmere/util/json_text.hpp"

using namespace quillmere;

namespace {

// Two findings and one failed rule, with accents, an emoji, quotes, commas, line feeds, an unset
// amount and an infinite one, so that each format has something to escape, quote or leave blank.
ScanEnvelope awkward_envelope() {
  Finding a{.finding_id = "f-1",
            .tenant_id = "acme",
            .account_id = "123456789012",
            .region = "eu-west-1",
            .resource_id = "vol-1",
            .resource_type = "ec2:volume",
            .rule_id = "AWS-EBS-001",
            .category = Category::ORPHANED,
            .confidence = Confidence::HIGH,
            .evidence = {{"note", "caf\xc3\xa9 \xf0\x9f\x98\x80"}},
            .tags = {{"Name", "a,b \"quoted\"\nnext"}},
            .estimated_monthly_waste_usd = 12.3456,
            .scanned_at = "2026-12-19T00:00:00+00:00"};
  Finding b = a;
  b.finding_id = "f-2";
  b.resource_id = "r\xc3\xa9sum\xc3\xa9,1";
  // Unset and infinite are different inputs: the first has no value at all, the second has one
  // that JSON cannot express.
  b.estimated_monthly_waste_usd.reset();
  b.cumulative_waste_usd = std::numeric_limits<double>::infinity();
  auto e = ScanEnvelope::build("acme", {"eu-west-1"}, "deep", "2026-12-19T00:00:00+00:00", {a, b},
                               {RuleFailure{"AWS-ELB-001", "eu-west-1", "An error occurred (AccessDenied)\nline"}});
  // Set after build() so that the totals are known rounding cases: 2.675 is stored slightly below
  // its decimal value, and 0.125 is an exact tie.
  e.total_monthly_waste_usd = 2.675;
  e.total_annual_waste_usd = 0.125;
  return e;
}

// Keeps empty pieces, so text that ends with the separator yields a final empty string: "a\nb\n"
// gives "a", "b" and "". The separator must not be empty, or pos would never advance.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t pos = 0, next;
  while ((next = s.find(sep, pos)) != std::string::npos) {
    out.push_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
  out.push_back(s.substr(pos));
  return out;
}

}  // namespace

TEST(JsonText, WritesPythonStyleAsciiJson) {
  // The ordered type is needed because the expected text has z before a.
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["z"] = 1;
  // Whole doubles keep ".0", exponents have a sign and at least two digits, and negative zero
  // keeps its sign.
  v["a"] = {0.1, 12.0, 1e-05, 1.5e16, -0.0};
  v["s"] = "caf\xc3\xa9/\x7f\t\xf0\x9f\x98\x80";
  v["n"] = std::numeric_limits<double>::quiet_NaN();
  v["e"] = nlohmann::ordered_json::object();
  EXPECT_EQ(to_json_text(v),
            "{\"z\": 1, \"a\": [0.1, 12.0, 1e-05, 1.5e+16, -0.0], \"s\": \"caf\\u00e9/\\u007f\\t\\ud83d\\ude00\", "
            "\"n\": null, \"e\": {}}");
  // An empty array stays on one line even when indentation is on, while a filled one puts each
  // element on its own line.
  EXPECT_EQ(to_json_text({{"k", {1, 2}}, {"m", nlohmann::ordered_json::array()}}, 2),
            "{\n  \"k\": [\n    1,\n    2\n  ],\n  \"m\": []\n}");
}

TEST(Formatters, JsonIsTheEnvelopeDictIndented) {
  const auto e = awkward_envelope();
  // The upper-case name shows that the lookup ignores case.
  const std::string text = get_formatter("JSON")->format(e);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["findings"][1]["resource_id"], "r\xc3\xa9sum\xc3\xa9,1");
  EXPECT_TRUE(parsed["findings"][1]["cumulative_waste_usd"].is_null());  // infinity
  EXPECT_NE(text.find("\\u00e9"), std::string::npos);
  // Line feeds inside values are escaped, so this split sees only the layout's own lines. None may
  // end in a space, which a ", " separator before a line break would cause.
  for (const auto& line : split(text, "\n")) EXPECT_TRUE(line.empty() || line.back() != ' ') << line;
}

// The scan file is written finding by finding; it is the text of the
// envelope's whole dictionary all the same, explanations included.
TEST(Formatters, JsonStreamedIsTheWholeDictIndented) {
  // Fills the lists and optional fields that awkward_envelope() leaves alone, so that the streamed
  // text is compared for those parts too.
  ScanEnvelope gaps = awkward_envelope();
  gaps.findings[0].remediation =
      Remediation(false, true, "echo 'x'\n", std::nullopt, std::nullopt, {"p"}, 5, {}, true, "r");
  gaps.degraded_reads.push_back({"AWS-EBS-001", "1", "eu-west-1", "vol-1", "DescribeVolumes", "Throttling", "skipped"});
  gaps.failed_accounts.push_back({"333344445555", "Dev", "Cannot assume role"});
  gaps.account_summaries.push_back({"123456789012", "Prod", 2, 12.35, 1});
  gaps.discount_factor = 0.2;
  // NaN has to come out as null on both paths.
  gaps.spend_context_pct = std::numeric_limits<double>::quiet_NaN();
  const struct Case {
    const char* name;
    ScanEnvelope envelope;
  } cases[] = {{"no findings", ScanEnvelope{}}, {"awkward text", awkward_envelope()}, {"every kind of gap", gaps}};
  // The pass without an explainer must come first, since the second pass installs one that stays
  // until the reset after the loop.
  for (const bool explained : {false, true}) {
    if (explained) set_remediation_explainer([](const Finding& f) { return "explains " + f.finding_id; });
    for (const auto& c : cases) {
      // Both sides run under the same explainer state, so the dictionary's text is a fair
      // reference for the streamed one.
      EXPECT_EQ(JsonFormatter().format(c.envelope), to_json_text(c.envelope.to_dict(), 2)) << c.name << explained;
    }
    const auto parsed = nlohmann::json::parse(JsonFormatter().format(gaps));
    EXPECT_EQ(parsed["findings"][0]["remediation"].contains("explanation"), explained);
    if (explained) {
      EXPECT_EQ(parsed["findings"][0]["remediation"]["explanation"], "explains f-1");
    }
    // A finding without a remediation stays null even with an explainer installed; there is no
    // object to hold the text.
    EXPECT_TRUE(parsed["findings"][1]["remediation"].is_null());
  }
  set_remediation_explainer(nullptr);  // the explainer is process-wide
  EXPECT_NE(JsonFormatter().format(ScanEnvelope{}).find("\n  \"findings\": [],\n"), std::string::npos);
}

TEST(Formatters, NdjsonHasMetadataFindingsAndSummary) {
  const auto e = awkward_envelope();
  const std::string text = get_formatter("ndjson")->format(e);
  auto lines = split(text, "\n");
  ASSERT_EQ(lines.size(), 5u);  // 4 records, then the empty text after the last line feed
  EXPECT_EQ(lines.back(), "");
  // Parsed as ordered JSON because the place of "type" is checked: first in the metadata, last in
  // a finding.
  const auto meta = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(meta.begin().key(), "type");
  EXPECT_EQ(meta["type"], "metadata");
  EXPECT_EQ(meta.size(), 11u);
  // The stored double for 2.675 lies just below the halfway point, so it rounds down.
  EXPECT_EQ(meta["total_monthly_waste_usd"], 2.67);
  EXPECT_TRUE(meta["discount_factor"].is_null());
  const auto f = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ((--f.end()).key(), "type");
  EXPECT_EQ(f["type"], "finding");
  EXPECT_EQ(f["tags"]["Name"], "a,b \"quoted\"\nnext");
  const auto s = nlohmann::ordered_json::parse(lines[3]);
  EXPECT_EQ(s["type"], "summary");
  // 0.125 is exact in binary, and the tie goes to the even digit: 0.12, not 0.13.
  EXPECT_EQ(s["total_annual_waste_usd"], 0.12);
  EXPECT_EQ(s["is_partial"], true);
  // The error's line feed is escaped in the record; written raw, it would break the
  // one-record-per-line rule.
  EXPECT_EQ(s["failed_rules"][0]["error"], "An error occurred (AccessDenied)\nline");
  // The first ": " must directly follow the six characters of "type" with its quotes, which shows
  // the separator has a space after the colon.
  EXPECT_EQ(lines[0].find(": "), lines[0].find("\"type\"") + 6);
}

TEST(Formatters, NdjsonSummarySaysPartialForEveryKindOfGap) {
  struct Case {
    const char* gap;
    // Applies one kind of gap to a fresh envelope, so each has to make the summary partial by
    // itself.
    std::function<void(ScanEnvelope&)> add;
    bool partial;
    size_t failed_accounts;
    size_t degraded;
  };
  const std::vector<Case> cases = {
      {"none", [](ScanEnvelope&) {}, false, 0, 0},
      {"failed rule", [](ScanEnvelope& e) { e.failed_rules.push_back({"AWS-EC2-001", "us-east-1", "x"}); }, true, 0, 0},
      {"failed account",
       [](ScanEnvelope& e) { e.failed_accounts.push_back({"333344445555", "Dev", "Cannot assume role"}); }, true, 1, 0},
      {"degraded reads",
       [](ScanEnvelope& e) {
         // Two identical reads must count as 2, so the count does not merge duplicates.
         for (int i = 0; i < 2; ++i) {
           e.degraded_reads.push_back({"AWS-LAMBDA-001", "1", "us-east-1", "fn", "GetFunction", "Throttling", "skipped"});
         }
       },
       true, 0, 2},
  };
  for (const auto& c : cases) {
    ScanEnvelope e;
    c.add(e);
    const auto lines = split(NdjsonFormatter().format(e), "\n");
    // The last piece is the empty text after the final line feed, so the summary is the one before
    // it.
    const auto s = nlohmann::ordered_json::parse(lines[lines.size() - 2]);
    EXPECT_EQ(s["is_partial"], c.partial) << c.gap;
    EXPECT_EQ(s["failed_accounts"].size(), c.failed_accounts) << c.gap;
    if (c.failed_accounts) {
      EXPECT_EQ(s["failed_accounts"][0]["account_id"], "333344445555");
    }
    EXPECT_EQ(s["degraded_read_count"], c.degraded) << c.gap;
    // The CSV has no place for gaps and stays as it was.
    EXPECT_EQ(CsvFormatter().format(e), CsvFormatter().format(ScanEnvelope{})) << c.gap;
  }
}

TEST(Formatters, CsvQuotesAndOrdersColumns) {
  const auto e = awkward_envelope();
  const std::string text = get_formatter("Csv")->format(e);
  const auto rows = split(text, "\r\n");
  // Header, two findings and the empty text after the last CRLF.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0],
            "finding_id,tenant_id,cloud,account_id,region,resource_id,resource_type,rule_id,category,confidence,"
            "estimated_monthly_waste_usd,adjusted_monthly_waste_usd,cumulative_waste_usd,ownership_signal,"
            "pricing_basis,impact_scope,priority_label,priority_score,drift_status,finding_hash,scanned_at");
  // rfind with position 0 tests for a prefix. The amount keeps its four decimals, unlike the
  // rounded NDJSON totals, and the two unset amounts after it are empty cells.
  EXPECT_EQ(rows[1].rfind("f-1,acme,aws,123456789012,eu-west-1,vol-1,ec2:volume,AWS-EBS-001,orphaned,HIGH,12.3456,,,",
                          0),
            0u);
  // The comma forces quotes around the cell, and the accents stay as raw UTF-8 instead of escapes.
  EXPECT_NE(rows[2].find(",\"r\xc3\xa9sum\xc3\xa9,1\","), std::string::npos);
  EXPECT_EQ(rows[3], "");
  ScanEnvelope empty;
  // Without findings the header is still written, with its line end.
  EXPECT_EQ(get_formatter("csv")->format(empty), rows[0] + "\r\n");
  // Lists are written in Python's style, with True and None; the apostrophe in "it's" makes Python
  // choose double quotes.
  EXPECT_EQ(csv_cell_text(nlohmann::ordered_json::array({"it's", 1, true, nullptr})), "[\"it's\", 1, True, None]");
}

TEST(Formatters, UnknownNameIsRefusedVerbatim) {
  // Names are not trimmed, so a space on either side is enough to refuse one, and the message
  // repeats it with that space.
  for (const char* name : {"xml", " json", "json "}) {
    try {
      get_formatter(name);
      // Reached only when no exception was thrown.
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown format: ") + name + ". Choose from: json, csv, ndjson");
    }
  }
  // Both temporaries live until the comparison is done, so different addresses mean two separate
  // formatters.
  EXPECT_NE(get_formatter("json").get(), get_formatter("json").get());
}

TEST(Formatters, NdjsonRecordsCharacterForCharacter) {
  ScanEnvelope e;
  e.tenant_id = "t";
  e.regions = {"us-east-1", "eu-west-1"};
  e.scanned_at = "2026-06-01T08:30:00+00:00";
  e.integrity_checksum = "abc";
  e.finding_count = 5;  // written as held, not counted
  e.total_monthly_waste_usd = 12.3456;
  // Stored just below 1.005, so the summary shows 1.0 and not 1.01.
  e.total_annual_waste_usd = 1.005;
  e.discount_factor = 0.25;
  Finding f;
  f.finding_id = "f-1";
  e.findings = {f};
  const std::string text = NdjsonFormatter().format(e);
  const auto lines = split(text, "\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "{\"type\": \"metadata\", \"tenant_id\": \"t\", \"provider\": \"aws\", \"regions\": [\"us-east-1\", "
            "\"eu-west-1\"], \"scan_profile\": \"deep\", \"scanned_at\": \"2026-06-01T08:30:00+00:00\", "
            "\"integrity_checksum\": \"abc\", \"finding_count\": 5, \"total_monthly_waste_usd\": 12.35, "
            "\"pricing_basis\": \"actual\", \"discount_factor\": 0.25}");
  // A finding record is the finding's own dictionary with "type" appended at the end.
  EXPECT_EQ(lines[1], to_json_text([&] {
              auto d = f.to_dict();
              d["type"] = "finding";
              return d;
            }()));
  // total_findings repeats the held 5 although the envelope has a single finding.
  EXPECT_EQ(lines[2],
            "{\"type\": \"summary\", \"total_findings\": 5, \"total_monthly_waste_usd\": 12.35, "
            "\"total_annual_waste_usd\": 1.0, \"failed_rules\": [], \"is_partial\": false, "
            "\"failed_accounts\": [], \"degraded_read_count\": 0}");
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // Totals go through round(x, 2) on the exact double.
  struct Case {
    double total;
    // The text after rounding and writing: -0.001 keeps its sign as -0.0, a large total takes the
    // exponent form, and NaN becomes null.
    const char* text;
  } cases[] = {{2.675, "2.67"}, {0.125, "0.12"}, {1.005, "1.0"}, {0.0, "0.0"}, {-0.001, "-0.0"},
               {1e20, "1e+20"}, {std::numeric_limits<double>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    e.total_annual_waste_usd = c.total;
    const std::string summary = split(NdjsonFormatter().format(e), "\n")[2];
    // The comma closes the searched text, so an unrounded 0.125 cannot pass as 0.12.
    EXPECT_NE(summary.find(std::string("\"total_annual_waste_usd\": ") + c.text + ","), std::string::npos)
        << c.total << " -> " << summary;
  }
}

TEST(Formatters, CsvRowCharacterForCharacter) {
  // Cloud, category, ownership signal and impact scope are left at their defaults, which appear in
  // the row as aws, idle, UNKNOWN and LOW.
  Finding f{.finding_id = "f-9",
            .tenant_id = "acme",
            .account_id = "1",
            .region = "us-east-1",
            .resource_id = "say \"hi\",\nbye",
            .resource_type = "ec2:instance",
            .rule_id = "AWS-EC2-001",
            .confidence = Confidence::MEDIUM,
            .estimated_monthly_waste_usd = 33.0,
            .cumulative_waste_usd = 1e-05,
            .pricing_basis = " on-demand ",
            .priority_label = "P3",
            .priority_score = 0.5,
            .scanned_at = "2026-06-01T08:30:00+00:00"};
  ScanEnvelope e;
  e.findings = {f};
  const std::string text = CsvFormatter().format(e);
  // Cuts the header off at the first CRLF. The resource id holds a bare line feed, so splitting on
  // "\n" would tear the row apart.
  const std::string row = text.substr(text.find("\r\n") + 2);
  // Inner quotes are doubled and the whole cell is quoted, while the spaces around on-demand are
  // kept and need no quotes.
  EXPECT_EQ(row, "f-9,acme,aws,1,us-east-1,\"say \"\"hi\"\",\nbye\",ec2:instance,AWS-EC2-001,idle,MEDIUM,33.0,,1e-05,"
                 "UNKNOWN, on-demand ,LOW,P3,0.5,," +
                     f.finding_hash() + ",2026-06-01T08:30:00+00:00\r\n");
}

TEST(JsonText, CodePointsBeyondUnicodeBecomeReplacementCharacters) {
  // F4 90 80 80 would be U+110000, which has no surrogate pair; invalid bytes likewise.
  // Each byte of a malformed sequence stands for one U+FFFD, as Python's "replace" decoding writes it.
  const std::string text = std::string("a\xf4\x90\x80\x80") + "b\xff" + "c";
  // The literals above are split because a hex escape takes every hex digit that follows: "\x80b"
  // would read the b as part of the number.
  EXPECT_EQ(to_json_text(nlohmann::ordered_json(text)), "\"a\\ufffd\\ufffd\\ufffd\\ufffdb\\ufffdc\"");
  // The highest code point still has a pair: 0x10FFFF minus 0x10000 is 0xFFFFF, whose two ten-bit
  // halves give dbff and dfff.
  EXPECT_EQ(to_json_text(nlohmann::ordered_json("\xf4\x8f\xbf\xbf")), "\"\\udbff\\udfff\"");  // U+10FFFF
}

namespace {

// The CSV text of one finding's resource_id cell.
std::string csv_resource_cell(const std::string& resource_id) {
  Finding f{.finding_id = "f", .resource_id = resource_id, .resource_type = "TYPE"};
  ScanEnvelope e;
  e.findings = {f};
  // The markers are the fixed text on both sides of the cell: the empty tenant, account and region
  // before it, and the type TYPE after it. The closing marker is searched from the end, so commas
  // or quotes in the value do not cut it short.
  const std::string before = "\r\nf,,aws,,,", after = ",TYPE,";
  const std::string text = CsvFormatter().format(e);
  const size_t from = text.find(before) + before.size();
  return text.substr(from, text.rfind(after) - from);
}

}  // namespace

// A cell that starts with =, +, -, @, tab or carriage return gets a leading apostrophe, unless the
// whole value is a decimal number such as -3.5 or +7. A leading space or a later formula character
// changes nothing.
TEST(Formatters, CsvCellsNeverStartAFormulaOrCarryBrokenText) {
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    // Values with a NUL are built with an explicit length, since a plain literal would end at the
    // NUL.
    std::string value;
    // The apostrophe goes inside the CSV quotes. NUL and each byte of a malformed sequence become
    // U+FFFD, so "\0=1" starts with that character and needs no apostrophe.
    std::string cell;
  } cases[] = {
      {"formula", "=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"plus", "+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
      {"minus expression", "-2+3", "'-2+3"},
      {"at", "@SUM(A1:A2)", "'@SUM(A1:A2)"},
      {"tab", "\tx", "'\tx"},
      {"carriage return", "\rx", "\"'\rx\""},
      {"minus alone", "-", "'-"},
      {"not a decimal number", "-0x1A", "'-0x1A"},
      {"negative number", "-3.5", "-3.5"},
      {"signed integer", "+7", "+7"},
      {"exponent form", "-1e-05", "-1e-05"},
      {"fraction without integer part", "-.5", "-.5"},
      {"formula character later", "vol-1=2", "vol-1=2"},
      {"leading space", " =1", " =1"},
      {"empty", "", ""},
      {"NUL", std::string("a\0b", 3), "a" + fffd + "b"},
      {"NUL first hides no formula", std::string("\0=1", 3), fffd + "=1"},
      {"invalid byte", "a\xff", "a" + fffd},
      {"truncated sequence", "\xe2\x80", fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
      {"valid UTF-8 kept", "r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80", "r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_resource_cell(c.value), c.cell) << c.name;
}

TEST(Formatters, CsvNegativeAmountsStayNumbers) {
  // These amounts start with a minus sign, as a formula could, but are decimal numbers.
  Finding f{.finding_id = "f", .resource_id = "r", .estimated_monthly_waste_usd = -3.5, .cumulative_waste_usd = -1e-05};
  ScanEnvelope e;
  e.findings = {f};
  const std::string row = split(CsvFormatter().format(e), "\r\n")[1];
  // The comma before -3.5 shows that nothing was put in front of the sign; the empty cell between
  // the amounts is the unset adjusted one.
  EXPECT_NE(row.find(",-3.5,,-1e-05,"), std::string::npos) << row;
  EXPECT_EQ(row.find('\''), std::string::npos) << row;
}
