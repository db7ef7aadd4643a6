// What the commitment rule tests share: an account behind a FakeSession,
// scan parameters at a fixed time with a record of degraded reads, and the
// Cost Explorer reply shapes the rules read (as AWS sends them, amounts as
// decimal text).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmere/core/rule_contract.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"

namespace quillmere::testing {

inline const TimePoint kCommitmentScanTime = make_utc(2026, 3, 1, 12, 0, 0);
inline const std::string kAccount = "111122223333";

inline std::shared_ptr<FakeSession> commitment_account() {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", kAccount}});
  return s;
}

struct ScanSetup {
  DegradedReadLog degraded;
  ScanParams params;

  explicit ScanSetup(nlohmann::json extra = nlohmann::json::object()) {
    params.scan_time = kCommitmentScanTime;
    params.degraded_reads = &degraded;
    params.extra = std::move(extra);
  }
};

// A Cost Explorer amount as AWS writes it.
inline std::string amount_text(double v) {
  nlohmann::json j = v;
  return j.dump();
}

}  // namespace quillmere::testing
