// A test suite over one fake AWS endpoint serving `Suite::kScenario` (a path
// under the source tree), started once for the whole suite. Tests are
// skipped when the Python that runs the endpoint has no botocore, and fail
// with the endpoint's own error when it does not come up.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "aws/log.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_aws_server.hpp"

namespace quillmere::testing {

template <typename Suite>
class FakeAwsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    aws::set_logger_factory(&quillmere::get_logger);
    const std::string probe = std::string(QM_PYTHON) + " -c 'import botocore' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) {
      start_error_ = "skip: " + std::string(QM_PYTHON) + " has no botocore, which the fake endpoint needs";
      return;
    }
    try {
      server_ = new FakeAwsServer(std::string(QM_SOURCE_DIR) + "/" + Suite::kScenario);
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Derived suites call this first and stop when server_ is null.
  void SetUp() override {
    if (!server_) {
      if (start_error_.rfind("skip: ", 0) == 0) GTEST_SKIP() << start_error_.substr(6);
      FAIL() << start_error_;
    }
  }

  static inline FakeAwsServer* server_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace quillmere::testing
