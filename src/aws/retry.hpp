// The AWS SDKs' "standard" retry mode: transient errors (no reply, 500,
// 502, 503, 504, RequestTimeout...) and throttling are retried, 3 attempts
// in all, with full-jitter exponential back-off random(0,1) * 2^(n-1) s
// capped at 20 s, under a retry quota (500 tokens, 5 per retry, 10 per
// retry after a time-out, 1 back for a first-try success). The sleeper and
// the random source are injectable so tests do not wait.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>

namespace aws {

using Sleeper = std::function<void(std::chrono::milliseconds)>;
using RandomSource = std::function<double()>;  // uniform in [0, 1)

struct RetryOptions {
  int max_attempts = 3;
  std::chrono::milliseconds max_backoff{20000};
  Sleeper sleeper;       // default: std::this_thread::sleep_for
  RandomSource random;   // default: a per-thread generator
};

enum class RetryKind { kNone, kTransient, kThrottling, kTimeout };

// How an error thrown by one attempt may be retried.
RetryKind classify_error(const std::exception& error);

// The wait before the next attempt after `failed_attempts` (>= 1) failures.
std::chrono::milliseconds backoff_delay(int failed_attempts, double random01, std::chrono::milliseconds max_backoff);

class RetryQuota {
 public:
  static constexpr int kCapacity = 500;
  static constexpr int kRetryCost = 5;
  static constexpr int kTimeoutCost = 10;

  // Takes the tokens for one retry; 0 when the quota is exhausted.
  int acquire(RetryKind kind);
  // After a success: returns a retry's tokens, or 1 for a first-try success.
  void release(int tokens);
  int available() const;

 private:
  mutable std::mutex mu_;
  int tokens_ = kCapacity;
};

}  // namespace aws
