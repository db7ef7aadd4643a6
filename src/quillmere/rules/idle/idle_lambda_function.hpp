// AWS-LAMBDA-001: Idle Lambda Functions.
// Detects Lambda functions that have not been invoked in 30+ days. Their
// waste is what their provisioned concurrency costs (0 without any).
//
// Confidence: HIGH for 0 invocations over 30 days and no owner tag, MEDIUM
// with an owner tag; HIGH drops to MEDIUM for a function modified less than
// 15 days ago. A failed metric read skips the function (it is not idle
// evidence); the impact scope is always LOW.
#pragma once

#include <optional>
#include <string>

#include "quillmere/core/rule_contract.hpp"
#include "quillmere/util/timeutil.hpp"

namespace quillmere {

class IdleLambdaFunction : public BaseRule {
 public:
  static const RuleDeclaration kDeclaration;
  IdleLambdaFunction() : BaseRule(kDeclaration) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            const ScanParams& params) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                       const std::string& region) const override;
};

// Lambda's "LastModified" ("2026-01-15T10:30:00.000+0000"); none when empty
// or unreadable.
std::optional<TimePoint> parse_lambda_last_modified(const std::string& text);

}  // namespace quillmere
