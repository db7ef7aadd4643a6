// What the modernization rule tests share: scan parameters at a fixed time,
// the resource ids of findings, and the check that every call a rule made
// is one it declares, with its IAM action in its permission entry.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "quillmere/core/rule_contract.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/remediation/script_text.hpp"
#include "support/fake_session.hpp"
#include "support/findings.hpp"
#include "support/operation_names.hpp"

namespace quillmere::testing {

inline const TimePoint kModernizationScanTime = make_utc(2026, 3, 1, 12, 0, 0);

inline ScanParams scan_params(const ExemptionChecker* exemptions = nullptr, DegradedReadLog* degraded = nullptr) {
  ScanParams p;
  p.scan_time = kModernizationScanTime;
  p.exemption_checker = exemptions;
  p.degraded_reads = degraded;
  return p;
}

inline void expect_calls_declared(const BaseRule& rule, const FakeSession& session) {
  for (const auto& call : session.calls()) {
    bool declared = false;
    for (const auto& d : rule.api_calls()) {
      declared = declared || (d.service() == call.service && d.operation() == snake_case(call.operation));
    }
    EXPECT_TRUE(declared) << rule.rule_id() << " calls undeclared " << call.service << " " << call.operation;
    if (call.service == "sts") continue;
    const std::string action = call.service + ":" + call.operation;
    const auto& permissions = rule.required_permissions();
    EXPECT_NE(std::find(permissions.begin(), permissions.end(), action), permissions.end())
        << rule.rule_id() << " lacks " << action;
  }
}

}  // namespace quillmere::testing
