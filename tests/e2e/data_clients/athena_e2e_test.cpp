// AthenaClient and the CUR enricher over the wire: the fake endpoint keeps
// each query's SQL and answers GetQueryExecution / GetQueryResults by what
// that SQL contains, so a reply arrives only for the SQL we mean to send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_clients_fixture.hpp"
#include "quillmere/model/schemas.hpp"
#include "quillmere/pricing/cur/cur_query.hpp"
#include "quillmere/pricing/cur/enricher.hpp"
#include "quillmere/util/log.hpp"

namespace quillmere::e2e {
namespace {

constexpr const char* kInstance = "i-0a1b2c3d4e5f60718";
constexpr const char* kVolume = "vol-0c3d4e5f607182930";
constexpr const char* kAbsent = "i-0b2c3d4e5f6071829";
constexpr const char* kHostile = "i-1' OR 1=1 --";
// The IN list the scenario answers: the hostile id's quote doubled.
constexpr const char* kIdList =
    "'i-0a1b2c3d4e5f60718', 'vol-0c3d4e5f607182930', 'i-0b2c3d4e5f6071829', 'i-1'' OR 1=1 --'";
constexpr const char* kResults = "s3://qm-athena-results/quillmere/";

class AthenaE2E : public DataClientsE2E {
 protected:
  void SetUp() override {
    DataClientsE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    use_credentials("AKIDATHENAFAKE", "athena-fake-secret");
    session_ = session();
  }

  AthenaClient make_client(const std::string& table) {
    AthenaClient::Options o;
    o.sleeper = [this](double s) { poll_sleeps_.push_back(s); };
    return AthenaClient(*session_, "cur_db", table, std::string(kResults), "us-east-1", o);
  }

  static std::string query_of(const Json& call) { return call.at("params").value("QueryString", ""); }

  std::shared_ptr<aws::HttpSession> session_;
  std::vector<double> poll_sleeps_;
};

TEST_F(AthenaE2E, ResourceCostsKeepAHostileIdAQuotedLiteral) {
  auto cur = make_client("cur_table");

  const auto costs = cur.get_resource_costs({kInstance, kVolume, kAbsent, kHostile});

  const auto starts = calls_of("StartQueryExecution");
  ASSERT_EQ(starts.size(), 1u);
  const Json& start = starts[0].at("params");
  EXPECT_EQ(query_of(starts[0]), cur.build_resource_cost_sql(kIdList, 30, true));
  EXPECT_NE(query_of(starts[0]).find(std::string("WHERE line_item_resource_id IN (") + kIdList + ")\n"),
            std::string::npos);
  EXPECT_EQ(query_of(starts[0]).find("'i-1' OR"), std::string::npos) << "the quote closed the literal";
  EXPECT_EQ(start.at("QueryExecutionContext"), (Json{{"Database", "cur_db"}}));
  EXPECT_EQ(start.at("ResultConfiguration"), (Json{{"OutputLocation", kResults}}));
  EXPECT_FALSE(start.contains("WorkGroup"));

  // SUCCEEDED at the first check: no wait. Two result pages, one header.
  EXPECT_EQ(calls_of("GetQueryExecution").size(), 1u);
  EXPECT_TRUE(poll_sleeps_.empty());
  const auto pages = calls_of("GetQueryResults");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_FALSE(pages[0].at("params").contains("NextToken"));
  EXPECT_TRUE(pages[1].at("params").contains("NextToken"));

  ASSERT_EQ(costs.size(), 2u) << "ids the CUR does not hold are absent";
  // 60 and 45 over 30 days are 60.88 and 45.66 a 30.44-day month; 1.5E1 is 15.
  EXPECT_EQ(costs.at(kInstance),
            (ResourceCost{kInstance, 60.88, 45.66, "USE1-BoxUsage:m5.xlarge", "OnDemand", "us-east-1"}));
  // A null pricing term (a cell without VarCharValue) reads as OnDemand.
  EXPECT_EQ(costs.at(kVolume),
            (ResourceCost{kVolume, 15.22, 15.22, "USE1-EBS:VolumeUsage.gp2", "OnDemand", "us-east-1"}));
  EXPECT_EQ(cur.has_region(), std::optional<bool>(true));
}

TEST_F(AthenaE2E, EnrichmentRepricesOnlyWhereTheWasteIsTheWholeCost) {
  auto cur = make_client("cur_table");
  LogCapture logs;

  auto finding = [](const std::string& id, Category category, double waste, const std::string& basis) {
    Finding f;
    f.resource_id = id;
    f.category = category;
    f.estimated_monthly_waste_usd = waste;
    f.adjusted_monthly_waste_usd = waste * 0.9;
    f.pricing_basis = basis;
    f.evidence["avg_cpu_pct"] = 1.5;
    return f;
  };
  std::vector<Finding> findings = {
      finding(kInstance, Category::IDLE, 70.08, "list-price"),
      finding(kVolume, Category::OVERPROVISIONED, 7.5, "list-price"),
      finding(kAbsent, Category::IDLE, 30.0, "list-price"),
      finding(kHostile, Category::ORPHANED, 3.0, "list-price"),
  };

  enrich_findings_with_cur(findings, cur);

  // The idle instance's waste is what it actually cost, amortised.
  EXPECT_EQ(findings[0].estimated_monthly_waste_usd, std::optional<double>(45.66));
  EXPECT_EQ(findings[0].adjusted_monthly_waste_usd, std::optional<double>(45.66));
  EXPECT_EQ(findings[0].pricing_basis, "cur-amortized");
  EXPECT_EQ(findings[0].evidence.dump(),
            R"({"avg_cpu_pct":1.5,"cur_blended_monthly":60.88,"cur_amortized_monthly":45.66,)"
            R"("cur_pricing_term":"OnDemand","cur_usage_type":"USE1-BoxUsage:m5.xlarge"})");

  // A rightsizing finding wastes only part of the volume's cost: its
  // estimate stays, the CUR figures go into the evidence.
  EXPECT_EQ(findings[1].estimated_monthly_waste_usd, std::optional<double>(7.5));
  EXPECT_EQ(findings[1].adjusted_monthly_waste_usd, std::optional<double>(7.5 * 0.9));
  EXPECT_EQ(findings[1].pricing_basis, "list-price");
  EXPECT_EQ(findings[1].evidence.value("cur_blended_monthly", 0.0), 15.22);
  EXPECT_EQ(findings[1].evidence.value("cur_amortized_monthly", 0.0), 15.22);
  EXPECT_EQ(findings[1].evidence.value("cur_pricing_term", ""), "OnDemand");
  EXPECT_EQ(findings[1].evidence.value("cur_usage_type", ""), "USE1-EBS:VolumeUsage.gp2");

  // Not in the CUR: untouched.
  for (size_t i : {2u, 3u}) {
    SCOPED_TRACE(findings[i].resource_id);
    EXPECT_EQ(findings[i].pricing_basis, "list-price");
    EXPECT_EQ(findings[i].evidence.size(), 1u);
  }
  EXPECT_EQ(findings[2].estimated_monthly_waste_usd, std::optional<double>(30.0));
  EXPECT_EQ(findings[3].estimated_monthly_waste_usd, std::optional<double>(3.0));

  // The per-resource query with the findings' ids, then the total.
  const auto starts = calls_of("StartQueryExecution");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(query_of(starts[0]), cur.build_resource_cost_sql(kIdList, 30, true));
  EXPECT_EQ(query_of(starts[1]), cur.build_total_spend_sql(30));
  // 1234.5 over 30 days is 1252.61 a month.
  EXPECT_TRUE(logs.contains("CUR enrichment: 2/4 findings updated, total monthly spend $1252.61"));
}

TEST_F(AthenaE2E, TableWithoutProductRegionIsAskedAgainWithoutIt) {
  auto cur = make_client("legacy_cur");
  LogCapture logs;

  const auto first = cur.get_resource_costs({kInstance});
  const auto second = cur.get_resource_costs({kInstance});

  const ResourceCost expected{kInstance, 30.44, 30.44, "USE1-BoxUsage:t3.micro", "OnDemand", ""};
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at(kInstance), expected);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.at(kInstance), expected);
  EXPECT_EQ(cur.has_region(), std::optional<bool>(false));
  EXPECT_TRUE(logs.contains("CUR table lacks product_region column, retrying without it"));

  // The failed query, its retry, then the second call straight without it.
  const auto starts = calls_of("StartQueryExecution");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(query_of(starts[0]), cur.build_resource_cost_sql("'i-0a1b2c3d4e5f60718'", 30, true));
  EXPECT_EQ(query_of(starts[1]), cur.build_resource_cost_sql("'i-0a1b2c3d4e5f60718'", 30, false));
  EXPECT_EQ(query_of(starts[2]), query_of(starts[1]));
  // Nothing was read of the failed query.
  EXPECT_EQ(calls_of("GetQueryResults").size(), 2u);
}

TEST_F(AthenaE2E, QueryStillRunningAfterThirtyChecksTimesOut) {
  auto cur = make_client("stuck_cur");
  LogCapture logs;

  EXPECT_FALSE(cur.validate_table());

  const auto starts = calls_of("StartQueryExecution");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(query_of(starts[0]), "SELECT 1 FROM \"stuck_cur\" LIMIT 1");
  EXPECT_EQ(calls_of("GetQueryExecution").size(), 30u);
  EXPECT_EQ(poll_sleeps_, std::vector<double>(30, 10.0));
  EXPECT_TRUE(calls_of("GetQueryResults").empty());
  EXPECT_TRUE(logs.contains("did not complete within 300s"));
  EXPECT_TRUE(logs.contains("CUR table validation failed: Athena query "));
}

}  // namespace
}  // namespace quillmere::e2e
