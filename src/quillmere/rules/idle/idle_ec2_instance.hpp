// AWS-EC2-001: Idle EC2 Instances.
// Detects EC2 instances that have been stopped for an extended period; their
// EBS volumes keep billing while they are stopped.
#pragma once

#include <optional>

#include "quillmere/core/rule_contract.hpp"
#include "quillmere/util/timeutil.hpp"

namespace quillmere {

class IdleEC2Instance : public BaseRule {
 public:
  static const RuleDeclaration kDeclaration;
  IdleEC2Instance() : BaseRule(kDeclaration) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            const ScanParams& params) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                       const std::string& region) const override;
};

// The stop time from "User initiated (2026-01-15 10:30:00 GMT)", or none.
std::optional<TimePoint> parse_ec2_stop_reason(const std::string& reason);

}  // namespace quillmere
