// AWS-CWL-001: Idle CloudWatch Logs log groups.
// Detects log groups that hold no log stream, or whose newest event is more
// than 30 days old; their stored bytes keep billing. A group whose streams
// could not be listed is skipped, never reported as empty. Proposals set a
// one-day retention (as a comment) or delete the group after a typed
// confirmation; a group name that sanitising changed is never deleted by
// the script.
#pragma once

#include <string>

#include "quillmere/core/rule_contract.hpp"

namespace quillmere {

class IdleCloudWatchLogGroup : public BaseRule {
 public:
  static const RuleDeclaration kDeclaration;
  IdleCloudWatchLogGroup() : BaseRule(kDeclaration) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            const ScanParams& params) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                       const std::string& region) const override;
};

}  // namespace quillmere
