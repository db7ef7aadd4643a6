#include "quillmere/core/impact_scope.hpp"

namespace quillmere {

BlastRadiusLevel BlastRadiusAssessor::assess(const DependencyContext& context) const {
  if (context.is_referenced_by_other_sgs) return BlastRadiusLevel::HIGH;
  if (!context.referenced_by_resources.empty()) return BlastRadiusLevel::HIGH;
  if (context.has_snapshots) return BlastRadiusLevel::MEDIUM;
  if (context.has_event_notifications) return BlastRadiusLevel::MEDIUM;
  if (context.has_active_streams) return BlastRadiusLevel::MEDIUM;
  if (!context.failed_probes.empty()) return BlastRadiusLevel::MEDIUM;
  return BlastRadiusLevel::LOW;
}

}  // namespace quillmere
