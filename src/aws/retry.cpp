#include "aws/retry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "aws/errors.hpp"

namespace aws {

RetryKind classify_error(const std::exception& error) {
  if (const auto* t = dynamic_cast<const TransportError*>(&error)) {
    return t->timed_out() ? RetryKind::kTimeout : RetryKind::kTransient;
  }
  if (const auto* s = dynamic_cast<const ServiceError*>(&error)) {
    if (s->is_throttling()) return RetryKind::kThrottling;
    static constexpr std::array<std::string_view, 4> kTransientCodes = {
        "RequestTimeout", "RequestTimeoutException", "PriorRequestNotComplete", "EC2ThrottledException"};
    for (auto c : kTransientCodes) {
      if (s->code() == c) return RetryKind::kTransient;
    }
    const int st = s->http_status();
    if (st == 500 || st == 502 || st == 503 || st == 504) return RetryKind::kTransient;
  }
  return RetryKind::kNone;
}

std::chrono::milliseconds backoff_delay(int failed_attempts, double random01, std::chrono::milliseconds max_backoff) {
  const double r = std::clamp(random01, 0.0, 1.0);
  const double base_ms = 1000.0 * std::ldexp(1.0, std::clamp(failed_attempts - 1, 0, 30));
  const double ms = std::min(r * base_ms, static_cast<double>(max_backoff.count()));
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

int RetryQuota::acquire(RetryKind kind) {
  const int cost = kind == RetryKind::kTimeout ? kTimeoutCost : kRetryCost;
  std::lock_guard<std::mutex> lock(mu_);
  if (tokens_ < cost) return 0;
  tokens_ -= cost;
  return cost;
}

void RetryQuota::release(int tokens) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_ = std::min(kCapacity, tokens_ + tokens);
}

int RetryQuota::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_;
}

}  // namespace aws
