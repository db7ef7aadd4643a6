#include "aws/pagination.hpp"

#include <stdexcept>

#include "aws/text.hpp"

namespace aws {

namespace {

using nlohmann::json;

json search_one(const json& doc, const std::string& expr) {
  const json* cur = &doc;
  size_t i = 0;
  const size_t n = expr.size();
  while (i < n) {
    if (expr[i] == '.') {
      ++i;
      continue;
    }
    if (expr[i] == '[') {
      const size_t close = expr.find(']', i);
      if (close == std::string::npos) throw std::invalid_argument("bad token path: " + expr);
      const long idx = std::stol(expr.substr(i + 1, close - i - 1));
      i = close + 1;
      if (!cur->is_array()) return nullptr;
      const long size = static_cast<long>(cur->size());
      const long at = idx < 0 ? size + idx : idx;
      if (at < 0 || at >= size) return nullptr;
      cur = &(*cur)[static_cast<size_t>(at)];
      continue;
    }
    size_t e = i;
    while (e < n && expr[e] != '.' && expr[e] != '[') ++e;
    const std::string name = text::trim(std::string_view(expr).substr(i, e - i));
    i = e;
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(name);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return *cur;
}

}  // namespace

bool jmes_truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

json search_path(const json& doc, const std::string& expression) {
  size_t start = 0;
  json last = nullptr;
  while (true) {
    const size_t bar = expression.find("||", start);
    const std::string part = text::trim(std::string_view(expression).substr(
        start, bar == std::string::npos ? std::string::npos : bar - start));
    last = search_one(doc, part);
    if (jmes_truthy(last) || bar == std::string::npos) return last;
    start = bar + 2;
  }
}

}  // namespace aws
