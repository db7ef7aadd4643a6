// Monthly unit prices for the cost estimator. A look-up asks the AWS Price
// List service (GetProducts, us-east-1) and falls back to the shipped price
// table when that call is denied, fails, or finds no single on-demand price;
// each key that falls back is warned about once, and a key that fell back
// because the call itself failed is kept for the scan's record. Every answer, found or not,
// is kept for the life of the client, so each key costs at most one query.
// After an access-denied reply no further queries are made. Without a
// session only the shipped table answers (one INFO line says so).
// Safe to call from several threads at once.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/session.hpp"

namespace quillmere {

class SnapshotLoader;

// A price look-up whose Price List call failed (denied, throttled past its
// retries, unreachable): the price used instead came from the shipped table,
// or there was none.
struct FailedPriceLookup {
  std::string what;        // "ec2_volume/gp2 in us-east-1"
  std::string region;
  std::string error_code;  // the service's code, "TransportError", ...
  std::string action;      // "estimated from the shipped list price (as of ...)" or "unpriced"
};

// The empty attribute set (no extra filters), shared so that a look-up
// without attributes builds no JSON object.
const nlohmann::json& no_price_attributes();

class PricingClient {
 public:
  explicit PricingClient(std::shared_ptr<aws::Session> session = nullptr);
  // For tests: an explicit table instead of the shipped one.
  PricingClient(std::shared_ptr<aws::Session> session, std::shared_ptr<const SnapshotLoader> table);
  virtual ~PricingClient();

  PricingClient(const PricingClient&) = delete;
  PricingClient& operator=(const PricingClient&) = delete;

  // The price of one unit for one month in USD, or nullopt when unknown:
  //   "ec2_volume" / volume type ("gp2", "gp3", "io1", "io2", "st1", "sc1", "standard"): per GB-month
  //   "cloudwatch_log_group" / "storage_per_gb_month": per GB-month stored
  //   "eip" / "_default": per public IPv4 address-month
  // `attributes` (name -> text) narrow the Price List query as extra
  // TERM_MATCH filters. Throws only when the shipped table cannot be read.
  virtual std::optional<double> get_price(const std::string& resource_type, const std::string& region,
                                          const std::string& variant,
                                          const nlohmann::json& attributes = no_price_attributes()) const;

  // Every look-up so far whose Price List call failed, in the order they failed.
  std::vector<FailedPriceLookup> failed_lookups() const;

 private:
  std::optional<double> look_up(const std::string& resource_type, const std::string& region,
                                const std::string& variant, const nlohmann::json& attributes) const;
  std::optional<double> query_price_list(const std::string& resource_type, const std::string& region,
                                         const std::string& variant, const nlohmann::json& attributes,
                                         std::string& why_not, std::string& error_code) const;
  std::optional<double> table_price(const std::string& resource_type, const std::string& region,
                                    const std::string& variant) const;

  std::shared_ptr<aws::Session> session_;
  std::shared_ptr<const SnapshotLoader> table_;
  mutable std::mutex mu_;
  // A key's answer once known (ready), else the future of the look-up under way.
  struct CachedPrice {
    std::shared_future<std::optional<double>> pending;
    bool ready = false;
    std::optional<double> price;
  };
  mutable std::map<std::string, CachedPrice> cache_;
  mutable std::atomic<bool> access_denied_{false};
  mutable std::vector<FailedPriceLookup> failed_;
  mutable std::once_flag table_only_note_;
};

}  // namespace quillmere
