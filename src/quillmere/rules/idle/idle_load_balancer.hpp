// AWS-ELB-001: Idle load balancers.
// Detects ALB/NLB/GWLB with no healthy targets and zero traffic: an ELBv2
// load balancer without target groups, or with target groups but no healthy
// target and no traffic in 14 days, bills its hourly charge for nothing.
// A load balancer with a healthy target is never a finding, and a read that
// failed (target health, traffic) never counts as evidence of idleness.
#pragma once

#include <string>

#include "quillmere/core/rule_contract.hpp"

namespace quillmere {

class SnapshotLoader;

class IdleLoadBalancer : public BaseRule {
 public:
  static const RuleDeclaration kDeclaration;
  IdleLoadBalancer() : BaseRule(kDeclaration) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            const ScanParams& params) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  BlastRadiusLevel assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                       const std::string& region) const override;
};

// USD per hour of a load balancer type ("application", "network", "gateway")
// in a region: the shipped price snapshot's price, else a built-in fallback
// (logged at WARNING). Never throws.
double lb_hourly_price(const std::string& lb_type, const std::string& region);
// The same against a given snapshot.
double lb_hourly_price(const std::string& lb_type, const std::string& region, const SnapshotLoader& snapshot);

// The CloudWatch "LoadBalancer" dimension value: what follows the first
// "loadbalancer/" of the ARN (app/NAME/ID), or the whole ARN without it.
std::string lb_name_from_arn(const std::string& arn);

}  // namespace quillmere
