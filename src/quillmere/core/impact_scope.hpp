// How much else could break if a resource were removed: a rule records the
// dependents it found in a DependencyContext and BlastRadiusAssessor turns
// that into a level. Direct references give HIGH, indirect dependencies
// (snapshots, notifications, streams) MEDIUM, nothing found LOW.
#pragma once

#include <string>
#include <vector>

#include "quillmere/model/schemas.hpp"

namespace quillmere {

struct DependencyContext {
  bool has_snapshots = false;
  int snapshot_count = 0;  // for the rule's own evidence; the level reads only the flag
  bool is_referenced_by_other_sgs = false;
  bool has_event_notifications = false;
  bool has_active_streams = false;
  std::vector<std::string> referenced_by_resources{};
  // Probes that could not be read (e.g. "DescribeSnapshots: AccessDenied").
  // A failed read is no evidence that nothing depends on the resource, so
  // any entry here keeps the level at MEDIUM or above; rules name the
  // failures in their evidence.
  std::vector<std::string> failed_probes{};
};

class BlastRadiusAssessor {
 public:
  BlastRadiusLevel assess(const DependencyContext& context) const;
};

}  // namespace quillmere
