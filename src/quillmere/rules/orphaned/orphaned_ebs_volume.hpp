// AWS-EBS-001: Orphaned EBS volumes.
// Reports every volume in the "available" state (attached to nothing): it
// bills for its provisioned size whatever uses it. There is no minimum age;
// confidence ramps with the days since creation (the volume record carries
// no detachment time), full at 14 days. The impact scope comes from the
// account's own snapshots of the volume: MEDIUM with snapshots, LOW without,
// and MEDIUM when they could not be listed (the failure is named in the
// evidence, never read as "no snapshots"). Waste is priced per GB-month by
// volume type, with the waste accrued since creation.
#pragma once

#include <string>

#include "quillmere/core/impact_scope.hpp"
#include "quillmere/core/rule_contract.hpp"
#include "quillmere/rules/rule_support.hpp"

namespace quillmere {

class OrphanedEBSVolume : public BaseRule {
 public:
  static const RuleDeclaration kDeclaration;
  OrphanedEBSVolume() : BaseRule(kDeclaration) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            const ScanParams& params) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // MEDIUM when the account holds a snapshot of the volume or the lookup
  // failed, else LOW.
  BlastRadiusLevel assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                       const std::string& region) const override;
};

// The account's own snapshots of the volume, over every page of
// DescribeSnapshots. A failed lookup adds `failed(error)` to the
// context's failed probes.
DependencyContext volume_snapshot_dependencies(aws::Client& ec2, const std::string& volume_id,
                                               const FailedProbe& failed);

}  // namespace quillmere
