// What the DynamoDB rules share: the table listing, a table's description
// (a failed read is recorded and skips the table), the whole-number members
// of a DescribeTable reply, its provisioned capacity, and a table's tags over
// every page of ListTagsOfResource.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/session.hpp"
#include "quillmere/exemptions/tags.hpp"

namespace spdlog {
class logger;
}

namespace quillmere {

class RuleRun;

// The names of every table of the client's region, page after page.
std::vector<std::string> ddb_table_names(aws::Client& dynamodb);

// DescribeTable's "Table" ({} when it is not an object); none when the call
// failed, which is logged at DEBUG on `log` and recorded as a skip.
std::optional<nlohmann::json> ddb_describe_table(const RuleRun& run, aws::Client& dynamodb,
                                                 const std::string& table_name, spdlog::logger& log);

// A whole number member of a DescribeTable reply; a fraction is cut toward
// zero. Absent or null gives the default; anything else is a malformed reply
// (std::runtime_error).
long long ddb_whole_member(const nlohmann::json& object, const char* key, long long fallback = 0);

// Every page of the table's tags; an entry without "Key" or "Value" and a
// failed page throw.
TagMap ddb_table_tags(aws::Client& dynamodb, const std::string& table_arn);

// The table's "ProvisionedThroughput" read and write capacity units (0 when
// absent or not an object).
struct DdbProvisionedUnits {
  long long read = 0;
  long long write = 0;
};
DdbProvisionedUnits ddb_provisioned_units(const nlohmann::json& table);

// The tags of the table in a run: none when they could not be read (logged
// at DEBUG on `log`, recorded, and the table is skipped); no tags when the
// table has no ARN to ask with.
std::optional<TagMap> ddb_run_table_tags(const RuleRun& run, aws::Client& dynamodb, const std::string& table_name,
                                         const std::string& table_arn, spdlog::logger& log);

}  // namespace quillmere
