// AWS-NGW-001: Idle NAT gateways.
// Detects available NAT gateways that sent less than 1 MiB to their
// destinations over 14 days; a NAT gateway bills by the hour whether or not
// anything goes through it. Gateways whose traffic could not be read are
// skipped, never reported as idle; a route-table lookup that failed leaves
// the impact scope at MEDIUM and says so in the evidence.
#pragma once

#include <optional>
#include <string>

#include "quillmere/core/rule_contract.hpp"

namespace quillmere {

class SnapshotLoader;

class IdleNATGateway : public BaseRule {
 public:
  static const RuleDeclaration kDeclaration;
  IdleNATGateway() : BaseRule(kDeclaration) {}

  std::vector<Finding> scan(aws::Session& session, const std::string& region, const std::string& tenant_id,
                            const ScanParams& params) const override;
  Remediation generate_remediation(const Finding& finding) const override;
  // HIGH when a route table still routes through the gateway, else MEDIUM
  // (also when the lookup failed); never LOW.
  BlastRadiusLevel assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                       const std::string& region) const override;
};

// How many route tables send traffic through a NAT gateway, over every page
// of DescribeRouteTables. `count` is absent when the lookup failed with an
// AWS service error (logged at DEBUG; `error` then holds its code); other
// errors propagate.
struct RouteTableReferences {
  std::optional<long long> count;
  std::string error;
};
RouteTableReferences route_tables_reference_ngw(aws::Client& ec2, const std::string& ngw_id);

// USD per hour of one NAT gateway in a region: the shipped price snapshot's
// price, else the built-in fallback (logged at WARNING). Never throws.
double ngw_hourly_price(const std::string& region);
// The same against a given snapshot.
double ngw_hourly_price(const std::string& region, const SnapshotLoader& snapshot);

}  // namespace quillmere
