// AWS-SNAP-001: Orphaned EBS snapshots.
// Reports the account's own snapshots, at least 14 days old, whose source
// volume no longer exists, priced as the source volume's full size in
// snapshot storage (an upper bound: snapshots are incremental). A snapshot
// whose volume lookup failed for another reason than "not found" is skipped
// and recorded, never taken for orphaned. The impact scope is HIGH when an
// own image maps the snapshot, MEDIUM when that could not be checked (named
// in the evidence), LOW otherwise. The deletion script re-checks both image
// references and pending restores right before it deletes.
#pragma once

#include <string>
#include <vector>

#include "quillmere/core/rule_contract.hpp"
#include "quillmere/rules/rule_support.hpp"

namespace quillmere {

class OrphanedEBSSnapshot : public BaseRule {
 public:
  static const RuleDeclaration kDeclaration;
  OrphanedEBSSnapshot() : BaseRule(kDeclaration) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            const ScanParams& params) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH when an own image maps the snapshot, MEDIUM when the lookup failed,
  // else LOW.
  BlastRadiusLevel assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                       const std::string& region) const override;
};

// Whether the volume still exists: an empty id or "InvalidVolume.NotFound"
// means it is gone; any other failure propagates.
bool ebs_volume_exists(aws::Client& ec2, const std::string& volume_id);

// The own images that map the snapshot, over every page of DescribeImages;
// a failed lookup adds `failed(error)` to the context's failed probes.
DependencyContext snapshot_image_dependencies(aws::Client& ec2, const std::string& snapshot_id,
                                              const FailedProbe& failed);

}  // namespace quillmere
