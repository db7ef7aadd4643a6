// A scripted Athena behind FakeSession: each started query gets an outcome
// (the states its polls see, the result pages) from a callback on its SQL.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_session.hpp"

namespace quillmere::testing {

using Json = nlohmann::json;
using Cell = std::optional<std::string>;  // nullopt: an SQL null

inline Json result_row(const std::vector<Cell>& cells) {
  Json data = Json::array();
  for (const auto& c : cells) data.push_back(c ? Json{{"VarCharValue", *c}} : Json::object());
  return Json{{"Data", data}};
}

// One GetQueryResults page; with `header`, Athena's column-name row comes first.
inline Json result_page(const std::vector<std::vector<Cell>>& rows, bool header = true) {
  Json out = Json::array();
  if (header) out.push_back(result_row({"c1", "c2", "c3", "c4", "c5", "c6"}));
  for (const auto& r : rows) out.push_back(result_row(r));
  return Json{{"ResultSet", {{"Rows", out}}}};
}

struct QueryOutcome {
  std::vector<std::string> states = {"SUCCEEDED"};  // one per poll; the last repeats
  std::string reason;                               // StateChangeReason when it fails
  std::vector<Json> pages = {result_page({})};
};

class FakeAthena {
 public:
  explicit FakeAthena(FakeSession& session) {
    session.handler("athena", "*", "StartQueryExecution", [this](const Json& p) {
      starts.push_back(p);
      const std::string id = "q-" + std::to_string(starts.size());
      outcomes[id] = answer ? answer(p.value("QueryString", "")) : QueryOutcome{};
      polls[id] = 0;
      return Json{{"QueryExecutionId", id}};
    });
    session.handler("athena", "*", "GetQueryExecution", [this](const Json& p) {
      const std::string id = p.at("QueryExecutionId");
      const auto& o = outcomes.at(id);
      const size_t i = std::min(static_cast<size_t>(polls[id]++), o.states.size() - 1);
      Json status = {{"State", o.states[i]}};
      if (!o.reason.empty()) status["StateChangeReason"] = o.reason;
      return Json{{"QueryExecution", {{"QueryExecutionId", id}, {"Status", status}}}};
    });
    session.handler("athena", "*", "GetQueryResults", [this](const Json& p) {
      result_requests.push_back(p);
      const auto& o = outcomes.at(p.at("QueryExecutionId").get<std::string>());
      size_t page = 0;
      if (p.contains("NextToken")) page = std::stoul(p["NextToken"].get<std::string>().substr(1));
      Json out = o.pages.at(page);
      if (page + 1 < o.pages.size()) out["NextToken"] = "p" + std::to_string(page + 1);
      return out;
    });
  }

  std::vector<std::string> sqls() const {
    std::vector<std::string> out;
    for (const auto& s : starts) out.push_back(s.value("QueryString", ""));
    return out;
  }

  std::function<QueryOutcome(const std::string& sql)> answer;
  std::vector<Json> starts;
  std::vector<Json> result_requests;
  std::map<std::string, QueryOutcome> outcomes;
  std::map<std::string, int> polls;
};

}  // namespace quillmere::testing
