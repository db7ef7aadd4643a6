#include "quillmere/rules/modernization/graviton_adoption.hpp"

#include <optional>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/rules/ec2_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"

namespace quillmere {

const RuleDeclaration GravitonAdoption::kDeclaration{
    .rule_id = "AWS-EC2-005",
    .resource_type = "ec2:instance",
    .category = Category::MODERNIZATION,
    .required_permissions = permissions_at("AWS-EC2-005"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ec2", "describe_instances", "fixed", 1, "Paginated list of running instances")},
};

const std::vector<std::pair<std::string, std::string>>& GRAVITON_MAP() {
  static const std::vector<std::pair<std::string, std::string>> map = {
      {"t3", "t4g"},  {"t3a", "t4g"}, {"m5", "m7g"},  {"m5a", "m7g"}, {"m5n", "m7g"},
      {"m6i", "m7g"}, {"c5", "c7g"},  {"c5a", "c7g"}, {"c5n", "c7g"}, {"c6i", "c7g"},
      {"r5", "r7g"},  {"r5a", "r7g"}, {"r5n", "r7g"}, {"r6i", "r7g"}, {"i3", "i4g"},
  };
  return map;
}

namespace {

std::optional<std::string> graviton_family_of(const std::string& family) {
  for (const auto& [x86, graviton] : GRAVITON_MAP()) {
    if (x86 == family) return graviton;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Finding> GravitonAdoption::scan(aws::Session& session, const std::string& region,
                                            const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ec2 = run.client("ec2");

  std::vector<Finding> findings;
  for_each_running_instance(*ec2, [&](const nlohmann::json& instance) {
    const std::string instance_id = required_text(instance, "InstanceId", "DescribeInstances");
    const std::string instance_type = optional_text(instance, "InstanceType", "unknown");
    const TagMap tags = tags_from_aws(list_member(instance, "Tags"));
    // Exemption only: parking keeps a resource from removal, not from advice.
    if (run.exempt(tags)) return;
    if (optional_text(instance, "Architecture", "x86_64") != "x86_64") return;

    const auto family = ec2_instance_family(instance_type);
    if (!family) return;
    const auto graviton_family = graviton_family_of(*family);
    if (!graviton_family) return;
    // The size carries over unchanged; whether the Graviton family offers it
    // is left to the migration, which this advice does not script.
    const std::string graviton_type = *graviton_family + instance_type.substr(family->size());

    const bool owned = has_owner_tag(tags, owner_tag_keys(), OwnerTagTest::KEY_PRESENT);
    const std::vector<ConfidenceSignal> signals = {
        {"graviton_available", true, 0.6, 1.0},
        untagged_owner_signal(owned, 0.4),
    };

    OrderedJson evidence = OrderedJson::object();
    evidence["current_instance_type"] = instance_type;
    evidence["current_architecture"] = "x86_64";
    evidence["recommended_graviton_type"] = graviton_type;
    evidence["estimated_savings_pct"] = "20-40%";
    evidence["compatibility_unknown"] = true;
    evidence["lookback_days"] = 0;
    evidence["impact_scope_reason"] = "Architecture change from x86_64 to ARM64 (" + instance_type + " -> " +
                                      graviton_type +
                                      "). x86 binaries will not run on ARM. Requires application compatibility "
                                      "testing.";
    evidence["cost_estimate_quality"] = "approximate";

    findings.push_back(run.finding(Finding{.resource_id = instance_id,
                                           .confidence = run.confidence(signals),
                                           .evidence = std::move(evidence),
                                           .tags = tags,
                                           .impact_scope = BlastRadiusLevel::HIGH,
                                           .ownership_signal = owned ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED}));
  });
  return findings;
}

Remediation GravitonAdoption::generate_remediation(const Finding& finding) const {
  const std::string current = optional_text(finding.evidence, "current_instance_type", "original type");
  const std::string graviton = optional_text(finding.evidence, "recommended_graviton_type", "unknown");
  return Remediation(false, true, std::nullopt, std::nullopt, std::nullopt,
                     {"Verify application has no x86-specific binary dependencies",
                      "Test workload on Graviton instance in non-production",
                      "Schedule maintenance window for stop/start cycle"},
                     60, {"Stop instance, modify back to " + current + ", start instance"}, true,
                     "Architecture change to ARM64 (" + graviton +
                         "). x86 binaries won't run on ARM. Test workload compatibility first. AWS reports 20-40% "
                         "price-performance improvement.");
}

BlastRadiusLevel GravitonAdoption::assess_impact_scope(aws::Session&, const nlohmann::json&, const std::string&) const {
  return BlastRadiusLevel::HIGH;
}

QUILLMERE_REGISTER_RULE(GravitonAdoption);

}  // namespace quillmere
