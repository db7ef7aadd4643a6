#include "quillmere/rules/ec2_support.hpp"

#include <algorithm>

#include "quillmere/rules/rule_support.hpp"

namespace quillmere {

void for_each_running_instance(aws::Client& ec2, const std::function<void(const nlohmann::json& instance)>& visit) {
  const nlohmann::json filters = {{"Filters", {{{"Name", "instance-state-name"}, {"Values", {"running"}}}}}};
  ec2.paginate_each("DescribeInstances", filters, [&](const nlohmann::json& page) {
    for (const auto& reservation : list_member(page, "Reservations")) {
      for (const auto& instance : list_member(reservation, "Instances")) visit(instance);
    }
    return true;
  });
}

std::optional<std::string> ec2_instance_family(const std::string& instance_type) {
  if (std::count(instance_type.begin(), instance_type.end(), '.') != 1) return std::nullopt;
  return instance_type.substr(0, instance_type.find('.'));
}

}  // namespace quillmere
