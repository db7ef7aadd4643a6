#include "quillmere/pricing/cur/cur_query.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "quillmere/util/log.hpp"
#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/utf8.hpp"

namespace quillmere {

using Json = nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = get_logger("quillmere.pricing.cur.cur_query");
  return l;
}

// Decodes UTF-8 into code points; false for a malformed sequence.
bool decode_utf8(const std::string& s, std::vector<char32_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8_char(s, i);
    if (!c.valid) return false;
    out.push_back(c.code_point);
    i += c.length;
  }
  return true;
}

// Glue's name grammar: 1 to 255 characters of single-line text (tab allowed).
void check_glue_name(const std::string& what, const std::string& name) {
  std::vector<char32_t> cps;
  if (!decode_utf8(name, cps)) throw std::invalid_argument("CUR " + what + " name is not valid UTF-8");
  if (cps.empty() || cps.size() > 255) {
    throw std::invalid_argument("CUR " + what + " name must be 1 to 255 characters long");
  }
  for (char32_t cp : cps) {
    const bool ok = cp == 0x09 || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!ok) throw std::invalid_argument("CUR " + what + " name holds a character Glue does not allow");
  }
}

// Why an id cannot go into a query, or empty when it can.
std::string id_problem(const std::string& id) {
  if (id.empty()) return "empty";
  std::vector<char32_t> cps;
  if (!decode_utf8(id, cps)) return "not valid UTF-8";
  for (char32_t cp : cps) {
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return "holds control characters";
  }
  return "";
}

// The first n bytes, cut back to a whole UTF-8 character.
std::string utf8_prefix(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void check_lookback(int lookback_days) {
  if (lookback_days < 1) {
    throw std::invalid_argument("CUR lookback must be at least 1 day, got " + std::to_string(lookback_days));
  }
}

// A cost cell: a number in decimal or exponent form; empty counts as 0.
double cost_cell(const std::string& text) {
  if (text.empty()) return 0.0;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n')) ++end;
  if (end == begin || !end || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
    throw std::invalid_argument("CUR cost cell is not a number: '" + text + "'");
  }
  return v;
}

double per_month(double total, int lookback_days) {
  return py_round(total / lookback_days * AthenaClient::AVG_DAYS_PER_MONTH, 2);
}

const Json& require(const Json& parent, const char* key, const char* what) {
  if (!parent.is_object() || !parent.contains(key)) {
    throw std::runtime_error(std::string("Athena ") + what + " reply lacks " + key);
  }
  return parent[key];
}

}  // namespace

AthenaClient::AthenaClient(aws::Session& session, std::string database, std::string table,
                           std::optional<std::string> output_location, std::string region)
    : AthenaClient(session, std::move(database), std::move(table), std::move(output_location), std::move(region),
                   Options{}) {}

AthenaClient::AthenaClient(aws::Session& session, std::string database, std::string table,
                           std::optional<std::string> output_location, std::string region, Options options)
    : database_(std::move(database)),
      table_(std::move(table)),
      output_location_(std::move(output_location)),
      region_(std::move(region)),
      options_(std::move(options)) {
  check_glue_name("database", database_);
  check_glue_name("table", table_);
  if (!options_.sleeper) options_.sleeper = thread_sleeper();
  client_ = session.client("athena", region_);
}

std::string AthenaClient::sql_string_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string AthenaClient::quoted_table() const {
  std::string out = "\"";
  for (char c : table_) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string AthenaClient::build_resource_cost_sql(const std::string& id_list, int lookback_days,
                                                  bool include_region) const {
  check_lookback(lookback_days);
  const std::string i8(8, ' '), i10(10, ' '), i12(12, ' '), i16(16, ' ');
  std::string sql = "\n";
  sql += i8 + "SELECT\n";
  sql += i12 + "line_item_resource_id,\n";
  sql += i12 + "SUM(line_item_blended_cost) AS blended_total,\n";
  sql += i12 + "SUM(COALESCE(\n";
  sql += i16 + "savings_plan_savings_plan_effective_cost,\n";
  sql += i16 + "reservation_effective_cost,\n";
  sql += i16 + "line_item_blended_cost\n";
  sql += i12 + ")) AS amortized_total,\n";
  sql += i12 + "MAX(line_item_usage_type) AS usage_type,\n";
  sql += i12 + "MAX(pricing_term) AS pricing_term" + (include_region ? std::string(",") : std::string()) + "\n";
  if (include_region) sql += i12 + "MAX(product_region) AS region\n";
  sql += i8 + "FROM " + quoted_table() + "\n";
  sql += i8 + "WHERE line_item_resource_id IN (" + id_list + ")\n";
  sql += i10 + "AND line_item_usage_start_date >= DATE_ADD('day', -" + std::to_string(lookback_days) +
         ", CURRENT_DATE)\n";
  sql += i10 + "AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage')\n";
  sql += i8 + "GROUP BY line_item_resource_id\n";
  sql += i8;
  return sql;
}

std::string AthenaClient::build_total_spend_sql(int lookback_days) const {
  check_lookback(lookback_days);
  const std::string i8(8, ' '), i10(10, ' ');
  std::string sql = "\n";
  sql += i8 + "SELECT SUM(line_item_blended_cost) AS total\n";
  sql += i8 + "FROM " + quoted_table() + "\n";
  sql += i8 + "WHERE line_item_usage_start_date >= DATE_ADD('day', -" + std::to_string(lookback_days) +
         ", CURRENT_DATE)\n";
  sql += i10 + "AND line_item_line_item_type IN ('Usage', 'SavingsPlanCoveredUsage', 'DiscountedUsage', 'Tax')\n";
  sql += i8;
  return sql;
}

std::string AthenaClient::build_validation_sql() const { return "SELECT 1 FROM " + quoted_table() + " LIMIT 1"; }

std::vector<std::vector<std::string>> AthenaClient::execute_query(const std::string& sql) {
  logger()->debug("Executing Athena query: {}", utf8_prefix(sql, 200));

  Json start = {{"QueryString", sql}, {"QueryExecutionContext", {{"Database", database_}}}};
  if (output_location_ && !output_location_->empty()) {
    start["ResultConfiguration"] = {{"OutputLocation", *output_location_}};
  }
  const Json started = client_->call("StartQueryExecution", start);
  const Json& id_value = require(started, "QueryExecutionId", "StartQueryExecution");
  if (!id_value.is_string()) throw std::runtime_error("Athena StartQueryExecution reply has no query id");
  const std::string query_id = id_value.get<std::string>();

  bool done = false;
  for (int i = 0; i < MAX_POLL_ITERATIONS && !done; ++i) {
    const Json reply = client_->call("GetQueryExecution", {{"QueryExecutionId", query_id}});
    const Json& execution = require(reply, "QueryExecution", "GetQueryExecution");
    const Json& status = require(execution, "Status", "GetQueryExecution");
    const Json& state_value = require(status, "State", "GetQueryExecution");
    const std::string state = state_value.is_string() ? state_value.get<std::string>() : state_value.dump();
    if (state == "SUCCEEDED") {
      done = true;
    } else if (state == "FAILED" || state == "CANCELLED") {
      std::string reason = "Unknown";
      if (status.contains("StateChangeReason") && status["StateChangeReason"].is_string()) {
        reason = status["StateChangeReason"].get<std::string>();
      }
      throw AthenaQueryFailed("Athena query " + state + ": " + reason);
    } else {
      options_.sleeper(POLL_INTERVAL_SECONDS);
    }
  }
  if (!done) {
    throw AthenaQueryTimeout("Athena query " + query_id + " did not complete within " +
                             std::to_string(MAX_POLL_ITERATIONS * POLL_INTERVAL_SECONDS) + "s");
  }

  std::vector<std::vector<std::string>> rows;
  bool header_dropped = false;
  Json request = {{"QueryExecutionId", query_id}};
  while (true) {
    const Json page = client_->call("GetQueryResults", request);
    const Json& result_set = require(page, "ResultSet", "GetQueryResults");
    const Json& page_rows = require(result_set, "Rows", "GetQueryResults");
    if (!page_rows.is_array()) throw std::runtime_error("Athena GetQueryResults Rows is not a list");
    size_t first = 0;
    if (!header_dropped && !page_rows.empty()) {
      header_dropped = true;
      first = 1;
    }
    for (size_t r = first; r < page_rows.size(); ++r) {
      const Json& data = require(page_rows[r], "Data", "GetQueryResults");
      std::vector<std::string> cells;
      if (data.is_array()) {
        for (const auto& cell : data) {
          if (cell.is_object() && cell.contains("VarCharValue") && cell["VarCharValue"].is_string()) {
            cells.push_back(cell["VarCharValue"].get<std::string>());
          } else {
            cells.emplace_back();
          }
        }
      }
      rows.push_back(std::move(cells));
    }
    std::string next;
    if (page.contains("NextToken") && page["NextToken"].is_string()) next = page["NextToken"].get<std::string>();
    if (next.empty()) break;
    request["NextToken"] = next;
  }
  return rows;
}

std::map<std::string, ResourceCost> AthenaClient::get_resource_costs(const std::vector<std::string>& resource_ids,
                                                                     int lookback_days) {
  if (resource_ids.empty()) return {};
  check_lookback(lookback_days);

  // Unique, well-formed ids as SQL literals, split into lists of bounded length.
  std::vector<std::string> id_lists;
  {
    std::set<std::string> seen;
    std::string current;
    for (const auto& id : resource_ids) {
      if (!seen.insert(id).second) continue;
      if (const std::string problem = id_problem(id); !problem.empty()) {
        logger()->warn("Skipping CUR lookup of a resource id that is {}: {}", problem, Json(id).dump(-1, ' ', true,
                                                                                            Json::error_handler_t::replace));
        continue;
      }
      const std::string literal = sql_string_literal(id);
      if (literal.size() > MAX_ID_LIST_BYTES) {
        logger()->warn("Skipping CUR lookup of a resource id of {} bytes", id.size());
        continue;
      }
      if (!current.empty() && current.size() + 2 + literal.size() > MAX_ID_LIST_BYTES) {
        id_lists.push_back(std::move(current));
        current.clear();
      }
      if (!current.empty()) current += ", ";
      current += literal;
    }
    if (!current.empty()) id_lists.push_back(std::move(current));
  }
  if (id_lists.empty()) return {};

  if (!has_region_) has_region_ = true;

  std::map<std::string, ResourceCost> costs;
  for (const auto& id_list : id_lists) {
    std::vector<std::vector<std::string>> rows;
    try {
      try {
        rows = execute_query(build_resource_cost_sql(id_list, lookback_days, *has_region_));
      } catch (const AthenaQueryFailed& e) {
        const std::string text = e.what();
        if (!*has_region_ || text.find("COLUMN_NOT_FOUND") == std::string::npos ||
            text.find("product_region") == std::string::npos) {
          throw;
        }
        logger()->info("CUR table lacks product_region column, retrying without it");
        has_region_ = false;
        rows = execute_query(build_resource_cost_sql(id_list, lookback_days, false));
      }
    } catch (const std::exception& e) {
      // Later lists would fail alike and each query is billed: stop here and
      // keep what the earlier lists found.
      logger()->warn("CUR query failed: {}", e.what());
      return costs;
    }

    const size_t min_cells = *has_region_ ? 6 : 5;
    for (const auto& row : rows) {
      if (row.size() < min_cells) continue;
      ResourceCost cost{
          row[0],
          per_month(cost_cell(row[1]), lookback_days),
          per_month(cost_cell(row[2]), lookback_days),
          row[3],
          row[4].empty() ? std::string("OnDemand") : row[4],
          (*has_region_ && row.size() > 5) ? row[5] : std::string(),
      };
      costs.insert_or_assign(row[0], std::move(cost));
    }
  }

  logger()->info("CUR lookup: {}/{} resources found", costs.size(), resource_ids.size());
  return costs;
}

double AthenaClient::get_total_spend(int lookback_days) {
  check_lookback(lookback_days);
  try {
    const auto rows = execute_query(build_total_spend_sql(lookback_days));
    if (!rows.empty() && !rows.front().empty()) return per_month(cost_cell(rows.front().front()), lookback_days);
    return 0.0;
  } catch (const std::exception& e) {
    logger()->warn("CUR total spend query failed: {}", e.what());
    return 0.0;
  }
}

bool AthenaClient::validate_table() {
  try {
    execute_query(build_validation_sql());
    return true;
  } catch (const std::exception& e) {
    logger()->warn("CUR table validation failed: {}", e.what());
    return false;
  }
}

}  // namespace quillmere
