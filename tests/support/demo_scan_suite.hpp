// A test suite over one scan of the demo account, run once for the whole
// suite: `Suite::kScanArgs` are the scan's own arguments (the tenant "acme"
// and the output file are added). The scan's JSON is {} when it did not
// exit 0, so that each test reports the failed run itself.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/demo_account.hpp"

namespace quillmere::testing {

template <typename Suite>
class DemoScanSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    account_ = new DemoAccount();
    const auto out = account_->dir() / "scan.json";
    std::vector<std::string> args = {"scan"};
    args.insert(args.end(), Suite::kScanArgs.begin(), Suite::kScanArgs.end());
    args.insert(args.end(), {"--tenant-id", "acme", "--output", out.string()});
    run_ = new CommandRun(account_->quillmere(args));
    scan_ = new nlohmann::json(run_->status == 0 ? nlohmann::json::parse(read_file(out)) : nlohmann::json::object());
  }
  static void TearDownTestSuite() {
    delete scan_;
    delete run_;
    delete account_;
    scan_ = nullptr;
    run_ = nullptr;
    account_ = nullptr;
  }

  // "RULE|resource id" -> finding.
  static std::map<std::string, nlohmann::json> findings() { return findings_by_rule_and_resource(*scan_); }

  static inline DemoAccount* account_ = nullptr;
  static inline CommandRun* run_ = nullptr;
  static inline nlohmann::json* scan_ = nullptr;
};

}  // namespace quillmere::testing
