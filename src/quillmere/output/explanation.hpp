// Build plain-language remediation explanations from finding + remediation data.
//
// One short paragraph per proposal: what the script will do to which
// resource, what to check first (the proposal's preconditions) and how far
// the change reaches (the finding's impact scope and its reason). Advisory
// rules get one fixed sentence instead. Pure; nothing is stored on the
// Remediation: the text is computed whenever a finding is rendered.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "quillmere/model/schemas.hpp"

namespace quillmere {

// "" when `remediation` is null or empty.
std::string build_remediation_explanation(const Finding& finding, const Remediation* remediation);
std::string build_remediation_explanation(const Finding& finding, const std::optional<Remediation>& remediation);

// Rule id to kind of remediation ("delete", "modify", "add_config", "tag",
// "advisory"); rule ids not listed are "delete".
const std::map<std::string, std::string>& RULE_REMEDIATION_TYPE();

// Makes ScanEnvelope::to_dict() carry each remediation's explanation under
// "explanation". The front end calls it once before writing any output.
void install_remediation_explanations();

}  // namespace quillmere
