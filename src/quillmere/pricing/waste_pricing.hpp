// Cost estimation module with discount factor support.
//
// CostEstimator calculates monthly and adjusted waste estimates: it wraps the
// pricing client and applies an optional discount factor to produce
// adjusted_monthly_waste_usd. Immutable after construction, no cache (every
// estimate asks the pricing client again), safe to share between threads as
// far as the pricing client is.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillmere {

class PricingClient;
const nlohmann::json& no_price_attributes();

class CostEstimator {
 public:
  // The pricing client must outlive the estimator. discount_factor is the
  // fraction taken off list prices (0.15: the customer pays 85 %); it is
  // stored as given, without a range check.
  explicit CostEstimator(const PricingClient& pricing_client, std::optional<double> discount_factor = std::nullopt);

  // Unit price x quantity, rounded to 4 places; absent when the pricing
  // client has no price. Errors of the pricing client pass through.
  std::optional<double> estimate_monthly_waste(const std::string& resource_type, const std::string& region,
                                               const std::string& variant = "_default", double quantity = 1.0,
                                               const nlohmann::json& attributes = no_price_attributes()) const;

  // monthly_waste x (1 - discount), rounded to 4 places; absent without a discount factor.
  std::optional<double> apply_discount(double monthly_waste) const;

  std::optional<double> discount_factor() const { return discount_factor_; }

 private:
  const PricingClient& pricing_;
  const std::optional<double> discount_factor_;
};

}  // namespace quillmere
