// AWS-AMI-001: Orphaned AMIs.
// Reports the account's own images, at least 30 days old, from which no
// instance (in any state DescribeInstances still lists) was launched,
// priced as the storage of the snapshots behind them. An image whose
// instance count could not be read is skipped and recorded, never taken
// for unused. The impact scope is HIGH when the latest version of a launch
// template names the image, MEDIUM when a template could not be read (named
// in the evidence), LOW otherwise. The script checks instances and launch
// templates again right before it deregisters the image and deletes its
// snapshots.
#pragma once

#include <string>
#include <vector>

#include "quillmere/core/rule_contract.hpp"
#include "quillmere/rules/rule_support.hpp"

namespace quillmere {

class OrphanedAMI : public BaseRule {
 public:
  static const RuleDeclaration kDeclaration;
  OrphanedAMI() : BaseRule(kDeclaration) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            const ScanParams& params) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH when a launch template's latest version names the image, MEDIUM
  // when a launch template could not be read, else LOW.
  BlastRadiusLevel assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                       const std::string& region) const override;
};

// Instances launched from the image, over every page of DescribeInstances;
// a failed read propagates (it is no evidence of zero).
long long instances_using_ami(aws::Client& ec2, const std::string& ami_id);

// The launch templates whose latest version names the image (the search
// stops at the first), over every page of DescribeLaunchTemplates. A failed
// listing, or a template whose latest version could not be read, adds
// `failed(error)` to the failed probes (each distinct failure once).
DependencyContext launch_template_dependencies(aws::Client& ec2, const std::string& ami_id,
                                               const FailedProbe& failed);

// The snapshot ids of the image's EBS block device mappings, in mapping
// order (duplicates kept), and the sum of their sizes in GB.
std::vector<std::string> ami_snapshot_ids(const nlohmann::json& image);
double ami_snapshot_total_gb(const nlohmann::json& image);

}  // namespace quillmere
