#include <gtest/gtest.h>

#include <set>

#include "athena_fake.hpp"
#include "quillmere/pricing/cur/cur_query.hpp"
#include "quillmere/util/log.hpp"

using namespace quillmere;
using quillmere::testing::Cell;
using quillmere::testing::FakeAthena;
using quillmere::testing::FakeSession;
using quillmere::testing::QueryOutcome;
using quillmere::testing::result_page;
using Json = nlohmann::json;

namespace {

struct Fixture {
  FakeSession session;
  FakeAthena athena{session};
  std::vector<double> sleeps;

  AthenaClient client(std::optional<std::string> output = "s3://results/cur/", std::string table = "cur_table") {
    return AthenaClient(session, "cur_db", table, output, "eu-west-1",
                        AthenaClient::Options{[this](double s) { sleeps.push_back(s); }});
  }
};

QueryOutcome rows(const std::vector<std::vector<Cell>>& r) {
  QueryOutcome o;
  o.pages = {result_page(r)};
  return o;
}

}  // namespace

TEST(CurSql, PerResourceQueryText) {
  Fixture f;
  auto c = f.client(std::nullopt, "cur\"table");
  const std::string want =
      "\n"
      "        SELECT\n"
      "            line_item_resource_id,\n"
      "            SUM(line_item_blended_cost) AS blended_total,\n"
      "            SUM(COALESCE(\n"
      "                savings_plan_savings_plan_effective_cost,\n"
      "                reservation_effective_cost,\n"
      "                line_item_blended_cost\n"
      "            )) AS amortized_total,\n"
      "            MAX(line_item_usage_type) AS usage_type,\n"
      "            MAX(pricing_term) AS pricing_term,\n"
      "            MAX(product_region) AS region\n"
      "        FROM \"cur\"\"table\"\n"
      "        WHERE line_item_resource_id IN ('i-1', 'vol-2')\n"
      "          AND line_item_usage_start_date >= DATE_ADD('day', -30, CURRENT_DATE)\n"
      "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage')\n"
      "        GROUP BY line_item_resource_id\n"
      "        ";
  EXPECT_EQ(c.build_resource_cost_sql("'i-1', 'vol-2'", 30), want);

  const std::string no_region = c.build_resource_cost_sql("'i-1'", 7, false);
  EXPECT_NE(no_region.find("MAX(pricing_term) AS pricing_term\n        FROM"), std::string::npos);
  EXPECT_EQ(no_region.find("product_region"), std::string::npos);
  EXPECT_NE(no_region.find("DATE_ADD('day', -7, CURRENT_DATE)"), std::string::npos);
}

TEST(CurSql, TotalAndValidationQueryText) {
  Fixture f;
  auto c = f.client();
  EXPECT_EQ(c.build_total_spend_sql(14),
            "\n"
            "        SELECT SUM(line_item_blended_cost) AS total\n"
            "        FROM \"cur_table\"\n"
            "        WHERE line_item_usage_start_date >= DATE_ADD('day', -14, CURRENT_DATE)\n"
            "          AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage', "
            "'Tax')\n"
            "        ");
  EXPECT_EQ(c.build_validation_sql(), "SELECT 1 FROM \"cur_table\" LIMIT 1");
}

TEST(CurSql, StringLiteralsDoubleQuotes) {
  EXPECT_EQ(AthenaClient::sql_string_literal("i-1' OR 1=1 --"), "'i-1'' OR 1=1 --'");
  EXPECT_EQ(AthenaClient::sql_string_literal("''"), "''''''");
  EXPECT_EQ(AthenaClient::sql_string_literal("back\\slash"), "'back\\slash'");
}

TEST(CurQuery, HostileIdStaysOneLiteralAndStillMatches) {
  Fixture f;
  const std::string hostile = "i-1' OR 1=1 --";
  f.athena.answer = [&](const std::string&) { return rows({{hostile, "3.0", "3.0", "BoxUsage", "", "us-east-1"}}); };
  auto c = f.client();
  const auto costs = c.get_resource_costs({hostile, "i-2"});

  ASSERT_EQ(f.athena.starts.size(), 1u);
  const std::string sql = f.athena.sqls()[0];
  EXPECT_NE(sql.find("IN ('i-1'' OR 1=1 --', 'i-2')\n"), std::string::npos) << sql;
  ASSERT_EQ(costs.count(hostile), 1u);
  EXPECT_EQ(costs.at(hostile).resource_id, hostile);
}

TEST(CurQuery, StartsWithDatabaseContextAndOptionalOutput) {
  Fixture f;
  {
    auto c = f.client("s3://results/cur/");
    c.validate_table();
  }
  {
    auto c = f.client("");
    c.validate_table();
  }
  ASSERT_EQ(f.athena.starts.size(), 2u);
  const Json first = f.athena.starts[0];
  EXPECT_EQ(first["QueryExecutionContext"], (Json{{"Database", "cur_db"}}));
  EXPECT_EQ(first["ResultConfiguration"], (Json{{"OutputLocation", "s3://results/cur/"}}));
  EXPECT_EQ(first.size(), 3u);
  EXPECT_FALSE(f.athena.starts[1].contains("ResultConfiguration"));
  const auto made = f.session.clients_made();
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made[0], (std::pair<std::string, std::string>{"athena", "eu-west-1"}));
}

TEST(CurQuery, EmptyIdListQueriesNothing) {
  Fixture f;
  LogCapture logs;
  auto c = f.client();
  EXPECT_TRUE(c.get_resource_costs({}).empty());
  EXPECT_TRUE(f.athena.starts.empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(c.has_region(), std::nullopt);
}

TEST(CurQuery, RefusesALookbackBelowOneDay) {
  Fixture f;
  auto c = f.client();
  for (int bad : {0, -1, -30}) {
    EXPECT_THROW(c.get_resource_costs({"i-1"}, bad), std::invalid_argument) << bad;
    EXPECT_THROW(c.get_total_spend(bad), std::invalid_argument) << bad;
    EXPECT_THROW(c.build_resource_cost_sql("'i-1'", bad), std::invalid_argument) << bad;
  }
  EXPECT_TRUE(f.athena.starts.empty());
}

TEST(CurQuery, ValidatesDatabaseAndTableNames) {
  FakeSession session;
  struct Case {
    std::string database, table;
    bool ok;
  } cases[] = {
      {"athenacurcfn_my_report", "my_report", true},
      {"cur-db", "table \"with\" quotes", true},
      {"db", std::string(255, 't'), true},
      {"db", "caf\xc3\xa9", true},
      {"", "t", false},
      {"db", "", false},
      {"db", std::string(256, 't'), false},
      {"db", "t\nDROP", false},
      {"db\r", "t", false},
      {"db", "t\x7f", true},  // DEL is inside Glue's single-line range
      {"db", "bad\xff", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(AthenaClient(session, c.database, c.table)) << c.database << "/" << c.table;
    } else {
      EXPECT_THROW(AthenaClient(session, c.database, c.table), std::invalid_argument) << c.database << "/" << c.table;
    }
  }
}

TEST(CurQuery, SkipsIdsWithControlCharactersAndKeepsTheRest) {
  Fixture f;
  LogCapture logs;
  f.athena.answer = [](const std::string&) { return rows({{"i-good", "1", "1", "", "", ""}}); };
  auto c = f.client();
  const auto costs = c.get_resource_costs({"i-bad\n') --", "", "i-good", "i-tab\tx"});
  ASSERT_EQ(f.athena.starts.size(), 1u);
  const std::string sql = f.athena.sqls()[0];
  EXPECT_NE(sql.find("IN ('i-good')"), std::string::npos) << sql;
  EXPECT_EQ(costs.size(), 1u);
  EXPECT_EQ(logs.at(spdlog::level::warn, "quillmere.pricing.cur.cur_query").size(), 3u);

  FakeSession other;
  FakeAthena athena(other);
  AthenaClient only_bad(other, "db", "t");
  EXPECT_TRUE(only_bad.get_resource_costs({"\x01"}).empty());
  EXPECT_TRUE(athena.starts.empty());
}

TEST(CurQuery, SplitsLongIdListsAndMergesTheAnswers) {
  Fixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 2500; ++i) ids.push_back("arn:aws:ec2:us-east-1:123456789012:volume/vol-" + std::to_string(i));
  ids.push_back(ids[0]);  // duplicates are asked once
  f.athena.answer = [](const std::string& sql) {
    // Every id of this query costs 1.0.
    std::vector<std::vector<Cell>> r;
    size_t pos = 0;
    while ((pos = sql.find("'arn:", pos)) != std::string::npos) {
      const size_t end = sql.find('\'', pos + 1);
      r.push_back({sql.substr(pos + 1, end - pos - 1), "1.0", "1.0", "EBS:VolumeUsage", "OnDemand", "us-east-1"});
      pos = end + 1;
    }
    return rows(r);
  };
  auto c = f.client();
  const auto costs = c.get_resource_costs(ids, 30);

  ASSERT_GE(f.athena.starts.size(), 2u);
  std::multiset<std::string> asked;
  for (const auto& sql : f.athena.sqls()) {
    EXPECT_LT(sql.size(), AthenaClient::MAX_ID_LIST_BYTES + 2048);
    size_t pos = 0;
    while ((pos = sql.find("'arn:", pos)) != std::string::npos) {
      const size_t end = sql.find('\'', pos + 1);
      asked.insert(sql.substr(pos + 1, end - pos - 1));
      pos = end + 1;
    }
  }
  EXPECT_EQ(asked.size(), 2500u);
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 2500u);
  EXPECT_EQ(costs.size(), 2500u);
  EXPECT_EQ(costs.at(ids[2499]).blended_cost_monthly, 1.01);
}

TEST(CurQuery, ScalesTotalsToAMonth) {
  struct Case {
    std::string blended, amortized;
    int lookback;
    double want_blended, want_amortized;
  } cases[] = {
      {"30.0", "15", 30, 30.44, 15.22},
      {"7", "0", 7, 30.44, 0.0},
      {"100", "1e2", 14, 217.43, 217.43},
      {"", "", 30, 0.0, 0.0},
  };
  for (const auto& k : cases) {
    Fixture f;
    f.athena.answer = [&](const std::string&) {
      return rows({{"vol-1", k.blended, k.amortized, "EBS:VolumeUsage.gp2", "Reserved", "us-east-1"}});
    };
    auto c = f.client();
    const auto costs = c.get_resource_costs({"vol-1"}, k.lookback);
    ASSERT_EQ(costs.count("vol-1"), 1u) << k.blended;
    const ResourceCost want{"vol-1", k.want_blended, k.want_amortized, "EBS:VolumeUsage.gp2", "Reserved",
                            "us-east-1"};
    EXPECT_EQ(costs.at("vol-1"), want) << k.blended;
  }
}

TEST(CurQuery, ReadsNullsAndSkipsShortRows) {
  Fixture f;
  f.athena.answer = [](const std::string&) {
    return rows({{"i-1", "2", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                 {"i-2", "2", "2", "x", "y"}});  // five cells while the region is asked for
  };
  LogCapture logs;
  auto c = f.client();
  const auto costs = c.get_resource_costs({"i-1", "i-2"});
  ASSERT_EQ(costs.size(), 1u);
  const auto& cost = costs.at("i-1");
  EXPECT_EQ(cost.amortized_cost_monthly, 0.0);
  EXPECT_EQ(cost.usage_type, "");
  EXPECT_EQ(cost.pricing_term, "OnDemand");
  EXPECT_EQ(cost.region, "");
  EXPECT_TRUE(logs.contains("CUR lookup: 1/2 resources found"));
}

TEST(CurQuery, HeaderOnlyResultFindsNothing) {
  Fixture f;
  LogCapture logs;
  auto c = f.client();
  EXPECT_TRUE(c.get_resource_costs({"i-1", "i-2", "i-3"}).empty());
  EXPECT_TRUE(logs.contains("CUR lookup: 0/3 resources found"));
  EXPECT_EQ(c.get_total_spend(), 0.0);
}

TEST(CurQuery, RetriesOnceWithoutTheRegionColumn) {
  Fixture f;
  f.athena.answer = [](const std::string& sql) {
    if (sql.find("product_region") != std::string::npos) {
      QueryOutcome o;
      o.states = {"FAILED"};
      o.reason = "COLUMN_NOT_FOUND: line 12:17: Column 'product_region' cannot be resolved";
      return o;
    }
    return rows({{"i-1", "30", "30", "BoxUsage", "OnDemand"}, {"i-2", "30", "30", "BoxUsage", "OnDemand", "xx"}});
  };
  LogCapture logs;
  auto c = f.client();
  auto costs = c.get_resource_costs({"i-1", "i-2"});
  EXPECT_EQ(f.athena.starts.size(), 2u);
  EXPECT_TRUE(logs.contains("CUR table lacks product_region column, retrying without it"));
  EXPECT_EQ(c.has_region(), false);
  ASSERT_EQ(costs.size(), 2u);
  EXPECT_EQ(costs.at("i-1").region, "");
  EXPECT_EQ(costs.at("i-2").region, "");  // a sixth cell is not read as the region

  // Later calls go straight to the query without the column.
  costs = c.get_resource_costs({"i-1"});
  EXPECT_EQ(f.athena.starts.size(), 3u);
  EXPECT_EQ(f.athena.sqls()[2].find("product_region"), std::string::npos);
}

TEST(CurQuery, OtherFailuresAreNotRetried) {
  Fixture f;
  f.session.error("athena", "*", "StartQueryExecution", "AccessDeniedException", "not authorized");
  LogCapture logs;
  auto c = f.client();
  EXPECT_TRUE(c.get_resource_costs({"i-1"}).empty());
  EXPECT_EQ(f.session.count("athena", "StartQueryExecution"), 1);
  EXPECT_EQ(c.has_region(), true);
  const auto warnings = logs.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("CUR query failed: "), std::string::npos);
  EXPECT_NE(warnings[0].message.find("AccessDeniedException"), std::string::npos);
}

TEST(CurQuery, PollsUntilDoneWaitingTenSecondsAfterEachRunningCheck) {
  struct Case {
    std::vector<std::string> states;
    size_t sleeps;
    bool succeeds;
  } cases[] = {
      {{"SUCCEEDED"}, 0, true},
      {{"QUEUED", "RUNNING", "SUCCEEDED"}, 2, true},
      {std::vector<std::string>(30, "RUNNING"), 30, false},
  };
  std::vector<std::string> done29(29, "RUNNING");
  done29.push_back("SUCCEEDED");

  for (const auto& k : cases) {
    Fixture f;
    f.athena.answer = [&](const std::string&) {
      QueryOutcome o = rows({{"i-1", "1", "1", "", "", ""}});
      o.states = k.states;
      return o;
    };
    LogCapture logs;
    auto c = f.client();
    const auto costs = c.get_resource_costs({"i-1"});
    EXPECT_EQ(f.sleeps.size(), k.sleeps);
    for (double s : f.sleeps) EXPECT_EQ(s, 10.0);
    EXPECT_EQ(costs.size(), k.succeeds ? 1u : 0u);
    if (!k.succeeds) {
      EXPECT_TRUE(logs.contains("CUR query failed: Athena query q-1 did not complete within 300s"));
      EXPECT_EQ(f.athena.polls["q-1"], AthenaClient::MAX_POLL_ITERATIONS);
    }
  }

  Fixture last;
  last.athena.answer = [&](const std::string&) {
    QueryOutcome o = rows({{"i-1", "1", "1", "", "", ""}});
    o.states = done29;
    return o;
  };
  auto c = last.client();
  EXPECT_EQ(c.get_resource_costs({"i-1"}).size(), 1u);
  EXPECT_EQ(last.sleeps.size(), 29u);
}

TEST(CurQuery, FailedQueryCarriesStateAndReason) {
  Fixture f;
  f.athena.answer = [](const std::string&) {
    QueryOutcome o;
    o.states = {"RUNNING", "CANCELLED"};
    return o;
  };
  auto c = f.client();
  try {
    c.execute_query("SELECT 1");
    FAIL() << "expected a failure";
  } catch (const AthenaQueryFailed& e) {
    EXPECT_STREQ(e.what(), "Athena query CANCELLED: Unknown");
  }
}

TEST(CurQuery, ReadsEveryPageAndDropsOnlyTheFirstHeader) {
  Fixture f;
  f.athena.answer = [](const std::string&) {
    QueryOutcome o;
    o.pages = {result_page({{"a"}}), result_page({{"b"}}, false), result_page({}, false),
               result_page({{"c"}, {std::nullopt}}, false)};
    return o;
  };
  auto c = f.client();
  const auto got = c.execute_query("SELECT x");
  const std::vector<std::vector<std::string>> want = {{"a"}, {"b"}, {"c"}, {""}};
  EXPECT_EQ(got, want);
  ASSERT_EQ(f.athena.result_requests.size(), 4u);
  EXPECT_FALSE(f.athena.result_requests[0].contains("NextToken"));
  EXPECT_EQ(f.athena.result_requests[3]["NextToken"], "p3");
}

TEST(CurQuery, MalformedRepliesBecomeWarnings) {
  Fixture f;
  f.session.reply("athena", "*", "GetQueryExecution", Json{{"QueryExecution", Json::object()}});
  LogCapture logs;
  auto c = f.client();
  EXPECT_TRUE(c.get_resource_costs({"i-1"}).empty());
  EXPECT_EQ(c.get_total_spend(), 0.0);
  EXPECT_FALSE(c.validate_table());
  EXPECT_TRUE(logs.contains("CUR query failed: "));
  EXPECT_TRUE(logs.contains("CUR total spend query failed: "));
  EXPECT_TRUE(logs.contains("CUR table validation failed: "));
}

TEST(CurQuery, TotalSpend) {
  struct Case {
    std::vector<std::vector<Cell>> rows;
    int lookback;
    double want;
  } cases[] = {
      {{{"300.0"}}, 30, 304.4},
      {{{"1234.5"}}, 7, 5368.31},
      {{{std::nullopt}}, 30, 0.0},
      {{{"not a number"}}, 30, 0.0},
  };
  for (const auto& k : cases) {
    Fixture f;
    f.athena.answer = [&](const std::string&) { return rows(k.rows); };
    auto c = f.client();
    EXPECT_EQ(c.get_total_spend(k.lookback), k.want);
    EXPECT_NE(f.athena.sqls()[0].find("'Tax'"), std::string::npos);
  }
}

TEST(CurQuery, ValidateTable) {
  Fixture f;
  auto c = f.client();
  EXPECT_TRUE(c.validate_table());
  EXPECT_EQ(f.athena.sqls()[0], "SELECT 1 FROM \"cur_table\" LIMIT 1");

  Fixture g;
  g.athena.answer = [](const std::string&) {
    QueryOutcome o;
    o.states = {"FAILED"};
    o.reason = "TABLE_NOT_FOUND";
    return o;
  };
  LogCapture logs;
  auto bad = g.client();
  EXPECT_FALSE(bad.validate_table());
  EXPECT_TRUE(logs.contains("CUR table validation failed: Athena query FAILED: TABLE_NOT_FOUND"));
}
