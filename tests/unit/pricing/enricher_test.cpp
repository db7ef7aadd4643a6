#include <gtest/gtest.h>

#include <stdexcept>

#include "quillmere/pricing/cur/enricher.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_session.hpp"

using namespace quillmere;
using quillmere::testing::FakeSession;

namespace {

class FakeCur : public AthenaClient {
 public:
  explicit FakeCur(FakeSession& s) : AthenaClient(s, "cur_db", "cur_table") {}

  std::map<std::string, ResourceCost> get_resource_costs(const std::vector<std::string>& ids,
                                                         int lookback_days) override {
    asked_ids.push_back(ids);
    lookbacks.push_back(lookback_days);
    return costs;
  }
  double get_total_spend(int lookback_days) override {
    lookbacks.push_back(lookback_days);
    if (total_throws) throw std::runtime_error("boom");
    return total;
  }

  std::map<std::string, ResourceCost> costs;
  double total = 0.0;
  bool total_throws = false;
  std::vector<std::vector<std::string>> asked_ids;
  std::vector<int> lookbacks;
};

Finding finding(const std::string& id, Category category, std::optional<double> waste) {
  Finding f;
  f.resource_id = id;
  f.category = category;
  f.estimated_monthly_waste_usd = waste;
  f.adjusted_monthly_waste_usd = waste ? std::optional<double>(*waste * 0.85) : std::nullopt;
  f.pricing_basis = "list";
  f.cumulative_waste_usd = 12.5;
  f.evidence = {{"rule_key", 1}};
  return f;
}

ResourceCost cost(const std::string& id, double amortized, double blended = 50.0) {
  return ResourceCost{id, blended, amortized, "BoxUsage:m5.large", "Reserved", "us-east-1"};
}

}  // namespace

TEST(CurEnrichment, NothingToAskAboutQueriesNothing) {
  FakeSession s;
  FakeCur cur(s);
  LogCapture logs;
  std::vector<Finding> none;
  EXPECT_EQ(&enrich_findings_with_cur(none, cur), &none);
  std::vector<Finding> blank = {finding("", Category::IDLE, 5.0), finding("", Category::ORPHANED, 1.0)};
  enrich_findings_with_cur(blank, cur);
  EXPECT_TRUE(cur.asked_ids.empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(blank[0].estimated_monthly_waste_usd, 5.0);
}

TEST(CurEnrichment, ReplacesTheWasteOnlyWhereItIsTheWholeCost) {
  FakeSession s;
  FakeCur cur(s);
  cur.costs = {{"i-idle", cost("i-idle", 61.2)},
               {"vol-orphan", cost("vol-orphan", 0.0)},
               {"i-big", cost("i-big", 140.0)},
               {"ri-1", cost("ri-1", 300.0)}};
  cur.total = 1234.5;
  std::vector<Finding> fs = {finding("i-idle", Category::IDLE, 70.0),
                             finding("vol-orphan", Category::ORPHANED, std::nullopt),
                             finding("i-big", Category::OVERPROVISIONED, 35.0),
                             finding("ri-1", Category::COMMITMENT_MISMATCH, 80.0),
                             finding("i-none", Category::IDLE, 9.0)};
  LogCapture logs;
  enrich_findings_with_cur(fs, cur);

  struct Want {
    std::optional<double> estimated, adjusted;
    std::string basis;
    bool evidence;
  } want[] = {
      {61.2, 61.2, "cur-amortized", true},
      {0.0, 0.0, "cur-amortized", true},         // an absent estimate takes the CUR amount
      {35.0, 35.0 * 0.85, "list", true},         // a partial waste keeps the rule's estimate
      {80.0, 80.0 * 0.85, "list", true},
      {9.0, 9.0 * 0.85, "list", false},
  };
  for (size_t i = 0; i < fs.size(); ++i) {
    SCOPED_TRACE(fs[i].resource_id);
    EXPECT_EQ(fs[i].estimated_monthly_waste_usd, want[i].estimated);
    EXPECT_EQ(fs[i].adjusted_monthly_waste_usd, want[i].adjusted);
    EXPECT_EQ(fs[i].pricing_basis, want[i].basis);
    EXPECT_EQ(fs[i].cumulative_waste_usd, 12.5);
    EXPECT_EQ(fs[i].evidence.contains("cur_amortized_monthly"), want[i].evidence);
  }
  const auto& ev = fs[2].evidence;
  std::vector<std::string> keys;
  for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"rule_key", "cur_blended_monthly", "cur_amortized_monthly",
                                            "cur_pricing_term", "cur_usage_type"}));
  EXPECT_EQ(ev["cur_blended_monthly"], 50.0);
  EXPECT_EQ(ev["cur_amortized_monthly"], 140.0);
  EXPECT_EQ(ev["cur_pricing_term"], "Reserved");
  EXPECT_EQ(ev["cur_usage_type"], "BoxUsage:m5.large");
  EXPECT_TRUE(logs.contains("CUR enrichment: 4/5 findings updated, total monthly spend $1234.50"));
}

TEST(CurEnrichment, DuplicatesAreAskedAndCountedTwice) {
  FakeSession s;
  FakeCur cur(s);
  std::vector<Finding> fs = {finding("vol-1", Category::ORPHANED, 4.0), finding("vol-1", Category::IDLE, 4.0)};
  {
    LogCapture logs;
    enrich_findings_with_cur(fs, cur);
    EXPECT_TRUE(logs.contains("No CUR data found for 2 resources"));
    EXPECT_EQ(cur.lookbacks.size(), 1u);  // no total-spend query without data
  }
  ASSERT_EQ(cur.asked_ids.size(), 1u);
  EXPECT_EQ(cur.asked_ids[0], (std::vector<std::string>{"vol-1", "vol-1"}));

  cur.costs = {{"vol-1", cost("vol-1", 3.0)}};
  LogCapture logs;
  enrich_findings_with_cur(fs, cur);
  EXPECT_EQ(fs[0].estimated_monthly_waste_usd, 3.0);
  EXPECT_EQ(fs[1].estimated_monthly_waste_usd, 3.0);
  EXPECT_TRUE(logs.contains("CUR enrichment: 2/2 findings updated, total monthly spend $0.00"));
}

TEST(CurEnrichment, MatchesIdsExactly) {
  FakeSession s;
  FakeCur cur(s);
  cur.costs = {{"I-ABC", cost("I-ABC", 3.0)}};
  std::vector<Finding> fs = {finding("i-abc", Category::IDLE, 4.0)};
  enrich_findings_with_cur(fs, cur);
  EXPECT_EQ(fs[0].estimated_monthly_waste_usd, 4.0);
  EXPECT_FALSE(fs[0].evidence.contains("cur_amortized_monthly"));
}

TEST(CurEnrichment, SecondRunOverwritesTheEvidenceKeys) {
  FakeSession s;
  FakeCur cur(s);
  std::vector<Finding> fs = {finding("i-1", Category::IDLE, 4.0)};
  cur.costs = {{"i-1", cost("i-1", 3.0)}};
  enrich_findings_with_cur(fs, cur);
  cur.costs = {{"i-1", cost("i-1", 7.0)}};
  enrich_findings_with_cur(fs, cur);
  EXPECT_EQ(fs[0].evidence.size(), 5u);
  EXPECT_EQ(fs[0].evidence["cur_amortized_monthly"], 7.0);
  EXPECT_EQ(fs[0].estimated_monthly_waste_usd, 7.0);
}

TEST(CurEnrichment, PassesTheLookbackToBothQueries) {
  FakeSession s;
  FakeCur cur(s);
  cur.costs = {{"i-1", cost("i-1", 3.0)}};
  std::vector<Finding> fs = {finding("i-1", Category::IDLE, 4.0)};
  enrich_findings_with_cur(fs, cur, 7);
  EXPECT_EQ(cur.lookbacks, (std::vector<int>{7, 7}));
}

TEST(CurEnrichment, AnErrorLeavesEveryFindingAsItWas) {
  FakeSession s;
  FakeCur cur(s);
  cur.costs = {{"i-1", cost("i-1", 3.0)}};
  cur.total_throws = true;
  std::vector<Finding> fs = {finding("i-1", Category::IDLE, 4.0)};
  EXPECT_THROW(enrich_findings_with_cur(fs, cur), std::runtime_error);
  EXPECT_EQ(fs[0].estimated_monthly_waste_usd, 4.0);
  EXPECT_EQ(fs[0].pricing_basis, "list");
  EXPECT_EQ(fs[0].evidence.size(), 1u);
}

TEST(CurEnrichment, WorksThroughTheAthenaClient) {
  // End to end over the fake session: a real AthenaClient, one idle finding.
  FakeSession s;
  int query = 0;
  s.handler("athena", "*", "StartQueryExecution", [&](const nlohmann::json&) {
    return nlohmann::json{{"QueryExecutionId", "q" + std::to_string(++query)}};
  });
  s.reply("athena", "*", "GetQueryExecution", {{"QueryExecution", {{"Status", {{"State", "SUCCEEDED"}}}}}});
  s.handler("athena", "*", "GetQueryResults", [&](const nlohmann::json&) {
    auto cell = [](const std::string& v) { return nlohmann::json{{"VarCharValue", v}}; };
    nlohmann::json header = {{"Data", {cell("h")}}};
    if (query == 1) {
      return nlohmann::json{
          {"ResultSet",
           {{"Rows",
             {header, {{"Data", {cell("i-1"), cell("30"), cell("15"), cell("BoxUsage"), cell(""), cell("us-east-1")}}}}}}}};
    }
    return nlohmann::json{{"ResultSet", {{"Rows", {header, {{"Data", {cell("3000")}}}}}}}};
  });
  AthenaClient cur(s, "cur_db", "cur_table");
  std::vector<Finding> fs = {finding("i-1", Category::IDLE, 40.0)};
  LogCapture logs;
  enrich_findings_with_cur(fs, cur);
  EXPECT_EQ(fs[0].estimated_monthly_waste_usd, 15.22);
  EXPECT_EQ(fs[0].evidence["cur_blended_monthly"], 30.44);
  EXPECT_EQ(fs[0].evidence["cur_pricing_term"], "OnDemand");
  EXPECT_TRUE(logs.contains("total monthly spend $3044.00"));
}
