// In-process stand-in for an AWS session: canned replies per service,
// region and operation, injectable errors, and a record of every call.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "aws/session.hpp"

namespace quillmere::testing {

struct RecordedCall {
  std::string service;
  std::string region;
  std::string operation;
  aws::Json params;
};

class FakeSession : public aws::Session, public std::enable_shared_from_this<FakeSession> {
 public:
  using Handler = std::function<aws::Json(const aws::Json& params)>;

  explicit FakeSession(std::string default_region = "us-east-1") : default_region_(std::move(default_region)) {}

  // region "*" matches every region. A later registration replaces an earlier one.
  FakeSession& reply(const std::string& service, const std::string& region, const std::string& operation,
                     aws::Json reply);
  // Successive pages for paginate(); call() serves the first.
  FakeSession& pages(const std::string& service, const std::string& region, const std::string& operation,
                     std::vector<aws::Json> pages);
  FakeSession& error(const std::string& service, const std::string& region, const std::string& operation,
                     const std::string& code, const std::string& message = "denied", int http_status = 400);
  // Full control: the handler sees the params and may throw.
  FakeSession& handler(const std::string& service, const std::string& region, const std::string& operation,
                       Handler h);

  std::shared_ptr<aws::Client> client(const std::string& service, const std::string& region = "") override;
  std::string region_name() const override { return default_region_; }

  std::vector<RecordedCall> calls() const;
  int count(const std::string& service, const std::string& operation) const;
  // Which clients were made, as (service, region).
  std::vector<std::pair<std::string, std::string>> clients_made() const;

  // Serves one call (used by the clients it makes).
  aws::Json serve(const std::string& service, const std::string& region, const std::string& operation,
                  const aws::Json& params, int page);
  int page_count(const std::string& service, const std::string& region, const std::string& operation) const;

 private:
  struct Entry {
    std::vector<aws::Json> pages;
    Handler handler;
  };
  const Entry* find(const std::string& service, const std::string& region, const std::string& operation) const;

  std::string default_region_;
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, Entry> entries_;
  std::vector<RecordedCall> calls_;
  std::vector<std::pair<std::string, std::string>> clients_;
};

}  // namespace quillmere::testing
