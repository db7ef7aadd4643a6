/*
 * Reports Elastic IPs without an association, working from a single DescribeAddresses reply, and
 * renders the release script, Terraform block and runbook. No dependency lookup or age test takes
 * part: confidence is fixed at HIGH and impact at LOW, both in scan and in assess_impact_scope.
 * Tags can exempt an address, and pricing is filled in when an estimator is present. The
 * association may change after the scan, so the script reads it again before it asks for
 * confirmation.
 */
#include "quillmere/rules/orphaned/orphaned_elastic_ip.hpp"

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/rule_support.hpp"

namespace quillmere {

// Just one EC2 call is declared, because scan makes no lookup per address.
const RuleDeclaration OrphanedElasticIP::kDeclaration{
    .rule_id = "AWS-EIP-001",
    .resource_type = "ec2:eip",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-EIP-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1),
                  ApiCallDescriptor("ec2", "describe_addresses", "fixed", 1, "Returns all EIPs in the region")},
};

namespace {

constexpr const char* kImpactReason = "Elastic IPs have no downstream dependencies";

// The first of the record's texts that is present and not empty.
std::string first_text(const nlohmann::json& record, std::initializer_list<const char*> keys,
                       const std::string& fallback) {
  // The order of the keys is the order of preference. A missing text and an empty one are passed
  // over alike, so the fallback is returned when none of the keys yields text.
  for (const char* key : keys) {
    const std::string value = optional_text(record, key);
    if (!value.empty()) return value;
  }
  return fallback;
}

}  // namespace

std::vector<Finding> OrphanedElasticIP::scan(aws::Session& session, const std::string& region,
                                             const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ec2 = run.client("ec2");

  // DescribeAddresses is not paginated: one reply holds every address.
  const nlohmann::json reply = ec2->call("DescribeAddresses", nlohmann::json::object());
  std::vector<Finding> findings;
  for (const auto& address : list_member(reply, "Addresses")) {
    // A non-empty association id means the address is in use; a missing or empty one lets it
    // through.
    if (!optional_text(address, "AssociationId").empty()) continue;
    // An address without an allocation id is identified by its public IP, so the finding still
    // names something that can be looked up.
    const std::string resource_id = first_text(address, {"AllocationId", "PublicIp"}, "unknown");
    const std::string public_ip = first_text(address, {"PublicIp"}, "unknown");
    const TagMap tags = tags_from_aws(list_member(address, "Tags"));
    if (run.exempt_or_parked(tags)) continue;

    std::optional<double> monthly_waste;
    // The quantity is 1.0 because the unit priced is one address. Without an estimator the
    // optional stays empty, which is not the same as zero cost.
    if (run.pricing()) monthly_waste = run.pricing()->estimate_monthly_waste("eip", region, "_default", 1.0);

    OrderedJson evidence = OrderedJson::object();
    evidence["public_ip"] = public_ip;
    evidence["allocation_id"] = resource_id;
    evidence["domain"] = first_text(address, {"Domain"}, "vpc");
    evidence["association_id"] = nullptr;
    evidence["impact_scope_reason"] = kImpactReason;
    evidence["cost_estimate_quality"] = "approximate";
    run.flag_expired_exemption(evidence, tags);

    // Confidence is a constant since the association is a plain yes or no in the reply, with no
    // measure such as age to weigh.
    findings.push_back(run.finding(Finding{.resource_id = resource_id,
                                           .confidence = Confidence::HIGH,
                                           .evidence = std::move(evidence),
                                           .tags = tags,
                                           .impact_scope = BlastRadiusLevel::LOW,
                                           .estimated_monthly_waste_usd = monthly_waste,
                                           .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                                           .ownership_signal = determine_ownership_non_blank(tags)}));
  }
  return findings;
}

Remediation OrphanedElasticIP::generate_remediation(const Finding& finding) const {
  const ShellValue alloc(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);
  // The finding id is only shown, but a comment line must not end early either.
  const std::string finding_id = sanitize_shell_arg(finding.finding_id);

  // With text output the AWS CLI prints "None" for a null query result, so "None" and an empty
  // string both count as unassociated and anything else aborts. A failed describe ends the script
  // earlier through set -e. The same holds for read at end of input, so running it without an
  // answer releases nothing.
  const std::string cli_script =
      "#!/bin/bash\n"
      "# Quillmere Remediation \xe2\x80\x94 " + rule_id() + "\n"
      "# Finding: " + finding_id + "\n"
      "# Resource: " + alloc.safe + "\n"
      "# Est. Monthly Waste: $" + waste + "\n"
      "#\n"
      "set -euo pipefail\n"
      "\n"
      "ALLOC_ID=" + alloc.quoted + "\n"
      "REGION=" + region.quoted + "\n"
      "\n"
      "# Precondition: verify EIP is still unassociated\n"
      "ASSOC=$(aws ec2 describe-addresses --allocation-ids \"$ALLOC_ID\" --region \"$REGION\" --query "
      "'Addresses[0].AssociationId' --output text 2>/dev/null)\n"
      "if [ \"$ASSOC\" != \"None\" ] && [ -n \"$ASSOC\" ]; then\n"
      "  echo \"EIP $ALLOC_ID is now associated ($ASSOC). Aborting.\"\n"
      "  exit 1\n"
      "fi\n"
      "\n"
      "read -p \"Release EIP $ALLOC_ID? Type YES to confirm: \" CONFIRM\n"
      "if [ \"$CONFIRM\" != \"YES\" ]; then echo \"Aborted.\"; exit 0; fi\n"
      "\n" +
      guarded_command("aws ec2 release-address --allocation-id \"$ALLOC_ID\" --region \"$REGION\"", {&alloc, &region}) +
      "\n" +
      guarded_line("echo \"Released EIP $ALLOC_ID at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"", {&alloc, &region}) + "\n";

  const std::string terraform =
      remediation_banner(rule_id(), alloc.safe) + "\n" +
      guarded_removed_block("aws_eip." + terraform_name("orphaned_" + alloc.safe), BlockLayout::SPACED, {&alloc});

  // Quoted for the shell first and passed through yaml_scalar below, so both layers come off in
  // the right order.
  const std::string release = "aws ec2 release-address --allocation-id " + alloc.quoted + " --region " + region.quoted;
  // The message stands between hand-written YAML double quotes, so it takes the safe form; the
  // quoted form would bring shell quoting into the text.
  const std::string openops =
      "name: " + yaml_scalar("remediate-" + alloc.safe) + "\n"
      "trigger: manual\n"
      "steps:\n"
      "  - notify:\n"
      "      message: \"Orphaned EIP " + alloc.safe + " \xe2\x80\x94 $" + waste + "/mo\"\n"
      "  - approve:\n"
      "      timeout: 48h\n"
      "  - execute:\n" +
      guarded_action_line("      ", yaml_scalar(release), {&alloc, &region}) + "\n";

  // The first flag is true here and false in the snapshot and volume rules. The arguments are
  // positional, so keep their order when editing.
  return Remediation(true, true, cli_script, terraform, openops, {"EIP is not associated to any instance or ENI"}, 5,
                     {"Allocate a new Elastic IP", "Update DNS records and dependent services with new IP"}, true,
                     "DNS or service disruption until new IP is allocated and configured");
}

// The parameters are unnamed because the answer depends on none of them, and no AWS call is made.
// Keep the level equal to the one scan writes into its findings.
BlastRadiusLevel OrphanedElasticIP::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                        const std::string&) const {
  return BlastRadiusLevel::LOW;
}

// Placed after kDeclaration so that the declaration is initialised before anything here constructs
// the rule.
QUILLMERE_REGISTER_RULE(OrphanedElasticIP);

}  // namespace quillmere
