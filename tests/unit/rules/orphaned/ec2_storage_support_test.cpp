/*
 * Checks the price look-up for EBS snapshots against pricing documents built in memory. Each table
 * row gets its own loader and log capture, makes one look-up, and compares the price with the
 * number of warning and debug lines it left. A last part repeats one look-up on an empty price
 * list to count the warnings.
 */
#include <gtest/gtest.h>

#include "quillmere/rules/orphaned/ec2_storage_support.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/util/log.hpp"

using namespace quillmere;
using nlohmann::json;

namespace {

// Adds the nesting around a region-to-price map, so that a table row states nothing but its
// regions.
json snapshot_prices(json prices) {
  return {{"prices", {{"ebs_snapshot", {{"variants", false}, {"prices", std::move(prices)}}}}}};
}

}  // namespace

// A listed price (zero included) stands; anything else falls back to
// 0.05 with one warning per look-up, after a DEBUG line when it threw.
TEST(EbsSnapshotPrice, ListedPriceElseFallbackWithAWarning) {
  const struct {
    const char* name;
    json document;
    const char* region;
    double expected;
    size_t warnings;
    size_t debugs;
  } cases[] = {
      {"listed", snapshot_prices({{"eu-west-1", 0.023}}), "eu-west-1", 0.023, 0, 0},
      {"zero is a price", snapshot_prices({{"eu-west-1", 0}}), "eu-west-1", 0.0, 0, 0},
      {"not listed", snapshot_prices({{"eu-west-1", 0.023}}), "ap-south-1", 0.05, 1, 0},
      {"unreadable snapshot", json{{"prices", 42}}, "us-east-1", 0.05, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SnapshotLoader loader(c.document);
    const auto log = get_logger("quillmere.test.ebs_snapshot_price");
    // Created per row, so the counts below start from zero: the last row expects one warning, not
    // two.
    LogCapture logs;
    EXPECT_EQ(ebs_snapshot_price_per_gb(c.region, loader, *log), c.expected);
    const auto warnings = logs.at(spdlog::level::warn, "quillmere.test");
    ASSERT_EQ(warnings.size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(warnings[0].message, std::string("Using hardcoded fallback price $0.050/GB for EBS snapshot in ") +
                                         c.region);
    }
    const auto debugs = logs.at(spdlog::level::debug, "quillmere.test");
    ASSERT_EQ(debugs.size(), c.debugs);
    if (c.debugs) {
      // rfind with position 0 can match at the start alone, so this tests the prefix and leaves
      // the rest of the message open.
      EXPECT_EQ(debugs[0].message.rfind("Failed to load pricing snapshot for EBS snapshot lookup", 0), 0u);
    }
  }
  // Nothing is cached: every fallback warns again.
  const SnapshotLoader empty(snapshot_prices(json::object()));
  const auto log = get_logger("quillmere.test.ebs_snapshot_price");
  LogCapture logs;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ebs_snapshot_price_per_gb("us-east-1", empty, *log), 0.05);
  EXPECT_EQ(logs.at(spdlog::level::warn, "quillmere.test").size(), 10u);
}
