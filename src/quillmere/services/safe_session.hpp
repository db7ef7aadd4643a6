// A read-only guard around a session: every client it makes refuses any
// operation outside an allow-list of reads (names starting Describe, List,
// Get, Head, Lookup, Search or BatchGet, plus logs FilterLogEvents, Athena's
// StartQueryExecution and STS AssumeRole), so a scan can never change a
// customer's resources. The few Get calls that hand out secrets or mint
// credentials are refused too. A refused call throws ReadOnlyViolation before
// anything is sent; only S3 GetObject may be presigned. The scan archive
// writes its own objects through wrapped(), the unguarded session.
#pragma once

#include <memory>
#include <string>

#include "aws/session.hpp"

namespace quillmere {

// what(): "Quillmere is read-only: refused <service> <Operation> ..."
class ReadOnlyViolation : public aws::Error {
 public:
  ReadOnlyViolation(const std::string& service, const std::string& operation);
  const std::string& service() const noexcept { return service_; }
  const std::string& operation() const noexcept { return operation_; }

 private:
  std::string service_, operation_;
};

// Whether the guard lets `operation` of `service` through.
bool is_read_only_operation(const std::string& service, const std::string& operation);
// Whether a presigned URL may be made for it (S3 GetObject only).
bool is_presign_allowed(const std::string& service, const std::string& operation);

class SafeSession : public aws::Session {
 public:
  // Throws std::invalid_argument for a null session.
  explicit SafeSession(std::shared_ptr<aws::Session> session);

  std::shared_ptr<aws::Client> client(const std::string& service, const std::string& region = "") override;
  std::string region_name() const override;
  // A SafeSession around the wrapped session's with_credentials().
  std::shared_ptr<aws::Session> with_credentials(const aws::Credentials& credentials) const override;

  // The unguarded session (for the scan archive's own writes).
  const std::shared_ptr<aws::Session>& wrapped() const noexcept { return session_; }

 private:
  std::shared_ptr<aws::Session> session_;
};

}  // namespace quillmere
