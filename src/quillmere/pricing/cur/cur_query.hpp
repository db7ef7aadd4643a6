// Read-only client over the customer's Cost and Usage Report table in
// Amazon Athena: actual monthly cost per resource, total monthly spend, and
// whether the table can be queried at all.
//
// Every query is start, poll, read pages. The public operations never raise
// for a failed, cancelled or timed-out query, a service error or a reply
// missing a field: they log a warning and return their empty result. They do
// raise std::invalid_argument for misuse (a lookback below one day); the
// constructor raises it for database or table names outside the Glue name
// grammar.
//
// Values from outside reach the SQL only as quoted literals: resource ids as
// string literals with quotes doubled (ids holding control characters are
// refused), the table as a double-quoted identifier. Long id lists are split
// into several queries well below Athena's query-length limit.
//
// Not thread-safe: the product_region flag changes on first use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "aws/session.hpp"
#include "quillmere/util/clock.hpp"

namespace quillmere {

// Actual cost of one resource from the CUR, per 30.44-day month.
struct ResourceCost {
  std::string resource_id;  // exactly as line_item_resource_id holds it
  double blended_cost_monthly;
  double amortized_cost_monthly;  // SP effective, else RI effective, else blended, line by line
  std::string usage_type;         // "" when the CUR gives none
  std::string pricing_term;       // "OnDemand" when the CUR gives none
  std::string region;             // "" when the table has no product_region column

  bool operator==(const ResourceCost&) const = default;
};

// A query that ended FAILED or CANCELLED: "Athena query {state}: {reason}".
class AthenaQueryFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A query still running after every poll.
class AthenaQueryTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AthenaClient {
 public:
  static constexpr int MAX_POLL_ITERATIONS = 30;
  static constexpr int POLL_INTERVAL_SECONDS = 10;
  static constexpr double AVG_DAYS_PER_MONTH = 30.44;
  // Bytes of id literals per query; Athena accepts query strings up to 256 KiB.
  static constexpr size_t MAX_ID_LIST_BYTES = 64 * 1024;

  struct Options {
    Sleeper sleeper = thread_sleeper();  // the wait between polls
  };

  AthenaClient(aws::Session& session, std::string database, std::string table,
               std::optional<std::string> output_location = std::nullopt, std::string region = "us-east-1");
  AthenaClient(aws::Session& session, std::string database, std::string table,
               std::optional<std::string> output_location, std::string region, Options options);
  virtual ~AthenaClient() = default;

  // Resource id -> its cost over the last lookback_days, scaled to a month.
  // Ids the CUR does not hold are absent.
  virtual std::map<std::string, ResourceCost> get_resource_costs(const std::vector<std::string>& resource_ids,
                                                                 int lookback_days = 30);
  // Total blended spend (tax included) over the last lookback_days, per month; 0.0 on failure.
  virtual double get_total_spend(int lookback_days = 30);
  // True when a one-row query on the table succeeds.
  virtual bool validate_table();

  // Internal steps, public for tests.
  // Rows of the result without Athena's header row; each row its cells' texts.
  std::vector<std::vector<std::string>> execute_query(const std::string& sql);
  std::string build_resource_cost_sql(const std::string& id_list, int lookback_days, bool include_region = true) const;
  std::string build_total_spend_sql(int lookback_days) const;
  std::string build_validation_sql() const;
  // 'text' with every single quote doubled.
  static std::string sql_string_literal(const std::string& text);
  // Whether the table has product_region: unknown until the first cost query.
  std::optional<bool> has_region() const { return has_region_; }

 private:
  std::string quoted_table() const;

  std::shared_ptr<aws::Client> client_;
  std::string database_;
  std::string table_;
  std::optional<std::string> output_location_;
  std::string region_;
  std::optional<bool> has_region_;
  Options options_;
};

}  // namespace quillmere
