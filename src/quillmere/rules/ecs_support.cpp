#include "quillmere/rules/ecs_support.hpp"

#include <algorithm>
#include <vector>

#include "aws/text.hpp"

#include "quillmere/rules/rule_support.hpp"
#include "quillmere/util/log.hpp"

namespace quillmere {

namespace {

auto logger() { return get_logger("quillmere.rules.ecs_support"); }

}  // namespace

bool is_fargate_service(const nlohmann::json& service) {
  if (optional_text(service, "launchType") == "FARGATE") return true;
  const auto strategy = service.find("capacityProviderStrategy");
  if (strategy == service.end() || !strategy->is_array()) return false;
  for (const auto& entry : *strategy) {
    if (!entry.is_object()) continue;
    if (aws::text::to_upper(optional_text(entry, "capacityProvider")).rfind("FARGATE", 0) == 0) return true;
  }
  return false;
}

std::string ecs_cluster_name(const std::string& cluster_arn) {
  const auto slash = cluster_arn.rfind('/');
  return slash == std::string::npos ? cluster_arn : cluster_arn.substr(slash + 1);
}

void for_each_ecs_service(aws::Client& ecs, const RuleRun& run,
                          const std::function<void(const std::string& cluster_arn, const nlohmann::json& service)>& visit) {
  std::vector<std::string> clusters;
  ecs.paginate_each("ListClusters", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& arn : list_member(page, "clusterArns")) clusters.push_back(arn.get<std::string>());
    return true;
  });
  for (const std::string& cluster_arn : clusters) {
    std::vector<std::string> services;
    ecs.paginate_each("ListServices", {{"cluster", cluster_arn}}, [&](const nlohmann::json& page) {
      for (const auto& arn : list_member(page, "serviceArns")) services.push_back(arn.get<std::string>());
      return true;
    });
    for (std::size_t offset = 0; offset < services.size(); offset += ECS_DESCRIBE_BATCH_SIZE) {
      const std::vector<std::string> batch(
          services.begin() + static_cast<std::ptrdiff_t>(offset),
          services.begin() + static_cast<std::ptrdiff_t>(std::min(services.size(), offset + ECS_DESCRIBE_BATCH_SIZE)));
      nlohmann::json described;
      try {
        described = ecs.call("DescribeServices", {{"cluster", cluster_arn}, {"services", batch}});
      } catch (const std::exception& e) {
        logger()->debug("describe_services failed for cluster {}: {}", cluster_arn, e.what());
        run.record_failed_read(cluster_arn, "DescribeServices", e,
                               "skipped: " + std::to_string(batch.size()) + " services not described");
        continue;
      }
      for (const auto& service : list_member(described, "services")) visit(cluster_arn, service);
    }
  }
}

TagMap ecs_resource_tags(aws::Client& ecs, const std::string& resource_arn) {
  const auto reply = ecs.call("ListTagsForResource", {{"resourceArn", resource_arn}});
  return tags_from_aws(list_member(reply, "tags"), MissingTagField::AS_EMPTY);
}

}  // namespace quillmere
