#include "quillmere/rules/dynamodb_support.hpp"

#include <cmath>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "quillmere/rules/rule_support.hpp"

namespace quillmere {

std::vector<std::string> ddb_table_names(aws::Client& dynamodb) {
  std::vector<std::string> table_names;
  dynamodb.paginate_each("ListTables", nlohmann::json::object(), [&](const nlohmann::json& page) {
    for (const auto& name : list_member(page, "TableNames")) {
      table_names.push_back(name.get<std::string>());
    }
    return true;
  });
  return table_names;
}

std::optional<nlohmann::json> ddb_describe_table(const RuleRun& run, aws::Client& dynamodb,
                                                 const std::string& table_name, spdlog::logger& log) {
  nlohmann::json description;
  try {
    description = dynamodb.call("DescribeTable", {{"TableName", table_name}});
  } catch (const std::exception& e) {
    log.debug("describe_table failed for {}: {}", table_name, e.what());
    run.record_failed_read(table_name, "DescribeTable", e, "skipped");
    return std::nullopt;
  }
  nlohmann::json table = description.value("Table", nlohmann::json::object());
  if (!table.is_object()) table = nlohmann::json::object();
  return table;
}

long long ddb_whole_member(const nlohmann::json& object, const char* key, long long fallback) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double v = std::trunc(it->get<double>());
    if (std::isfinite(v) && std::fabs(v) < 9.0e18) return static_cast<long long>(v);
  }
  throw std::runtime_error(std::string("DescribeTable member ") + key + " is not a whole number: " + it->dump());
}

TagMap ddb_table_tags(aws::Client& dynamodb, const std::string& table_arn) {
  nlohmann::json entries = nlohmann::json::array();
  dynamodb.paginate_each("ListTagsOfResource", {{"ResourceArn", table_arn}}, [&](const nlohmann::json& page) {
    const auto tags = page.find("Tags");
    if (tags != page.end() && !tags->is_null()) {
      if (!tags->is_array()) throw std::runtime_error("Tags is not a list");
      for (const auto& t : *tags) entries.push_back(t);
    }
    return true;
  });
  return tags_from_aws(entries, MissingTagField::REJECT);
}

DdbProvisionedUnits ddb_provisioned_units(const nlohmann::json& table) {
  const nlohmann::json throughput = table.value("ProvisionedThroughput", nlohmann::json::object());
  if (!throughput.is_object()) return {};
  return {ddb_whole_member(throughput, "ReadCapacityUnits"), ddb_whole_member(throughput, "WriteCapacityUnits")};
}

std::optional<TagMap> ddb_run_table_tags(const RuleRun& run, aws::Client& dynamodb, const std::string& table_name,
                                         const std::string& table_arn, spdlog::logger& log) {
  if (table_arn.empty()) return TagMap{};
  return run.tags(table_name, "ListTagsOfResource", [&] {
    try {
      return ddb_table_tags(dynamodb, table_arn);
    } catch (const std::exception& e) {
      log.debug("list_tags_of_resource failed for {}: {}", table_arn, e.what());
      throw;
    }
  });
}

}  // namespace quillmere
