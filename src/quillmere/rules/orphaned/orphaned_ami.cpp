#include "quillmere/rules/orphaned/orphaned_ami.hpp"

#include <algorithm>
#include <stdexcept>

#include "quillmere/exemptions/tags.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/remediation/sanitize.hpp"
#include "quillmere/rules/orphaned/ec2_storage_support.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "quillmere/pricing/snapshot.hpp"
#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration OrphanedAMI::kDeclaration{
    .rule_id = "AWS-AMI-001",
    .resource_type = "ec2:image",
    .category = Category::ORPHANED,
    .required_permissions = permissions_at("AWS-AMI-001"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, ""),
                  ApiCallDescriptor("ec2", "describe_images", "fixed", 1, "Filtered to self-owned AMIs"),
                  ApiCallDescriptor("ec2", "describe_instances", "per_resource", 1,
                                    "1 paginated call per AMI older than 30 days to count using instances"),
                  ApiCallDescriptor("ec2", "describe_launch_templates", "per_resource", 1,
                                    "1 paginated call per AMI candidate to check launch template references (blast "
                                    "radius)"),
                  ApiCallDescriptor("ec2", "describe_launch_template_versions", "per_resource_conditional", 1,
                                    "1 call per launch template when checking AMI reference")},
};

namespace {

auto logger() { return get_logger("quillmere.rules.orphaned.orphaned_ami"); }

constexpr double kMinAgeDays = 30.0;
constexpr double kAgeScoreDays = 90.0;
constexpr double kSnapshotScoreCount = 3.0;
constexpr int kLookbackDays = 90;
constexpr const char* kTemplateReason = "AMI referenced by launch templates";
constexpr const char* kUnusedReason = "No active instances or launch templates use this AMI";

// One loader for the life of the process, this rule's own; it loads its
// file on first use and tries again on the next look-up when that fails.
const SnapshotLoader& ami_snapshot() {
  static const SnapshotLoader loader;
  return loader;
}

std::string impact_reason(const DependencyContext& context) {
  if (!context.referenced_by_resources.empty()) return kTemplateReason;
  if (!context.failed_probes.empty()) {
    return dependents_unknown_reason("Launch template references", context.failed_probes);
  }
  return kUnusedReason;
}

// Each "Ebs" map of the image's block device mappings that names a snapshot.
template <typename Visit>
void for_each_snapshot_mapping(const nlohmann::json& image, Visit&& visit) {
  const auto mappings = image.find("BlockDeviceMappings");
  if (mappings == image.end() || !mappings->is_array()) return;
  for (const auto& mapping : *mappings) {
    const auto ebs = mapping.find("Ebs");
    if (ebs == mapping.end() || !ebs->is_object() || !ebs->contains("SnapshotId")) continue;
    visit(*ebs);
  }
}

// The list under `key` of a reply page, empty when absent; anything else is
// a malformed reply.
const nlohmann::json& page_list(const nlohmann::json& page, const char* key, const char* what) {
  static const nlohmann::json empty = nlohmann::json::array();
  const auto it = page.find(key);
  if (it == page.end() || it->is_null()) return empty;
  if (!it->is_array()) throw std::runtime_error(std::string(what) + " reply: " + key + " is not a list");
  return *it;
}

// The runbook shows the stored count; a text count is sanitised so that it
// cannot end the notify message's block.
std::string count_text(const OrderedJson& evidence, const char* key) {
  const auto it = evidence.find(key);
  if (it == evidence.end()) return "0";
  if (it->is_number_float()) return py_float_str(it->get<double>());
  if (it->is_number()) return it->dump();
  return sanitize_shell_arg(it->is_string() ? it->get<std::string>() : it->dump());
}

}  // namespace

long long instances_using_ami(aws::Client& ec2, const std::string& ami_id) {
  const nlohmann::json params = {
      {"Filters", nlohmann::json::array({{{"Name", "image-id"}, {"Values", nlohmann::json::array({ami_id})}}})}};
  long long count = 0;
  try {
    ec2.paginate_each("DescribeInstances", params, [&](const nlohmann::json& page) {
      for (const auto& reservation : page_list(page, "Reservations", "DescribeInstances")) {
        count += static_cast<long long>(page_list(reservation, "Instances", "DescribeInstances").size());
      }
      return true;
    });
  } catch (const std::exception& e) {
    logger()->debug("Failed to check instances for AMI {}: {}", ami_id, e.what());
    throw;
  }
  return count;
}

DependencyContext launch_template_dependencies(aws::Client& ec2, const std::string& ami_id,
                                               const FailedProbe& failed) {
  DependencyContext context;
  // Each distinct failure is named (and recorded) once, however many
  // templates it hit.
  auto note = [&](const char* operation, const std::exception& e) {
    const std::string text = failed_probe_text(operation, e);
    if (std::find(context.failed_probes.begin(), context.failed_probes.end(), text) == context.failed_probes.end()) {
      context.failed_probes.push_back(failed(operation, e));
    }
  };
  try {
    ec2.paginate_each("DescribeLaunchTemplates", nlohmann::json::object(), [&](const nlohmann::json& page) {
      for (const auto& tmpl : page_list(page, "LaunchTemplates", "DescribeLaunchTemplates")) {
        const std::string template_id = required_text(tmpl, "LaunchTemplateId", "DescribeLaunchTemplates");
        bool names_image = false;
        try {
          ec2.paginate_each("DescribeLaunchTemplateVersions",
                            {{"LaunchTemplateId", template_id}, {"Versions", nlohmann::json::array({"$Latest"})}},
                            [&](const nlohmann::json& versions) {
                              for (const auto& version :
                                   page_list(versions, "LaunchTemplateVersions", "DescribeLaunchTemplateVersions")) {
                                const auto data = version.find("LaunchTemplateData");
                                if (data == version.end() || !data->is_object()) continue;
                                const auto image = data->find("ImageId");
                                if (image != data->end() && image->is_string() && *image == ami_id) {
                                  names_image = true;
                                  return false;
                                }
                              }
                              return true;
                            });
        } catch (const std::exception& e) {
          // One unreadable template leaves its reference unknown; the others
          // are still read.
          logger()->debug("Failed to read launch template {} for AMI {}: {}", template_id, ami_id, e.what());
          note("DescribeLaunchTemplateVersions", e);
        }
        if (names_image) {
          context.referenced_by_resources.push_back(template_id);
          return false;
        }
      }
      return true;
    });
  } catch (const std::exception& e) {
    logger()->debug("Failed to check launch templates for AMI {}: {}", ami_id, e.what());
    note("DescribeLaunchTemplates", e);
  }
  return context;
}

std::vector<std::string> ami_snapshot_ids(const nlohmann::json& image) {
  std::vector<std::string> ids;
  for_each_snapshot_mapping(image, [&](const nlohmann::json& ebs) {
    ids.push_back(ebs["SnapshotId"].is_string() ? ebs["SnapshotId"].get<std::string>() : ebs["SnapshotId"].dump());
  });
  return ids;
}

double ami_snapshot_total_gb(const nlohmann::json& image) {
  double total = 0.0;
  for_each_snapshot_mapping(image, [&](const nlohmann::json& ebs) {
    const auto size = ebs.find("VolumeSize");
    if (size != ebs.end() && size->is_number()) total += size->get<double>();
  });
  return total;
}

std::vector<Finding> OrphanedAMI::scan(aws::Session& session, const std::string& region,
                                       const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  auto ec2 = run.client("ec2");

  std::vector<Finding> findings;
  ec2->paginate_each("DescribeImages", {{"Owners", nlohmann::json::array({"self"})}}, [&](const nlohmann::json& page) {
    for (const auto& image : page_list(page, "Images", "DescribeImages")) {
      const std::string ami_id = required_text(image, "ImageId", "DescribeImages");
      const TagMap tags = tags_from_aws(list_member(image, "Tags"));
      if (run.exempt_or_parked(tags)) continue;

      const std::string creation_date = optional_text(image, "CreationDate");
      const TimePoint created =
          creation_date.empty() ? run.scan_time() : required_time(image, "CreationDate", "DescribeImages");
      const double age = days_since(created, run.scan_time());
      if (age < kMinAgeDays) continue;

      // Unknown use is not "no use": an unreadable instance count skips the image.
      const std::optional<long long> instances = run.attempt(
          ami_id, "DescribeInstances", "skipped: instance use unknown", [&] { return instances_using_ami(*ec2, ami_id); });
      if (!instances || *instances != 0) continue;

      const std::vector<std::string> snapshot_ids = ami_snapshot_ids(image);
      const double snapshot_count = static_cast<double>(snapshot_ids.size());
      const Confidence confidence = run.confidence({
          {"no_instances", true, 0.5, 1.0},
          {"age_days", age, 0.3, std::min(age / kAgeScoreDays, 1.0)},
          {"snapshot_count", snapshot_ids.size(), 0.2, std::min(snapshot_count / kSnapshotScoreCount, 1.0)},
      });

      const DependencyContext dependents = launch_template_dependencies(
          *ec2, ami_id,
          [&](const std::string& operation, const std::exception& e) { return run.probe_failed(ami_id, operation, e); });
      const BlastRadiusLevel scope = BlastRadiusAssessor().assess(dependents);

      const double total_gb = ami_snapshot_total_gb(image);
      const double monthly_waste = total_gb * ebs_snapshot_price_per_gb(region, ami_snapshot(), *logger());

      OrderedJson evidence = OrderedJson::object();
      evidence["ami_id"] = ami_id;
      evidence["name"] = optional_text(image, "Name");
      evidence["creation_date"] = creation_date;
      evidence["age_days"] = py_round(age, 1);
      evidence["instance_count"] = 0;
      evidence["snapshot_count"] = snapshot_ids.size();
      evidence["total_snapshot_gb"] = total_gb;
      evidence["snapshot_ids"] = snapshot_ids;
      evidence["lookback_days"] = kLookbackDays;
      evidence["impact_scope_reason"] = impact_reason(dependents);
      add_failed_probes(evidence, dependents);
      evidence["cost_estimate_quality"] = "approximate";

      findings.push_back(run.finding(Finding{.resource_id = ami_id,
                                             .confidence = confidence,
                                             .evidence = std::move(evidence),
                                             .tags = tags,
                                             .impact_scope = scope,
                                             .estimated_monthly_waste_usd = monthly_waste,
                                             .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                                             .ownership_signal = determine_ownership_non_blank(tags)}));
    }
    return true;
  });
  return findings;
}

Remediation OrphanedAMI::generate_remediation(const Finding& finding) const {
  const ShellValue ami(finding.resource_id);
  const ShellValue region(finding.region);
  const std::string waste = waste_text(finding.estimated_monthly_waste_usd);

  std::vector<ShellValue> snapshots;
  if (const auto ids = finding.evidence.find("snapshot_ids"); ids != finding.evidence.end()) {
    if (!ids->is_array()) throw std::invalid_argument("snapshot_ids evidence is not a list: " + ids->dump());
    for (const auto& id : *ids) {
      if (!id.is_string()) throw std::invalid_argument("snapshot_ids evidence holds a non-text entry: " + id.dump());
      snapshots.emplace_back(id.get<std::string>());
    }
  }
  // The closing line claims every delete ran: guarded when any was.
  const ShellValue* altered_snapshot = &ami;
  for (const auto& s : snapshots) {
    if (s.altered) altered_snapshot = &s;
  }

  BashProposal script = BashProposal::with_banner(rule_id(), ami.safe, waste);
  script.text("AMI_ID=" + ami.quoted + "\n"
              "REGION=" + region.quoted + "\n"
              "\n")
      .approval("echo \"About to DEREGISTER AMI $AMI_ID and delete " + std::to_string(snapshots.size()) +
                " backing snapshots\"\n")
      .text("\n"
            "# Re-check right before deregistering: abort if an instance or a launch template uses the AMI\n"
            "INSTANCES=$(aws ec2 describe-instances --filters \"Name=image-id,Values=$AMI_ID\" --region \"$REGION\" "
            "--query 'length(Reservations[].Instances[])' --output text)\n"
            "if [ \"$INSTANCES\" != \"0\" ]; then\n"
            "  echo \"AMI $AMI_ID is used by $INSTANCES instance(s). Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "TEMPLATES=$(aws ec2 describe-launch-template-versions --versions '$Latest' "
            "--filters \"Name=image-id,Values=$AMI_ID\" --region \"$REGION\" "
            "--query 'length(LaunchTemplateVersions)' --output text)\n"
            "if [ \"$TEMPLATES\" != \"0\" ]; then\n"
            "  echo \"AMI $AMI_ID is named by the latest version of $TEMPLATES launch template(s). Aborting.\"\n"
            "  exit 1\n"
            "fi\n"
            "\n")
      .act("aws ec2 deregister-image --image-id \"$AMI_ID\" --region \"$REGION\"", {&ami, &region})
      .after_act("echo \"Deregistered AMI $AMI_ID\"", {&ami, &region})
      .text("\n# Delete backing snapshots\n");
  for (const auto& s : snapshots) {
    script.act("aws ec2 delete-snapshot --snapshot-id " + s.quoted + " --region \"$REGION\"", {&ami, &region, &s});
  }
  if (snapshots.empty()) script.text("\n");
  script.after_act("echo \"Cleanup complete at $(date -u +%Y-%m-%dT%H:%M:%SZ)\"", {&ami, &region, altered_snapshot});

  const std::string terraform =
      remediation_banner(rule_id(), ami.safe) + "\n" +
      guarded_removed_block("aws_ami." + terraform_name("orphaned_" + ami.safe), BlockLayout::SPACED, {&ami});

  const std::string deregister = "aws ec2 deregister-image --image-id " + ami.quoted + " --region " + region.quoted;
  const std::string openops = slack_approval_runbook(
      "remediate-" + ami.safe,
      {"Orphaned AMI " + ami.safe + " in " + region.safe,
       count_text(finding.evidence, "snapshot_count") + " backing snapshots", "Monthly waste: $" + waste},
      "resource-owner", guarded_action_line("      ", yaml_scalar(deregister), {&ami, &region}) + "\n");

  return Remediation(false, true, script.str(), terraform, openops,
                     {"AMI is not referenced by any launch template or ASG", "No instances currently using this AMI"},
                     15,
                     {"Warning: AMI deregistration is irreversible",
                      "Re-create AMI from a running instance if source still exists"},
                     false, "Cannot launch instances from this AMI after deregistration");
}

BlastRadiusLevel OrphanedAMI::assess_impact_scope(aws::Session& session, const nlohmann::json& resource,
                                                  const std::string& region) const {
  const std::string ami_id = resource.is_object() ? optional_text(resource, "ImageId") : std::string();
  auto ec2 = session.client("ec2", region);
  const DependencyContext dependents = launch_template_dependencies(
      *ec2, ami_id, failed_probe_text);
  return BlastRadiusAssessor().assess(dependents);
}

QUILLMERE_REGISTER_RULE(OrphanedAMI);

}  // namespace quillmere
