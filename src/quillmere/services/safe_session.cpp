#include "quillmere/services/safe_session.hpp"

#include <array>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace quillmere {

namespace {

// Operation-name prefixes that only read. The next character must start a
// new word ("GetObject", not "Getaway").
constexpr std::array<std::string_view, 7> kReadPrefixes = {"Describe", "List", "Get",  "Head",
                                                           "Lookup",   "Search", "BatchGet"};

struct NamedOp {
  std::string_view service;
  std::string_view operation;
};

// Calls outside the prefixes that the scan itself needs: role assumption for
// organization scans, Athena's query calls (they write only Athena's own
// result files), and log-event search.
constexpr std::array<NamedOp, 3> kAllowed = {{
    {"sts", "AssumeRole"},
    {"athena", "StartQueryExecution"},
    {"logs", "FilterLogEvents"},
}};

// "Get" calls that hand out secret material or mint credentials (Redshift's
// can even create a database user); a cost scan never needs them.
constexpr std::array<NamedOp, 9> kRefused = {{
    {"secretsmanager", "GetSecretValue"},
    {"secretsmanager", "BatchGetSecretValue"},
    {"ssm", "GetParameter"},
    {"ssm", "GetParameters"},
    {"ssm", "GetParametersByPath"},
    {"ec2", "GetPasswordData"},
    {"ecr", "GetAuthorizationToken"},
    {"redshift", "GetClusterCredentials"},
    {"redshift", "GetClusterCredentialsWithIAM"},
}};

bool has_word_prefix(std::string_view op, std::string_view prefix) {
  if (op.size() <= prefix.size() || op.substr(0, prefix.size()) != prefix) return false;
  const unsigned char next = static_cast<unsigned char>(op[prefix.size()]);
  return std::isupper(next) || std::isdigit(next);
}

std::string refusal_text(const std::string& service, const std::string& operation) {
  return "Quillmere is read-only: refused " + service + " " + operation +
         " (only read operations are allowed through this session)";
}

class SafeClient : public aws::Client {
 public:
  explicit SafeClient(std::shared_ptr<aws::Client> inner) : inner_(std::move(inner)) {}

  const std::string& service() const override { return inner_->service(); }
  const std::string& region() const override { return inner_->region(); }

  aws::Json call(const std::string& operation, const aws::Json& params) override {
    guard(operation);
    return inner_->call(operation, params);
  }

  void paginate_each(const std::string& operation, const aws::Json& params,
                     const std::function<bool(const aws::Json&)>& on_page) override {
    guard(operation);
    inner_->paginate_each(operation, params, on_page);
  }

  std::string generate_presigned_url(const std::string& operation, const aws::Json& params,
                                     int expires_in_seconds) override {
    if (!is_presign_allowed(inner_->service(), operation)) throw ReadOnlyViolation(inner_->service(), operation);
    return inner_->generate_presigned_url(operation, params, expires_in_seconds);
  }

 private:
  void guard(const std::string& operation) const {
    if (!is_read_only_operation(inner_->service(), operation)) throw ReadOnlyViolation(inner_->service(), operation);
  }

  std::shared_ptr<aws::Client> inner_;
};

}  // namespace

ReadOnlyViolation::ReadOnlyViolation(const std::string& service, const std::string& operation)
    : aws::Error(refusal_text(service, operation)), service_(service), operation_(operation) {}

bool is_read_only_operation(const std::string& service, const std::string& operation) {
  for (const auto& r : kRefused) {
    if (r.service == service && r.operation == operation) return false;
  }
  for (const auto& a : kAllowed) {
    if (a.service == service && a.operation == operation) return true;
  }
  for (const auto prefix : kReadPrefixes) {
    if (has_word_prefix(operation, prefix)) return true;
  }
  return false;
}

bool is_presign_allowed(const std::string& service, const std::string& operation) {
  return service == "s3" && operation == "GetObject";
}

SafeSession::SafeSession(std::shared_ptr<aws::Session> session) : session_(std::move(session)) {
  if (!session_) throw std::invalid_argument("SafeSession needs a session to wrap");
}

std::shared_ptr<aws::Client> SafeSession::client(const std::string& service, const std::string& region) {
  return std::make_shared<SafeClient>(session_->client(service, region));
}

std::string SafeSession::region_name() const { return session_->region_name(); }

std::shared_ptr<aws::Session> SafeSession::with_credentials(const aws::Credentials& credentials) const {
  return std::make_shared<SafeSession>(session_->with_credentials(credentials));
}

}  // namespace quillmere
