#include "quillmere/app/session_factory.hpp"

#include <cstdlib>

namespace quillmere::app {

std::shared_ptr<aws::Session> make_aws_session(const AwsOptions&) {
  throw aws::CredentialsError("the AWS HTTP client is not built yet");
}

std::string default_region(const AwsOptions& options) {
  if (!options.region.empty()) return options.region;
  for (const char* var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "us-east-1";
}

}  // namespace quillmere::app
