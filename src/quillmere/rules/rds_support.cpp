#include "quillmere/rules/rds_support.hpp"

#include <stdexcept>

#include "quillmere/rules/rule_support.hpp"

namespace quillmere {

void for_each_db_instance(aws::Client& rds, const std::function<void(const nlohmann::json& db)>& visit) {
  rds.paginate_each("DescribeDBInstances", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& db : list_member(page, "DBInstances")) visit(db);
    return true;
  });
}

TagMap db_instance_tags(aws::Client& rds, const nlohmann::json& db) {
  const std::string arn = optional_text(db, "DBInstanceArn");
  if (arn.empty()) throw std::runtime_error("DescribeDBInstances entry has no DBInstanceArn to read its tags by");
  const auto reply = rds.call("ListTagsForResource", {{"ResourceName", arn}});
  return tags_from_aws(list_member(reply, "TagList"), MissingTagField::AS_EMPTY);
}

}  // namespace quillmere
