// The account id behind a session's credentials, as the rules read it.
#pragma once

#include <string>

#include "aws/session.hpp"

namespace quillmere {

// GetCallerIdentity's "Account". A reply without it is malformed and throws
// std::runtime_error; service errors reach the caller.
std::string caller_account_id(aws::Client& sts);

}  // namespace quillmere
