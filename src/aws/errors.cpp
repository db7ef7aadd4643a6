#include "aws/errors.hpp"

#include <array>
#include <string_view>

namespace aws {

namespace {
std::string render(const std::string& code, const std::string& message, const std::string& operation) {
  std::string s = "An error occurred (" + code + ")";
  if (!operation.empty()) s += " when calling the " + operation + " operation";
  s += ": " + message;
  return s;
}
}  // namespace

ServiceError::ServiceError(std::string code, std::string message, std::string operation, int http_status,
                           std::string request_id)
    : Error(render(code, message, operation)),
      code_(std::move(code)),
      message_(std::move(message)),
      operation_(std::move(operation)),
      http_status_(http_status),
      request_id_(std::move(request_id)) {}

bool ServiceError::is_access_denied() const noexcept {
  static constexpr std::array<std::string_view, 6> kCodes = {
      "AccessDenied", "AccessDeniedException", "UnauthorizedOperation", "AuthorizationError",
      "UnauthorizedException", "AccessDeniedForDependencyException"};
  for (auto c : kCodes) {
    if (code_ == c) return true;
  }
  return false;
}

bool ServiceError::is_throttling() const noexcept {
  static constexpr std::array<std::string_view, 12> kCodes = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
      "SlowDown"};
  for (auto c : kCodes) {
    if (code_ == c) return true;
  }
  return http_status_ == 429;
}

}  // namespace aws
