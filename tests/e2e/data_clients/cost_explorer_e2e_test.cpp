// CostExplorerClient over the wire: real JSON 1.1 requests to the fake
// endpoint, throttling from the server, pages joined by NextPageToken /
// NextToken, and the requests checked in the server's call log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aws/errors.hpp"
#include "data_clients_fixture.hpp"
#include "quillmere/providers/aws/cost_explorer.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/timeutil.hpp"

namespace quillmere::e2e {
namespace {

// Each test builds one client through make_client and reads the fake server's call log afterwards.
// Two layers can retry a request, so their waits are recorded apart: backoff_sleeps_ holds the
// client's own, transport_sleeps_ the transport's. A test can then tell which layer dealt with a
// throttle.
class CostExplorerE2E : public DataClientsE2E {
 protected:
  // The session is made after the credentials are set and is stored in the fixture, so it outlives
  // the client that the test body holds. A second call replaces session_, so a test makes only one
  // client.
  CostExplorerClient make_client(const std::string& key, const std::string& secret) {
    use_credentials(key, secret);
    session_ = session();
    CostExplorerClient::Options o;
    // Records the requested seconds and returns at once, so back-off is checked without real
    // waiting. The lambda captures the fixture, so the client must not outlive it.
    o.sleeper = [this](double s) { backoff_sleeps_.push_back(s); };
    return CostExplorerClient(*session_, "us-east-1", o);
  }

  static std::string today() { return format_utc(utc_now(), "%Y-%m-%d"); }
  // A negative n gives a past date. Whole 24-hour steps in UTC move the calendar date by exactly n
  // days, with no daylight-saving shift.
  static std::string days_from_today(int n) {
    return format_utc(utc_now() + std::chrono::hours(24 * n), "%Y-%m-%d");
  }

  // Cost Explorer refuses an end after today or not after the start; the
  // end is exclusive, so "today" is the latest valid end.
  static void expect_valid_window(const Json& call) {
    SCOPED_TRACE(call.dump());
    EXPECT_EQ(call.value("service", ""), "ce");
    EXPECT_EQ(call.value("region", ""), "us-east-1");
    const Json& period = call.at("params").at("TimePeriod");
    const std::string start = period.at("Start"), end = period.at("End");
    // Comparing the strings compares the dates, because zero-padded year-month-day text sorts in
    // calendar order: "2026-01-31" comes before "2026-02-01".
    EXPECT_LT(start, end);
    EXPECT_LE(end, today());
  }

  std::shared_ptr<aws::HttpSession> session_;
  std::vector<double> backoff_sleeps_;
};

TEST_F(CostExplorerE2E, ReservationUtilizationGroupsBySubscriptionOverTwoPagesAfterAThrottle) {
  auto ce = make_client("AKIDCEPAGESFAKE", "ce-pages-fake-secret");
  // The same start and end go into the call and into the expected parameters below, so the test
  // holds on whatever day it runs.
  const auto [start, end] = CostExplorerClient::make_date_range(30);
  ASSERT_EQ(end, today());

  const auto rows = ce.get_reservation_utilization(start, end);

  // A fatal check, since the lines below index rows directly.
  ASSERT_EQ(rows.size(), 3u);
  // Waste is AWS's own price of the unused hours over the reply's 30-day
  // period, scaled to a 30.44-day month.
  EXPECT_EQ(rows[0].reservation_id, "4d2c6f0e-ri-web-01");
  EXPECT_EQ(rows[0].service, "Amazon Elastic Compute Cloud - Compute");
  EXPECT_EQ(rows[0].instance_type, "m5.xlarge");
  EXPECT_EQ(rows[0].region, "us-east-1");
  EXPECT_DOUBLE_EQ(rows[0].purchased_hours, 1440.0);
  EXPECT_DOUBLE_EQ(rows[0].used_hours, 720.0);
  EXPECT_DOUBLE_EQ(rows[0].unused_hours, 720.0);
  EXPECT_DOUBLE_EQ(rows[0].utilization_pct, 50.0);
  EXPECT_DOUBLE_EQ(rows[0].monthly_waste_usd, 87.67);  // 86.4 / 30 * 30.44

  EXPECT_EQ(rows[1].reservation_id, "ri-2024-db-primary");
  EXPECT_EQ(rows[1].instance_type, "db.r5.large");
  EXPECT_DOUBLE_EQ(rows[1].utilization_pct, 100.0);
  // A fully used reservation has no unused hours to price, so its waste is zero, yet the row is
  // still returned.
  EXPECT_DOUBLE_EQ(rows[1].monthly_waste_usd, 0.0);

  // The second page's group.
  EXPECT_EQ(rows[2].reservation_id, "e1f2a3b4-ri-cache-01");
  EXPECT_EQ(rows[2].service, "Amazon ElastiCache");
  EXPECT_EQ(rows[2].region, "eu-west-1");
  EXPECT_DOUBLE_EQ(rows[2].used_hours, 186.5);
  EXPECT_DOUBLE_EQ(rows[2].unused_hours, 557.5);
  // 186.5 used and 557.5 unused hours make 744 purchased; 186.5 / 744 is 25.07 percent, kept to
  // one decimal.
  EXPECT_DOUBLE_EQ(rows[2].utilization_pct, 25.1);
  EXPECT_DOUBLE_EQ(rows[2].monthly_waste_usd, 56.57);  // 55.75 / 30 * 30.44

  // One throttled request, retried by the transport's own back-off, then
  // the two pages; the client's back-off never had to wait.
  const auto calls = calls_of("GetReservationUtilization");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].value("outcome", ""), "throttled");
  EXPECT_EQ(calls[1].value("outcome", ""), "ok");
  EXPECT_EQ(calls[2].value("outcome", ""), "ok");
  EXPECT_EQ(transport_sleeps_.size(), 1u);
  EXPECT_TRUE(backoff_sleeps_.empty());

  const Json group_by = Json::parse(R"([{"Type": "DIMENSION", "Key": "SUBSCRIPTION_ID"}])");
  // The loop covers the throttled request too: the retry and the second page must repeat the
  // window and grouping unchanged.
  for (size_t i = 0; i < calls.size(); ++i) {
    const Json& p = calls[i].at("params");
    expect_valid_window(calls[i]);
    EXPECT_EQ(p.at("TimePeriod"), (Json{{"Start", start}, {"End", end}}));
    EXPECT_EQ(p.at("GroupBy"), group_by);
    // A grouped request may not name a granularity; no service, no filter.
    EXPECT_FALSE(p.contains("Granularity")) << p.dump();
    EXPECT_FALSE(p.contains("Filter")) << p.dump();
  }
  // calls[1] is the successful request for the first page, so it has no token yet; calls[2] must
  // carry one to reach the second page.
  EXPECT_FALSE(calls[1].at("params").contains("NextPageToken"));
  EXPECT_EQ(calls[2].at("params").value("NextPageToken", ""), "AAMA-ri-page-2");

  // Asked again: answered from the cache, no request.
  EXPECT_EQ(ce.get_reservation_utilization(start, end).size(), 3u);
  EXPECT_EQ(calls_of("GetReservationUtilization").size(), 3u);
}

TEST_F(CostExplorerE2E, SavingsPlansUtilizationBacksOffOnceTheTransportRetriesAreSpent) {
  auto ce = make_client("AKIDCEBACKOFFFAKE", "ce-backoff-fake-secret");
  // The capture has to exist before the query runs, or the throttling message checked below would
  // be missed.
  LogCapture logs;
  const auto [start, end] = CostExplorerClient::make_date_range(30);

  const auto rows = ce.get_savings_plan_utilization(start, end);

  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].plan_arn, "arn:aws:savingsplans::210000000002:savingsplan/6f1b0c2e-sp-compute");
  EXPECT_EQ(rows[0].plan_type, "ComputeSavingsPlans");
  EXPECT_DOUBLE_EQ(rows[0].commitment_usd, 720.0);
  EXPECT_DOUBLE_EQ(rows[0].used_usd, 540.0);
  EXPECT_DOUBLE_EQ(rows[0].unused_usd, 180.0);
  EXPECT_DOUBLE_EQ(rows[0].utilization_pct, 75.0);
  EXPECT_EQ(rows[1].plan_arn, "arn:aws:savingsplans::210000000002:savingsplan/0c9d8e7f-sp-ec2");
  EXPECT_EQ(rows[1].plan_type, "EC2InstanceSavingsPlans");
  EXPECT_DOUBLE_EQ(rows[1].commitment_usd, 360.0);
  EXPECT_DOUBLE_EQ(rows[1].used_usd, 120.0);
  EXPECT_DOUBLE_EQ(rows[1].unused_usd, 240.0);
  // 120 of 360 used is 33.33 percent, kept to one decimal.
  EXPECT_DOUBLE_EQ(rows[1].utilization_pct, 33.3);

  // Three throttled requests exhaust the transport's attempts; the client
  // then waits its first 1 s (through the injected sleeper) and succeeds.
  EXPECT_EQ(backoff_sleeps_, (std::vector<double>{1.0}));
  EXPECT_TRUE(logs.contains("CE throttled on get_savings_plans_utilization_details (attempt 1/3), retrying in 1.0s"));
  const auto calls = calls_of("GetSavingsPlansUtilizationDetails");
  // Three throttled requests, then one for each of the two pages.
  ASSERT_EQ(calls.size(), 5u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].value("outcome", ""), "throttled");
  EXPECT_EQ(calls[3].value("outcome", ""), "ok");
  EXPECT_EQ(calls[4].value("outcome", ""), "ok");
  for (const auto& c : calls) {
    expect_valid_window(c);
    // Works on a copy and drops the page token, so one expected object fits all five calls.
    // Erasing a key that is absent does nothing; the token itself is checked after the loop.
    Json p = c.at("params");
    p.erase("NextToken");
    // Only the window: no granularity, filter or grouping.
    EXPECT_EQ(p, (Json{{"TimePeriod", {{"Start", start}, {"End", end}}}}));
  }
  EXPECT_EQ(calls[4].at("params").value("NextToken", ""), "AAMA-sp-page-2");
}

TEST_F(CostExplorerE2E, CoverageSendsAWindowEndingNoLaterThanToday) {
  auto ce = make_client("AKIDCEDEFAULTFAKE", "ce-default-fake-secret");
  const std::string start = days_from_today(-30);

  // The end lies three days ahead on purpose: the request must go out with today in its place and
  // the start untouched.
  const auto coverage = ce.get_savings_plan_coverage(start, days_from_today(3));

  EXPECT_DOUBLE_EQ(coverage.total_spend_usd, 1500.0);
  EXPECT_DOUBLE_EQ(coverage.covered_spend_usd, 750.5);
  EXPECT_DOUBLE_EQ(coverage.uncovered_spend_usd, 749.5);
  // 750.5 of 1500 is 50.03 percent, which rounds to 50.0.
  EXPECT_DOUBLE_EQ(coverage.coverage_pct, 50.0);

  const auto calls = calls_of("GetSavingsPlansCoverage");
  ASSERT_EQ(calls.size(), 1u);
  expect_valid_window(calls[0]);
  EXPECT_EQ(calls[0].at("params"),
            (Json{{"TimePeriod", {{"Start", start}, {"End", today()}}}, {"Granularity", "MONTHLY"}}));
}

TEST_F(CostExplorerE2E, SpendThrottledOnEveryAttemptFailsAndCachesNothing) {
  auto ce = make_client("AKIDCEGIVEUPFAKE", "ce-giveup-fake-secret");
  LogCapture logs;
  const auto [start, end] = CostExplorerClient::make_date_range(30);

  try {
    ce.get_total_monthly_spend(start, end);
    // Reached only if the call returns normally. FAIL leaves the test at once, and an exception of
    // another type would escape the catch and fail the test as well.
    FAIL() << "a query throttled on every attempt must fail";
  } catch (const aws::ServiceError& e) {
    EXPECT_TRUE(e.is_throttling()) << e.what();
  }
  // The wait doubles from one attempt to the next. Three client attempts of three transport
  // requests each give the nine calls counted below.
  EXPECT_EQ(backoff_sleeps_, (std::vector<double>{1.0, 2.0, 4.0}));
  EXPECT_TRUE(logs.contains("CE call get_cost_and_usage failed after 3 retries"));
  EXPECT_EQ(calls_of("GetCostAndUsage").size(), 9u);

  // The fault is spent: the same query asks again instead of a cached failure.
  EXPECT_DOUBLE_EQ(ce.get_total_monthly_spend(start, end), 3089.66);  // 3045 / 30 * 30.44
  const auto calls = calls_of("GetCostAndUsage");
  // The nine throttled requests plus one new one, which shows that the failure was not stored as
  // an answer.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls.back().value("outcome", ""), "ok");
  expect_valid_window(calls.back());
  EXPECT_EQ(calls.back().at("params"), (Json{{"TimePeriod", {{"Start", start}, {"End", end}}},
                                             {"Granularity", "MONTHLY"},
                                             {"Metrics", Json::array({"UnblendedCost"})}}));
}

TEST_F(CostExplorerE2E, AccessDeniedIsAnEmptyAnswerAskedOnlyOnce) {
  auto ce = make_client("AKIDCEDEFAULTFAKE", "ce-default-fake-secret");
  LogCapture logs;
  const auto [start, end] = CostExplorerClient::make_date_range(30);

  EXPECT_TRUE(ce.get_reservation_utilization(start, end, std::string("Amazon Redshift")).empty());
  // The repeat must not reach the server: an empty answer after a denial is remembered, unlike the
  // throttling failure, which is thrown and asked again.
  EXPECT_TRUE(ce.get_reservation_utilization(start, end, std::string("Amazon Redshift")).empty());

  const auto calls = calls_of("GetReservationUtilization");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value("outcome", ""), "error");
  // Naming a service adds this filter to the request; without one the key is left out altogether.
  EXPECT_EQ(calls[0].at("params").at("Filter"),
            Json::parse(R"({"Dimensions": {"Key": "SERVICE", "Values": ["Amazon Redshift"]}})"));
  // One warning for two calls, as only the first met the error.
  EXPECT_EQ(logs.at(spdlog::level::warn, "quillmere.providers.aws.cost_explorer").size(), 1u);
  // A denial is not throttling, so the client does not back off and try again.
  EXPECT_TRUE(backoff_sleeps_.empty());
}

}  // namespace
}  // namespace quillmere::e2e
