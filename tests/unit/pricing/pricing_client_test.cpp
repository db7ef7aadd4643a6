#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quillmere/pricing/pricing_client.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_session.hpp"

using namespace quillmere;
using quillmere::testing::FakeSession;
using nlohmann::json;

namespace {

constexpr const char* kLogger = "quillmere.services.pricing_client";

std::shared_ptr<const SnapshotLoader> table() {
  return std::make_shared<SnapshotLoader>(json::parse(R"({
    "prices_as_of": "2026-01-01",
    "prices": {
      "ec2_volume": {"variants": true, "prices": {"us-east-1": {"gp2": 0.10, "gp3": 0.08}}},
      "cloudwatch_log_group": {"variants": true, "prices": {"us-east-1": {"storage_per_gb_month": 0.03}}},
      "eip": {"variants": true, "prices": {"us-east-1": {"_default": 3.65}}},
      "nat_gateway": {"prices": {"us-east-1": 0.045}}
    }
  })"));
}

// One Price List entry as AWS sends it: a JSON document inside a string.
std::string product(const std::string& usagetype, const std::string& unit, const std::string& usd,
                    const std::string& begin = "0") {
  const json item = {
      {"product",
       {{"productFamily", "Storage"}, {"attributes", {{"usagetype", usagetype}, {"volumeApiName", "gp3"}}},
        {"sku", "SKU1"}}},
      {"serviceCode", "AmazonEC2"},
      {"terms",
       {{"OnDemand",
         {{"SKU1.TERM",
           {{"priceDimensions",
             {{"SKU1.TERM.RATE" + begin,
               {{"unit", unit}, {"beginRange", begin}, {"endRange", "Inf"}, {"pricePerUnit", {{"USD", usd}}}}}}},
            {"sku", "SKU1"}}}}}}}};
  return item.dump();
}

json reply(std::vector<std::string> items) { return {{"FormatVersion", "aws_v1"}, {"PriceList", items}}; }

size_t warnings(const LogCapture& logs) { return logs.at(spdlog::level::warn, kLogger).size(); }

}  // namespace

TEST(PricingClient, ParsesGetProductsAndAsksWithTheProductsFilters) {
  auto session = std::make_shared<FakeSession>();
  json seen;
  session->handler("pricing", "us-east-1", "GetProducts", [&](const json& params) {
    seen = params;
    return reply({product("EUW1-EBS:VolumeUsage.gp3", "GB-Mo", "0.0880000000")});
  });
  LogCapture logs;
  const PricingClient client(session, table());

  EXPECT_EQ(client.get_price("ec2_volume", "eu-west-1", "gp3"), 0.088);
  EXPECT_EQ(seen["ServiceCode"], "AmazonEC2");
  EXPECT_EQ(seen["FormatVersion"], "aws_v1");
  auto has = [&](const std::string& field, const std::string& value) {
    for (const auto& f : seen["Filters"]) {
      if (f["Type"] == "TERM_MATCH" && f["Field"] == field && f["Value"] == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("volumeApiName", "gp3"));
  EXPECT_TRUE(has("regionCode", "eu-west-1"));
  EXPECT_TRUE(has("productFamily", "Storage"));
  EXPECT_EQ(warnings(logs), 0u);

  // Cached for the life of the client.
  EXPECT_EQ(client.get_price("ec2_volume", "eu-west-1", "gp3"), 0.088);
  EXPECT_EQ(session->count("pricing", "GetProducts"), 1);

  // Named attributes narrow the query and are a key of their own.
  EXPECT_EQ(client.get_price("ec2_volume", "eu-west-1", "gp3", {{"storageMedia", "SSD-backed"}}), 0.088);
  EXPECT_TRUE(has("storageMedia", "SSD-backed"));
  EXPECT_EQ(session->count("pricing", "GetProducts"), 2);
}

TEST(PricingClient, HourlyPricesBecomeMonthlyAndOnlyTheMatchingUsageCounts) {
  auto session = std::make_shared<FakeSession>();
  session->reply("pricing", "us-east-1", "GetProducts",
                 reply({product("USE2-PublicIPv4:InUseAddress", "Hrs", "0.0050000000"),
                        product("USE2-PublicIPv4:IdleAddress", "Hrs", "0.0050000000")}));
  const PricingClient client(session, table());
  const auto price = client.get_price("eip", "us-east-2", "_default");
  ASSERT_TRUE(price.has_value());
  EXPECT_NEAR(*price, 3.65, 1e-12);
}

TEST(PricingClient, AllPagesAreRead) {
  auto session = std::make_shared<FakeSession>();
  session->pages("pricing", "us-east-1", "GetProducts",
                 {reply({}), reply({product("USE1-TimedStorage-ByteHrs", "GB-Mo", "0.03")})});
  const PricingClient client(session, table());
  EXPECT_EQ(client.get_price("cloudwatch_log_group", "us-east-1", "storage_per_gb_month"), 0.03);
}

TEST(PricingClient, UnusableRepliesFallBackToTheTableWithOneWarningEach) {
  struct Case {
    const char* what;
    json reply;
    std::string in_warning;
  };
  const std::vector<Case> cases = {
      {"nothing found", reply({}), "no matching product"},
      {"two prices", reply({product("A", "GB-Mo", "0.08"), product("B", "GB-Mo", "0.09")}), "2 different"},
      {"unknown unit", reply({product("A", "IOPS-Mo", "0.065")}), "IOPS-Mo"},
      {"not JSON inside", reply({"{broken"}), "unreadable"},
      {"price not a number", reply({product("A", "GB-Mo", "cheap")}), "no matching product"},
      {"no PriceList", json{{"FormatVersion", "aws_v1"}}, "no matching product"},
      {"unit not text",
       reply({R"({"terms": {"OnDemand": {"T": {"priceDimensions": {"R": {"unit": 5, "pricePerUnit": {"USD": "0.1"}}}}}}})"}),
       "unit \"5\""},
      {"only a later tier", reply({product("A", "GB-Mo", "0.05", "100")}), "no matching product"},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<FakeSession>();
    session->reply("pricing", "us-east-1", "GetProducts", c.reply);
    LogCapture logs;
    const PricingClient client(session, table());
    EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "gp3"), 0.08) << c.what;
    EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "gp3"), 0.08) << c.what;
    const auto w = logs.at(spdlog::level::warn, kLogger);
    ASSERT_EQ(w.size(), 1u) << c.what;
    EXPECT_NE(w[0].message.find(c.in_warning), std::string::npos) << c.what << ": " << w[0].message;
    EXPECT_NE(w[0].message.find("ec2_volume/gp3 in us-east-1"), std::string::npos) << w[0].message;
    // The call answered: nothing failed, so nothing is kept for the scan's record.
    EXPECT_TRUE(client.failed_lookups().empty()) << c.what;
  }
}

TEST(PricingClient, AccessDeniedFallsBackWithOneWarningPerKeyAndStopsAsking) {
  auto session = std::make_shared<FakeSession>();
  session->error("pricing", "*", "GetProducts", "AccessDeniedException",
                 "User is not authorized to perform: pricing:GetProducts", 400);
  LogCapture logs;
  const PricingClient client(session, table());

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "gp2"), 0.10);
    EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "gp3"), 0.08);
    EXPECT_EQ(client.get_price("eip", "us-east-1", "_default"), 3.65);
    EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "io2"), std::nullopt);  // not in the table
  }
  const auto w = logs.at(spdlog::level::warn, kLogger);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_NE(w[0].message.find("AccessDeniedException"), std::string::npos) << w[0].message;
  EXPECT_NE(w[0].message.find("as of 2026-01-01"), std::string::npos) << w[0].message;
  EXPECT_NE(w[1].message.find("denied earlier"), std::string::npos) << w[1].message;
  EXPECT_NE(w[3].message.find("has none either"), std::string::npos) << w[3].message;
  // After the denial no further query is sent.
  EXPECT_EQ(session->count("pricing", "GetProducts"), 1);
  // Each key that fell back is kept once, with what was used instead.
  const auto failed = client.failed_lookups();
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0].what, "ec2_volume/gp2 in us-east-1");
  EXPECT_EQ(failed[0].region, "us-east-1");
  EXPECT_EQ(failed[0].error_code, "AccessDeniedException");
  EXPECT_EQ(failed[0].action, "estimated from the shipped list price (as of 2026-01-01)");
  EXPECT_EQ(failed[1].error_code, "AccessDenied");
  EXPECT_EQ(failed[3].what, "ec2_volume/io2 in us-east-1");
  EXPECT_EQ(failed[3].action, "unpriced");
}

TEST(PricingClient, OtherFailuresFallBackButTheNextKeyStillAsks) {
  auto session = std::make_shared<FakeSession>();
  session->handler("pricing", "us-east-1", "GetProducts", [](const json&) -> json {
    throw aws::TransportError("connection timed out", true);
  });
  LogCapture logs;
  const PricingClient client(session, table());
  EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "gp2"), 0.10);
  EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "gp3"), 0.08);
  EXPECT_EQ(session->count("pricing", "GetProducts"), 2);
  EXPECT_EQ(warnings(logs), 2u);
  EXPECT_TRUE(logs.contains("connection timed out"));
  const auto failed = client.failed_lookups();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].what, "ec2_volume/gp3 in us-east-1");
  EXPECT_EQ(failed[1].error_code, "TransportError");
}

TEST(PricingClient, WithoutSessionTheTableAnswersQuietly) {
  LogCapture logs;
  const PricingClient client(nullptr, table());
  EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "gp3"), 0.08);
  EXPECT_EQ(client.get_price("cloudwatch_log_group", "us-east-1", "storage_per_gb_month"), 0.03);
  EXPECT_EQ(client.get_price("ec2_volume", "xx-none-1", "gp3"), std::nullopt);
  // Hourly keys of the table are not monthly prices.
  EXPECT_EQ(client.get_price("nat_gateway", "us-east-1", "_default"), std::nullopt);
  EXPECT_EQ(warnings(logs), 0u);
  EXPECT_EQ(logs.at(spdlog::level::info, kLogger).size(), 1u);
  EXPECT_TRUE(client.failed_lookups().empty());
}

TEST(PricingClient, ShippedTableServesTheEstimatorKeys) {
  const PricingClient client;
  EXPECT_EQ(client.get_price("ec2_volume", "us-east-1", "gp2"), 0.10);
  EXPECT_EQ(client.get_price("ec2_volume", "eu-west-1", "io1"), 0.138);
  EXPECT_EQ(client.get_price("eip", "eu-central-1", "_default"), 3.65);
  EXPECT_TRUE(client.get_price("cloudwatch_log_group", "ap-southeast-2", "storage_per_gb_month").has_value());
}

TEST(PricingClient, ConcurrentCallersShareOneQueryPerKey) {
  auto session = std::make_shared<FakeSession>();
  std::atomic<int> in_flight{0}, max_in_flight{0};
  session->handler("pricing", "us-east-1", "GetProducts", [&](const json& params) {
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --in_flight;
    std::string volume;
    for (const auto& f : params["Filters"]) {
      if (f["Field"] == "volumeApiName") volume = f["Value"];
    }
    return reply({product("EBS:VolumeUsage." + volume, "GB-Mo", volume == "gp2" ? "0.1" : "0.08")});
  });
  const PricingClient client(session, table());

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const bool gp2 = (t + i) % 2 == 0;
        const auto p = client.get_price("ec2_volume", "us-east-1", gp2 ? "gp2" : "gp3");
        if (p != (gp2 ? 0.1 : 0.08)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(session->count("pricing", "GetProducts"), 2);
  // At most one query per key is ever in flight.
  EXPECT_LE(max_in_flight.load(), 2);
}

TEST(PricingClient, UnreadableTableRaisesAndIsNotCached) {
  auto session = std::make_shared<FakeSession>();
  session->reply("pricing", "us-east-1", "GetProducts", reply({}));
  const PricingClient client(session, std::make_shared<SnapshotLoader>(json::array()));
  EXPECT_THROW(client.get_price("ec2_volume", "us-east-1", "gp3"), std::runtime_error);
  EXPECT_THROW(client.get_price("ec2_volume", "us-east-1", "gp3"), std::runtime_error);
  EXPECT_EQ(session->count("pricing", "GetProducts"), 2);
}
