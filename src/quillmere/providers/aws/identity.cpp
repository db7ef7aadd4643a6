#include "quillmere/providers/aws/identity.hpp"

#include <stdexcept>

namespace quillmere {

std::string caller_account_id(aws::Client& sts) {
  const auto identity = sts.call("GetCallerIdentity");
  const auto account = identity.find("Account");
  if (account == identity.end() || !account->is_string() || account->get<std::string>().empty()) {
    throw std::runtime_error("GetCallerIdentity reply has no Account");
  }
  return account->get<std::string>();
}

}  // namespace quillmere
