#include "quillmere/app/session_factory.hpp"

#include "aws/http_session.hpp"

namespace quillmere::app {

namespace {
aws::SessionOptions session_options(const AwsOptions& options) {
  aws::SessionOptions o;
  o.profile = options.profile;
  o.region = options.region;
  return o;
}
}  // namespace

std::shared_ptr<aws::Session> make_aws_session(const AwsOptions& options) {
  return std::make_shared<aws::HttpSession>(session_options(options));
}

std::string default_region(const AwsOptions& options) {
  try {
    aws::HttpSession session(session_options(options));
    const std::string r = session.region_name();
    if (!r.empty()) return r;
  } catch (const std::exception&) {
    // An unreadable profile leaves the default.
  }
  return "us-east-1";
}

}  // namespace quillmere::app
