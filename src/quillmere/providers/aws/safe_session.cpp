#include "quillmere/providers/aws/safe_session.hpp"

#include <array>
#include <stdexcept>

#include "aws/operation_index.hpp"
#include "aws/text.hpp"

namespace quillmere {

namespace {

struct NamedOp {
  std::string_view service;
  std::string_view operation;
};

// Listed calls that are not reads but that the scan itself needs through the
// guard: role assumption for organization scans, and Athena's query start
// (it writes only Athena's own result files; the query must be a SELECT).
constexpr std::array<NamedOp, 2> kAllowedNonReads = {{
    {"sts", "AssumeRole"},
    {"athena", "StartQueryExecution"},
}};

// Reads that hand out secret material or mint credentials (Redshift's can
// even create a database user); a cost scan never needs them, so they stay
// refused should anyone list them.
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

template <std::size_t N>
bool named_in(const std::array<NamedOp, N>& ops, std::string_view service, std::string_view operation) {
  for (const auto& op : ops) {
    if (op.service == service && op.operation == operation) return true;
  }
  return false;
}

bool is_query_start(std::string_view service, std::string_view operation) {
  return service == "athena" && operation == "StartQueryExecution";
}

std::string refusal_text(const std::string& service, const std::string& operation, const std::string& reason) {
  return "Quillmere is read-only: refused " + service + " " + operation + " (" + reason + ")";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Past blanks and comments from `pos`; npos inside an unterminated comment.
std::size_t skip_blanks_and_comments(std::string_view sql, std::size_t pos) {
  while (pos < sql.size()) {
    if (is_blank(sql[pos])) {
      ++pos;
    } else if (sql.substr(pos, 2) == "--") {
      const std::size_t eol = sql.find('\n', pos);
      pos = eol == std::string_view::npos ? sql.size() : eol + 1;
    } else if (sql.substr(pos, 2) == "/*") {
      const std::size_t end = sql.find("*/", pos + 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      pos = end + 2;
    } else {
      break;
    }
  }
  return pos;
}

// Past the literal or quoted name opening at `pos`; npos when it never closes.
std::size_t skip_quoted(std::string_view sql, std::size_t pos) {
  const char quote = sql[pos];
  for (std::size_t i = pos + 1; i < sql.size(); ++i) {
    if (sql[i] != quote) continue;
    if (i + 1 < sql.size() && sql[i + 1] == quote) {
      ++i;  // a doubled quote stands for itself
      continue;
    }
    return i + 1;
  }
  return std::string_view::npos;
}

class SafeClient : public aws::Client {
 public:
  explicit SafeClient(std::shared_ptr<aws::Client> inner) : inner_(std::move(inner)) {}

  const std::string& service() const override { return inner_->service(); }
  const std::string& region() const override { return inner_->region(); }

  aws::Json call(const std::string& operation, const aws::Json& params) override {
    guard(operation, params);
    return inner_->call(operation, params);
  }

  void paginate_each(const std::string& operation, const aws::Json& params,
                     const std::function<bool(const aws::Json&)>& on_page) override {
    guard(operation, params);
    inner_->paginate_each(operation, params, on_page);
  }

  std::string generate_presigned_url(const std::string& operation, const aws::Json& params,
                                     int expires_in_seconds) override {
    if (!is_presign_allowed(inner_->service(), operation)) throw ReadOnlyViolation(inner_->service(), operation);
    return inner_->generate_presigned_url(operation, params, expires_in_seconds);
  }

 private:
  void guard(const std::string& operation, const aws::Json& params) const {
    const std::string& service = inner_->service();
    if (!is_read_only_operation(service, operation)) throw ReadOnlyViolation(service, operation);
    if (is_query_start(service, operation)) {
      const auto sql = params.is_object() ? params.find("QueryString") : params.end();
      if (sql == params.end() || !sql->is_string() || !is_single_select_statement(sql->get_ref<const std::string&>())) {
        throw ReadOnlyViolation(service, operation, "only a single SELECT statement may be run");
      }
    }
  }

  std::shared_ptr<aws::Client> inner_;
};

}  // namespace

ReadOnlyViolation::ReadOnlyViolation(const std::string& service, const std::string& operation,
                                     const std::string& reason)
    : aws::Error(refusal_text(service, operation, reason)), service_(service), operation_(operation) {}

namespace {

bool read_only_by_the_lists(const std::string& service, const std::string& operation) {
  if (named_in(kRefused, service, operation)) return false;
  const aws::ListedOperation* listed = aws::find_listed_operation(service, operation);
  if (!listed) return false;
  return listed->access == aws::Access::read || named_in(kAllowedNonReads, service, operation);
}

}  // namespace

bool is_read_only_operation(const std::string& service, const std::string& operation) {
  // A scan calls one operation many times in a row; each thread keeps its
  // last answer rather than searching the whole list again for every call.
  struct Last {
    std::string service, operation;
    bool answer = false;
    bool valid = false;
  };
  thread_local Last last;
  if (last.valid && last.operation == operation && last.service == service) return last.answer;
  const bool answer = read_only_by_the_lists(service, operation);
  last.valid = false;  // stays unset should a copy below throw
  last.service = service;
  last.operation = operation;
  last.answer = answer;
  last.valid = true;
  return answer;
}

bool is_presign_allowed(const std::string& service, const std::string& operation) {
  return service == "s3" && operation == "GetObject";
}

bool is_single_select_statement(std::string_view sql) {
  constexpr std::string_view kSelect = "select";
  std::size_t pos = skip_blanks_and_comments(sql, 0);
  if (pos == std::string_view::npos || !aws::text::iequals(sql.substr(pos, kSelect.size()), kSelect)) return false;
  pos += kSelect.size();
  if (pos < sql.size() && is_word_char(sql[pos])) return false;  // SELECTED, SELECT_x

  while (pos < sql.size()) {
    const char c = sql[pos];
    if (c == '\'' || c == '"') {
      pos = skip_quoted(sql, pos);
      if (pos == std::string_view::npos) return false;
    } else if (sql.substr(pos, 2) == "--" || sql.substr(pos, 2) == "/*") {
      pos = skip_blanks_and_comments(sql, pos);
      if (pos == std::string_view::npos) return false;
    } else if (c == ';') {
      return skip_blanks_and_comments(sql, pos + 1) == sql.size();
    } else {
      ++pos;
    }
  }
  return true;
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
