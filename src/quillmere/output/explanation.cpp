#include "quillmere/output/explanation.hpp"

#include "quillmere/model/manifest.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/strings.hpp"

namespace quillmere {

namespace {

const std::map<std::string, std::string>& rule_action() {
  static const std::map<std::string, std::string> actions = {
      {"AWS-EBS-001", "delete orphaned EBS volume"},
      {"AWS-EIP-001", "release unassociated Elastic IP"},
      {"AWS-SG-001", "delete unused security group"},
      {"AWS-AMI-001", "deregister orphaned AMI"},
      {"AWS-SNAP-001", "delete orphaned EBS snapshot"},
      {"AWS-S3-001", "delete empty S3 bucket"},
      {"AWS-EC2-001", "terminate idle EC2 instance"},
      {"AWS-ELB-001", "delete idle load balancer"},
      {"AWS-CWL-001", "delete empty CloudWatch log group"},
      {"AWS-NGW-001", "delete idle NAT Gateway"},
      {"AWS-EC2-002", "rightsize overprovisioned EC2 instance"},
      {"AWS-EBS-002", "migrate EBS volume to recommended type"},
      {"AWS-RDS-001", "rightsize overprovisioned RDS instance"},
      {"AWS-S3-002", "add lifecycle policy to S3 bucket"},
      {"AWS-EC2-003", "add schedule tag to EC2 instance"},
  };
  return actions;
}

// Evidence values are JSON: a reason counts when it is "truthy" and is
// written as plain text (strings unquoted).
bool has_reason(const OrderedJson& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  return !v.empty();
}

std::string reason_text(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return py_float_str(v.get<double>());
  return v.dump();
}

}  // namespace

const std::map<std::string, std::string>& RULE_REMEDIATION_TYPE() {
  static const std::map<std::string, std::string> kinds = {
      {"AWS-EBS-001", "delete"},     {"AWS-EIP-001", "delete"},     {"AWS-SG-001", "delete"},
      {"AWS-AMI-001", "delete"},     {"AWS-SNAP-001", "delete"},    {"AWS-S3-001", "delete"},
      {"AWS-EC2-001", "delete"},     {"AWS-ELB-001", "delete"},     {"AWS-CWL-001", "delete"},
      {"AWS-NGW-001", "delete"},     {"AWS-EC2-002", "modify"},     {"AWS-EBS-002", "modify"},
      {"AWS-RDS-001", "modify"},     {"AWS-S3-002", "add_config"},  {"AWS-EC2-003", "tag"},
      {"AWS-RI-001", "advisory"},    {"AWS-SP-001", "advisory"},    {"AWS-SP-002", "advisory"},
  };
  return kinds;
}

std::string build_remediation_explanation(const Finding& finding, const Remediation* remediation) {
  if (remediation == nullptr) return "";

  const auto& kinds = RULE_REMEDIATION_TYPE();
  const auto kind = kinds.find(finding.rule_id);
  if (kind != kinds.end() && kind->second == "advisory") {
    return "This is an advisory finding for " + finding.resource_id +
           ". No automated remediation is available \u2014 review the recommendation and take action through your "
           "AWS console or FinOps workflow.";
  }

  const auto& actions = rule_action();
  const auto action = actions.find(finding.rule_id);
  std::string text =
      "This script will " + (action != actions.end() ? action->second : std::string("remediate")) + " " +
      finding.resource_id + ".";

  const auto& pre = remediation->preconditions();
  if (!pre.empty()) text += " Before proceeding: " + join(pre, "; ") + ".";

  const std::string level = to_string(finding.impact_scope);
  const auto reason = finding.evidence.is_object() ? finding.evidence.find("impact_scope_reason")
                                                   : finding.evidence.end();
  if (reason != finding.evidence.end() && has_reason(*reason)) {
    text += " Blast radius is " + level + " \u2014 " + reason_text(*reason) + ".";
  } else {
    text += " Blast radius is " + level + ".";
  }
  return text;
}

std::string build_remediation_explanation(const Finding& finding, const std::optional<Remediation>& remediation) {
  return build_remediation_explanation(finding, remediation ? &*remediation : nullptr);
}

void install_remediation_explanations() {
  set_remediation_explainer(
      [](const Finding& f) { return build_remediation_explanation(f, f.remediation); });
}

}  // namespace quillmere
