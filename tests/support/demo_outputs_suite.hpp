// A test suite over one audit scan of the demo account (tenant "demo"),
// run once for the whole suite, that writes `Suite::kFormats` into out_dir().
// `Suite::kPdf` names the PDF the suite reads back: its bytes and its
// pdftotext reading. Each test fails with the reason when it was not written.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/demo_account.hpp"
#include "support/process.hpp"

namespace quillmere::testing {

template <typename Suite>
class DemoOutputsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      account_ = new DemoAccount();
      run_ = new CommandRun(account_->quillmere({"scan", "--scan-profile", "audit", "--tenant-id", "demo", "--format",
                                                 Suite::kFormats, "--output-dir", out_dir().string()}));
      if (run_->status == 0 || run_->status == 3) {
        scan_ = nlohmann::json::parse(read_file(out_dir() / "scan.json"));
        pdf_ = read_file(out_dir() / Suite::kPdf);
        text_ = pdf_flat_text(pdf_);
      }
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete run_;
    delete account_;
    run_ = nullptr;
    account_ = nullptr;
  }
  void SetUp() override {
    if (!run_ || pdf_.empty()) GTEST_FAIL() << "the demo scan did not run: " << setup_error_ << (run_ ? run_->err : "");
  }

  static std::filesystem::path out_dir() { return account_->dir() / "out"; }
  static bool shows(const std::string& part) { return text_.find(part) != std::string::npos; }

  static inline DemoAccount* account_ = nullptr;
  static inline CommandRun* run_ = nullptr;
  static inline nlohmann::json scan_ = nlohmann::json::object();
  static inline std::string pdf_, text_, setup_error_;
};

}  // namespace quillmere::testing
