#include "aws/session.hpp"

namespace aws {

std::vector<Json> Client::paginate(const std::string& operation, const Json& params) {
  std::vector<Json> pages;
  paginate_each(operation, params, [&](const Json& page) {
    pages.push_back(page);
    return true;
  });
  return pages;
}

std::string Client::generate_presigned_url(const std::string& operation, const Json&, int) {
  throw Error("presigned URLs are not supported by this client (" + service() + " " + operation + ")");
}

std::shared_ptr<Session> Session::with_credentials(const Credentials&) const {
  throw Error("this session cannot take other credentials");
}

}  // namespace aws
