#include <gtest/gtest.h>

#include "aws/errors.hpp"
#include "aws/retry.hpp"

namespace {

TEST(Retry, ClassifiesErrorsAsTheStandardModeDoes) {
  using K = aws::RetryKind;
  struct Row {
    std::string code;
    int status;
    K kind;
  } rows[] = {
      {"Throttling", 400, K::kThrottling},
      {"ThrottlingException", 400, K::kThrottling},
      {"RequestLimitExceeded", 503, K::kThrottling},
      {"SlowDown", 503, K::kThrottling},
      {"TooManyRequestsException", 429, K::kThrottling},
      {"Whatever", 429, K::kThrottling},
      {"InternalError", 500, K::kTransient},
      {"ServiceUnavailable", 503, K::kTransient},
      {"BadGateway", 502, K::kTransient},
      {"GatewayTimeout", 504, K::kTransient},
      {"RequestTimeout", 400, K::kTransient},
      {"NotImplemented", 501, K::kNone},
      {"AccessDenied", 403, K::kNone},
      {"ValidationError", 400, K::kNone},
      {"ExpiredToken", 400, K::kNone},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(aws::classify_error(aws::ServiceError(r.code, "m", "Op", r.status)), r.kind);
  }
  EXPECT_EQ(aws::classify_error(aws::TransportError("reset")), K::kTransient);
  EXPECT_EQ(aws::classify_error(aws::TransportError("slow", true)), K::kTimeout);
  EXPECT_EQ(aws::classify_error(std::runtime_error("parse")), K::kNone);
  EXPECT_EQ(aws::classify_error(aws::CredentialsError("none")), K::kNone);
}

TEST(Retry, FullJitterExponentialBackoffCappedAt20Seconds) {
  const std::chrono::milliseconds cap{20000};
  EXPECT_EQ(aws::backoff_delay(1, 0.5, cap).count(), 500);
  EXPECT_EQ(aws::backoff_delay(2, 0.5, cap).count(), 1000);
  EXPECT_EQ(aws::backoff_delay(3, 0.5, cap).count(), 2000);
  EXPECT_EQ(aws::backoff_delay(1, 0.0, cap).count(), 0);
  EXPECT_EQ(aws::backoff_delay(10, 0.99, cap).count(), 20000);
  EXPECT_EQ(aws::backoff_delay(1000, 1.0, cap).count(), 20000);
}

TEST(Retry, QuotaDrainsAndRefills) {
  aws::RetryQuota q;
  int taken = 0;
  while (q.acquire(aws::RetryKind::kTimeout) != 0) ++taken;
  EXPECT_EQ(taken, aws::RetryQuota::kCapacity / aws::RetryQuota::kTimeoutCost);
  EXPECT_EQ(q.acquire(aws::RetryKind::kThrottling), 0);
  q.release(aws::RetryQuota::kRetryCost);
  EXPECT_EQ(q.acquire(aws::RetryKind::kThrottling), aws::RetryQuota::kRetryCost);
  for (int i = 0; i < 1000; ++i) q.release(1);
  EXPECT_EQ(q.available(), aws::RetryQuota::kCapacity);
}

}  // namespace
