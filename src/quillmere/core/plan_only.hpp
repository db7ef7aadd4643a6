// Declared AWS calls of a rule, and the dry-run planner that expands them
// into a plan of every call a scan would make, without calling AWS.
#pragma once

#include <optional>
#include <string>

namespace quillmere {

// One AWS call a rule declares. Immutable; equal when all five fields are.
class ApiCallDescriptor {
 public:
  ApiCallDescriptor(std::string service, std::string operation, std::string call_pattern = "fixed",
                    std::optional<int> fixed_count = 1, std::string note = "")
      : service_(std::move(service)),
        operation_(std::move(operation)),
        call_pattern_(std::move(call_pattern)),
        fixed_count_(fixed_count),
        note_(std::move(note)) {}

  const std::string& service() const { return service_; }
  const std::string& operation() const { return operation_; }  // snake case: "describe_instances"
  const std::string& call_pattern() const { return call_pattern_; }  // fixed | per_resource | per_resource_conditional
  const std::optional<int>& fixed_count() const { return fixed_count_; }
  const std::string& note() const { return note_; }

  bool operator==(const ApiCallDescriptor&) const = default;
  auto operator<=>(const ApiCallDescriptor&) const = default;

 private:
  std::string service_;
  std::string operation_;
  std::string call_pattern_;
  std::optional<int> fixed_count_;
  std::string note_;
};

}  // namespace quillmere
