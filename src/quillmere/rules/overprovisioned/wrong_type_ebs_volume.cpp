#include "quillmere/rules/overprovisioned/wrong_type_ebs_volume.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>

#include "quillmere/core/registry.hpp"
#include "quillmere/exemptions/tags.hpp"
#include "quillmere/pricing/waste_pricing.hpp"
#include "quillmere/providers/aws/permission_table.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/pyfmt.hpp"

namespace quillmere {

const RuleDeclaration WrongTypeEBSVolume::kDeclaration{
    .rule_id = "AWS-EBS-002",
    .resource_type = "ec2:volume",
    .category = Category::OVERPROVISIONED,
    .required_permissions = permissions_at("AWS-EBS-002"),
    .api_calls = {ApiCallDescriptor("sts", "get_caller_identity", "fixed", 1, "Resolve account ID"),
                  ApiCallDescriptor("ec2", "describe_volumes", "fixed", 1, "Paginated list of in-use volumes"),
                  ApiCallDescriptor("cloudwatch", "get_metric_statistics", "per_resource_conditional", 1,
                                    "IOPS read+write per io1/io2 volume (14-day window); skipped for gp2")},
    .thresholds = {{"io_threshold", 100}},
};

namespace {

constexpr int kLookbackDays = 14;
constexpr const char* kRecommendedType = "gp3";
constexpr const char* kImpactReason = "Volume type change has no downstream dependencies";

// The volume types modify-volume accepts; a proposal aims only at one of them.
bool is_ebs_volume_type(const std::string& type) {
  static const std::set<std::string> kTypes = {"gp2", "gp3", "io1", "io2", "st1", "sc1", "standard"};
  return kTypes.count(type) > 0;
}

// "Size" in GiB as a whole number (a fraction is dropped), 0 when absent.
long long volume_size_gb(const nlohmann::json& volume) {
  const auto it = volume.find("Size");
  if (it == volume.end() || it->is_null()) return 0;
  if (!it->is_number()) throw std::invalid_argument("DescribeVolumes entry has a non-numeric Size: " + it->dump());
  return it->is_number_integer() ? it->get<long long>() : static_cast<long long>(std::trunc(it->get<double>()));
}

std::optional<double> monthly_price(const CostEstimator& pricing, const std::string& region, const std::string& type,
                                    long long size_gb) {
  return pricing.estimate_monthly_waste("ec2_volume", region, type, static_cast<double>(size_gb));
}

OrderedJson rounded_or_null(const std::optional<double>& value) {
  return value ? OrderedJson(py_round(*value, 1)) : OrderedJson(nullptr);
}

}  // namespace

std::vector<Finding> WrongTypeEBSVolume::scan(aws::Session& session, const std::string& region,
                                              const std::string& tenant_id, const ScanParams& params) const {
  const RuleRun run(*this, session, region, tenant_id, params);
  const long long io_threshold = static_cast<long long>(std::trunc(run.threshold("io_threshold")));
  const CostEstimator* pricing = run.pricing();
  auto ec2 = run.client("ec2");

  std::vector<Finding> findings;
  const nlohmann::json listing = {{"Filters", {{{"Name", "status"}, {"Values", {"in-use"}}}}}};
  ec2->paginate_each("DescribeVolumes", listing, [&](const nlohmann::json& page) {
    for (const auto& volume : list_member(page, "Volumes")) {
      const std::string volume_id = required_text(volume, "VolumeId", "DescribeVolumes");
      const std::string type = optional_text(volume, "VolumeType", "unknown");
      const long long size_gb = volume_size_gb(volume);
      const TagMap tags = tags_from_aws(list_member(volume, "Tags"));
      // Exemption only: parking keeps a resource from removal, not from a cheaper type.
      if (run.exempt(tags)) continue;
      if (type != "gp2" && type != "io1" && type != "io2") continue;

      std::vector<ConfidenceSignal> signals;
      std::optional<double> monthly_waste;
      OrderedJson evidence = OrderedJson::object();
      evidence["volume_type"] = type;
      evidence["size_gb"] = size_gb;

      if (type == "gp2") {
        signals.push_back({"gp2_to_gp3_savings", true, 1.0, 1.0});
        if (pricing) {
          const auto gp2 = monthly_price(*pricing, region, "gp2", size_gb);
          const auto gp3 = monthly_price(*pricing, region, kRecommendedType, size_gb);
          // gp3 not being cheaper is no saving, never a negative waste.
          if (gp2 && gp3) monthly_waste = *gp2 > *gp3 ? py_round(*gp2 - *gp3, 2) : 0.0;
        }
        evidence["recommended_type"] = kRecommendedType;
        evidence["reason"] = "gp3 is always cheaper than gp2 at same size and provides better baseline performance";
      } else {
        // Both halves are needed: a missing write reading would understate the I/O.
        const MetricDimensions dims = {{"VolumeId", volume_id}};
        const auto reads = run.metric(volume_id, "AWS/EBS", "VolumeReadOps", dims, {"Average", "Maximum"}, 3600,
                                      kLookbackDays);
        if (!reads) continue;
        const auto writes = run.metric(volume_id, "AWS/EBS", "VolumeWriteOps", dims, {"Average", "Maximum"}, 3600,
                                       kLookbackDays);
        if (!writes) continue;
        const std::optional<double> avg_read = mean_of(*reads, "Average");
        const std::optional<double> avg_write = mean_of(*writes, "Average");
        if (!avg_read && !avg_write) continue;  // no datapoints: nothing shows low use
        const double total = avg_read.value_or(0.0) + avg_write.value_or(0.0);
        if (total >= static_cast<double>(io_threshold)) continue;

        signals.push_back({"low_iops", total, 0.7, std::max(0.0, 1.0 - total / static_cast<double>(io_threshold))});
        signals.push_back({"provisioned_type", type, 0.3, 1.0});
        if (pricing) {
          const auto current = monthly_price(*pricing, region, type, size_gb);
          const auto gp3 = monthly_price(*pricing, region, kRecommendedType, size_gb);
          if (current && gp3 && *current > *gp3) monthly_waste = py_round(*current - *gp3, 2);
        }
        evidence["avg_read_ops"] = rounded_or_null(avg_read);
        evidence["avg_write_ops"] = rounded_or_null(avg_write);
        evidence["total_avg_iops"] = py_round(total, 1);
        evidence["recommended_type"] = kRecommendedType;
        evidence["reason"] = "Provisioned IOPS volume averaging " + fixed(total, 0) +
                             " IOPS (threshold: " + std::to_string(io_threshold) +
                             ") \xe2\x80\x94 gp3 provides 3000 baseline free";
        evidence["lookback_days"] = kLookbackDays;
        evidence["io_threshold"] = io_threshold;
      }
      evidence["impact_scope_reason"] = kImpactReason;
      evidence["cost_estimate_quality"] = "approximate";

      findings.push_back(run.finding(Finding{.resource_id = volume_id,
                                             .confidence = run.confidence(signals),
                                             .evidence = std::move(evidence),
                                             .tags = tags,
                                             .impact_scope = BlastRadiusLevel::LOW,
                                             .estimated_monthly_waste_usd = monthly_waste,
                                             .adjusted_monthly_waste_usd = run.discounted(monthly_waste),
                                             .ownership_signal = determine_ownership(tags)}));
    }
    return true;
  });
  return findings;
}

Remediation WrongTypeEBSVolume::generate_remediation(const Finding& finding) const {
  const ShellValue volume(finding.resource_id);
  const ShellValue region(finding.region);
  const ShellValue current(evidence_text(finding.evidence, "volume_type", "unknown"));
  const ShellValue target(evidence_text(finding.evidence, "recommended_type", kRecommendedType));
  const std::string subject =
      "Migrate " + volume.safe + "\n# Current: " + current.safe + " -> Recommended: " + target.safe;
  const std::vector<std::string> preconditions = {"Volume is in in-use state",
                                                  "No pending volume modification for " + volume.safe,
                                                  "Volume type migration is non-disruptive (online operation)"};
  const std::vector<std::string> rollback = {"Modify volume back to original type and IOPS settings"};
  const std::string terraform = quillmere_comment_line(rule_id(), volume.safe) +
                                "# Migrate from " + current.safe + " to " + target.safe + "\n"
                                "# Update the type attribute in your Terraform config:\n"
                                "# resource \"aws_ebs_volume\" \"...\" {\n"
                                "#   type = \"" + target.safe + "\"\n"
                                "# }\n";
  const std::string name_line = "name: " + yaml_scalar("migrate-volume-" + volume.safe) + "\n";

  if (!is_ebs_volume_type(target.safe)) {
    // No volume type to change to: nothing to run.
    const std::string why = "'" + target.safe + "' is not an EBS volume type";
    const std::string script =
        BashProposal::about(rule_id(), subject)
            .text("# ADVISORY ONLY: " + why + ". Nothing here changes the volume.\n"
                  "echo \"No type change proposed for " + volume.safe + ": " + why + ".\"\n")
            .str();
    const std::string openops = name_line +
                                "steps:\n"
                                "  - notify:\n"
                                "      message: " +
                                yaml_quoted(current.safe + " volume " + volume.safe +
                                            " \xe2\x80\x94 no type change proposed: " + why) +
                                "\n";
    return Remediation(false, true, script, terraform, openops, preconditions, 20, rollback, true,
                       "Advisory only: no type change is proposed");
  }

  const std::string modify = "aws ec2 modify-volume --volume-id " + volume.quoted + " --volume-type " +
                             target.quoted + " --region " + region.quoted;
  const GuardedValues values = {&volume, &region, &target};
  const std::string script =
      BashProposal::about(rule_id(), subject)
          .text("STATUS=$(aws ec2 describe-volumes --volume-ids " + volume.quoted + " --region " + region.quoted +
                " --query 'Volumes[0].State' --output text)\n"
                "if [ \"$STATUS\" != \"in-use\" ]; then\n"
                "  echo \"Volume " + volume.safe + " is $STATUS, not in-use. Aborting.\"\n"
                "  exit 1\n"
                "fi\n"
                "\n")
          .confirm("Migrate " + volume.safe + " from " + current.safe + " to " + target.safe)
          .text("\n")
          .act(modify, values)
          .after_act("echo \"Migration initiated for " + volume.safe + " to " + target.safe + "\"", values)
          .str();

  const std::string openops = name_line +
                              "steps:\n"
                              "  - notify:\n"
                              "      message: \"" + current.safe + " volume " + volume.safe +
                              " \xe2\x80\x94 recommend " + target.safe + "\"\n"
                              "  - approve:\n"
                              "      timeout: 48h\n"
                              "  - execute:\n" +
                              guarded_action_line("      ", yaml_scalar(modify), values) + "\n";

  return Remediation(false, true, script, terraform, openops, preconditions, 20, rollback, true,
                     "No downtime \xe2\x80\x94 online volume modification");
}

BlastRadiusLevel WrongTypeEBSVolume::assess_impact_scope(aws::Session&, const nlohmann::json&,
                                                         const std::string&) const {
  return BlastRadiusLevel::LOW;
}

QUILLMERE_REGISTER_RULE(WrongTypeEBSVolume);

}  // namespace quillmere
