// What an organization scan needs from AWS Organizations before any rule
// runs: the active member accounts, and a session inside a member account
// obtained by assuming a named role there. Both work from the management
// account's (or a delegated administrator's) session, make only reads and
// AssumeRole, and log nothing on failure: callers report.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/session.hpp"

namespace quillmere {

// Role session name of every assumed-role session; the member role's trust
// policy conditions on the same constant.
inline constexpr const char* QUILLMERE_SESSION_NAME = "quillmere-scanner";

struct AccountInfo {
  std::string account_id;
  std::string account_name;  // empty when AWS gives none
  std::string email;         // empty when AWS gives none
  std::string status;        // "ACTIVE" in what discover_accounts returns

  bool operator==(const AccountInfo&) const = default;
};

// AWS refused, by the error's text: "AccessDenied" (case-sensitive; a service
// error's text carries its code) or "not authorized" in any letter case.
bool is_access_denied_error(const std::exception& error);

// Every ACTIVE account, in the order AWS lists them, over all pages.
// Throws PermissionError when the client cannot be made or the listing is
// denied, std::invalid_argument when no account is active; any other error
// of the listing reaches the caller unchanged.
std::vector<AccountInfo> discover_accounts(aws::Session& session);

// A read-only session holding the temporary credentials of
// arn:aws:iam::<account_id>:role/<role_name> (one hour, not refreshed).
// ExternalId is sent only when non-empty. Throws PermissionError when the
// assumption is denied; other errors reach the caller unchanged.
std::shared_ptr<aws::Session> assume_role_session(aws::Session& session, const std::string& account_id,
                                                  const std::string& role_name,
                                                  const std::optional<std::string>& external_id = std::nullopt);

}  // namespace quillmere
