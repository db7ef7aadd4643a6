// Shared set-up of the data-client wire tests: one fake AWS endpoint per
// test suite (both scenario files merged), and per test an environment
// that points an HttpSession at it. Faults in the scenario are tied to the
// account of one access key, so each test sees only its own faults whatever
// order the tests run in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "aws/http_session.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_aws_server.hpp"

namespace quillmere::e2e {

using aws::Json;
using quillmere::testing::FakeAwsServer;

// Sets variables of the process environment and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    saved_.clear();
  }

 private:
  void remember(const std::string& name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* v = ::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class DataClientsE2E : public ::testing::Test {
 protected:
  // A fresh server per test suite (and per --gtest_repeat round), so that
  // spent faults never carry over.
  static void SetUpTestSuite() {
    start_error() = "";
    quillmere::route_aws_logs();
    const std::string probe = std::string(QM_PYTHON) + " -c 'import botocore' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      start_error() = "skip: " + std::string(QM_PYTHON) + " has no botocore, which the fake endpoint needs";
      return;
    }
    const std::string dir = std::string(QM_SOURCE_DIR) + "/tests/e2e/data_clients/";
    try {
      server_slot() =
          std::make_unique<FakeAwsServer>(FakeAwsServer::options({dir + "cost_explorer.json", dir + "athena.json"}));
    } catch (const std::exception& e) {
      start_error() = e.what();
    }
  }
  static void TearDownTestSuite() { server_slot().reset(); }

  static FakeAwsServer* server() { return server_slot().get(); }
  static std::unique_ptr<FakeAwsServer>& server_slot() {
    static std::unique_ptr<FakeAwsServer> s;
    return s;
  }
  static std::string& start_error() {
    static std::string e;
    return e;
  }

  void SetUp() override {
    if (!server()) {
      if (start_error().rfind("skip: ", 0) == 0) GTEST_SKIP() << start_error().substr(6);
      FAIL() << start_error();
    }
    mark_ = server()->calls().size();
  }

  // The process environment of a client signing with this key; anything
  // that could lead the session elsewhere is cleared for the test.
  void use_credentials(const std::string& key, const std::string& secret) {
    for (const char* name :
         {"AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_DEFAULT_REGION",
          "AWS_ENDPOINT_URL_CE", "AWS_ENDPOINT_URL_COST_EXPLORER", "AWS_ENDPOINT_URL_ATHENA", "AWS_ROLE_ARN",
          "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CA_BUNDLE", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
          "http_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(name);
    }
    for (const auto& [k, v] : server()->client_environment(key, secret)) env_.set(k, v);
  }

  // A session built from the environment; the retry layer's back-off waits
  // are recorded instead of slept.
  std::shared_ptr<aws::HttpSession> session() {
    aws::SessionOptions o;
    o.retry.sleeper = [this](std::chrono::milliseconds d) { transport_sleeps_.push_back(d); };
    return std::make_shared<aws::HttpSession>(o);
  }

  // This test's calls of one operation, in order.
  std::vector<Json> calls_of(const std::string& operation) const {
    std::vector<Json> out;
    const auto all = server()->calls();
    for (size_t i = mark_; i < all.size(); ++i) {
      if (all[i].value("operation", "") == operation) out.push_back(all[i]);
    }
    return out;
  }

  ScopedEnv env_;
  size_t mark_ = 0;
  std::vector<std::chrono::milliseconds> transport_sleeps_;
};

}  // namespace quillmere::e2e
