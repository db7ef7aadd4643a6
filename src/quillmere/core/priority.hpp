// Priority of findings for triage: a weighted sum of five sub-scores in
// 0..1 (waste, confidence, impact scope, age, effort), clamped to 0..1, and
// the label P1..P4 that the sum reaches. score_batch writes both into the
// findings in place; scoring again overwrites earlier values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/model/schemas.hpp"

namespace quillmere {

enum class PriorityLabel { P1, P2, P3, P4 };

std::string to_string(PriorityLabel label);

class PriorityEngine {
 public:
  static constexpr double WASTE_WEIGHT = 0.40;
  static constexpr double CONFIDENCE_WEIGHT = 0.25;
  static constexpr double BLAST_WEIGHT = 0.15;
  static constexpr double AGE_WEIGHT = 0.10;
  static constexpr double EFFORT_WEIGHT = 0.10;

  static constexpr double P1_THRESHOLD = 0.80;
  static constexpr double P2_THRESHOLD = 0.60;
  static constexpr double P3_THRESHOLD = 0.35;

  // The unrounded score and its label. Changes nothing.
  std::pair<double, PriorityLabel> score(const Finding& finding) const;

  // Sets priority_score (rounded to 4 places) and priority_label ("P1".."P4")
  // of every finding, in order; returns the same list.
  std::vector<Finding>& score_batch(std::vector<Finding>& findings) const;

  // Sub-scores. Unpriced waste scores 0.3, so that a failed price lookup
  // does not bury the finding; a non-number or +inf scores the cap 1.0.
  static double waste_score(std::optional<double> monthly_waste);
  static double confidence_score(Confidence confidence);
  static double confidence_score(std::optional<std::string_view> confidence);  // unknown or absent: 0.2
  static double blast_score(BlastRadiusLevel impact_scope);
  static double blast_score(std::optional<std::string_view> impact_scope);  // also "CRITICAL"; unknown: 0.5
  // Days from the first readable evidence key of days_unattached,
  // days_stopped, days_since_last_event, age_days over 90, capped at 1.0
  // (not floored); 0.5 when none reads.
  static double age_score(const Finding& finding);
  // 1.0 at 5 minutes or less, 0.2 at 30 or more, linear between; 0.5 with no remediation.
  static double effort_score(const Finding& finding);
};

}  // namespace quillmere
