// Where signing credentials come from, in the AWS CLI's order:
//   environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//     skipped when a profile is chosen explicitly),
//   the profile's role (role_arn with source_profile or credential_source,
//     external_id, role_session_name, duration_seconds),
//   web identity (AWS_ROLE_ARN + AWS_WEB_IDENTITY_TOKEN_FILE, or the
//     profile's role_arn + web_identity_token_file),
//   static keys of the credentials file, the profile's credential_process,
//   static keys of the config file,
//   ECS container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or
//     _FULL_URI, with AWS_CONTAINER_AUTHORIZATION_TOKEN[_FILE]),
//   EC2 instance metadata (IMDSv2; AWS_EC2_METADATA_DISABLED honoured).
// Temporary credentials are fetched again before they expire; providers
// are thread-safe. Secrets never appear in logs or error texts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aws/endpoints.hpp"
#include "aws/ini.hpp"
#include "aws/session.hpp"

namespace aws {

class Transport;

using Clock = std::function<std::chrono::system_clock::time_point()>;

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Current credentials; throws CredentialsError when none can be had.
  virtual Credentials get() = 0;
  // The same, shared instead of copied: a signer asks at every request.
  virtual std::shared_ptr<const Credentials> get_shared() { return std::make_shared<const Credentials>(get()); }
  // Where they come from: "explicit", "environment", "assume-role",
  // "assume-role-with-web-identity", "shared-credentials-file",
  // "custom-process", "config-file", "container-role", "iam-role".
  virtual std::string source() const = 0;
};

class StaticCredentialsProvider : public CredentialsProvider {
 public:
  StaticCredentialsProvider(Credentials credentials, std::string source);
  Credentials get() override { return *credentials_; }
  std::shared_ptr<const Credentials> get_shared() override { return credentials_; }
  std::string source() const override { return source_; }

 private:
  std::shared_ptr<const Credentials> credentials_;
  std::string source_;
};

// Holds credentials from `fetch` and fetches again when they come within
// 15 minutes of expiry (a failure then keeps the old ones, with a warning,
// and is not retried for 30 s) or within 10 minutes (a failure then throws).
class RefreshingCredentialsProvider : public CredentialsProvider {
 public:
  using Fetch = std::function<Credentials()>;
  static constexpr std::chrono::minutes kAdvisory{15};
  static constexpr std::chrono::minutes kMandatory{10};

  RefreshingCredentialsProvider(std::string source, Fetch fetch, Clock clock = {});
  Credentials get() override { return *get_shared(); }
  std::shared_ptr<const Credentials> get_shared() override;
  std::string source() const override { return source_; }

 private:
  std::string source_;
  Fetch fetch_;
  Clock clock_;
  std::mutex mu_;
  std::shared_ptr<const Credentials> current_;
  std::chrono::system_clock::time_point last_failed_attempt_{};
};

// Makes an STS client for credential providers: signed by `signer`, or
// unsigned when it is null (AssumeRoleWithWebIdentity).
using StsClientFactory = std::function<std::shared_ptr<Client>(std::shared_ptr<CredentialsProvider> signer)>;

struct CredentialChainContext {
  EnvLookup env;
  SharedConfig config;
  std::string profile = "default";
  bool profile_explicit = false;  // given by the caller, not by AWS_PROFILE
  std::shared_ptr<Transport> transport;  // container and instance metadata
  StsClientFactory sts;
  Clock clock;
};

// The first provider of the chain that has credentials. Throws
// CredentialsError when none has, or when the configuration is broken (a
// missing source_profile, a loop of profiles, partial keys...).
std::shared_ptr<CredentialsProvider> resolve_credential_chain(const CredentialChainContext& context);

// Resolves the chain at the first get() (so making a session costs no
// network calls) and remembers the outcome: success for good, a failure
// for a minute (so a scan does not probe instance metadata per call).
class DeferredChainProvider : public CredentialsProvider {
 public:
  explicit DeferredChainProvider(CredentialChainContext context);
  Credentials get() override;
  std::shared_ptr<const Credentials> get_shared() override;
  std::string source() const override;  // "" before resolution

 private:
  std::shared_ptr<CredentialsProvider> resolve();
  CredentialChainContext context_;
  mutable std::mutex mu_;
  std::shared_ptr<CredentialsProvider> resolved_;
  std::optional<std::string> failure_;
  std::chrono::steady_clock::time_point failed_at_{};
};

// Pieces of the chain, public for tests. Each returns nullptr when its
// source is not configured.
std::shared_ptr<CredentialsProvider> environment_credentials(const EnvLookup& env);
std::shared_ptr<CredentialsProvider> container_credentials(const CredentialChainContext& context);
std::shared_ptr<CredentialsProvider> instance_metadata_credentials(const CredentialChainContext& context);

// Credentials from an STS reply's "Credentials" member.
Credentials credentials_from_sts(const Json& reply);
// Runs a credential_process command line (no shell) and reads its JSON.
Credentials run_credential_process(const std::string& command_line);
// Reads what a credential_process printed; `program` names it in errors.
Credentials credential_process_output(const std::string& output, const std::string& program);
// Splits a command line as a POSIX shell would split words (quotes and
// backslashes), without expanding anything.
std::vector<std::string> split_command_line(const std::string& command_line);

}  // namespace aws
