#include "quillmere/services/registry.hpp"

#include <deque>
#include <mutex>
#include <stdexcept>

namespace quillmere {

namespace {
struct Store {
  std::mutex mu;
  std::deque<RuleClass> classes;  // stable addresses for find()
};
Store& store() {
  static Store s;
  return s;
}
}  // namespace

namespace registry {

void register_rule(RuleClass rule_class) {
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const auto& c : s.classes) {
    if (c.declaration->rule_id == rule_class.declaration->rule_id) {
      throw std::logic_error("rule registered twice: " + c.declaration->rule_id);
    }
  }
  s.classes.push_back(std::move(rule_class));
}

std::vector<RuleClass> get_all() {
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  return {s.classes.begin(), s.classes.end()};
}

const RuleClass* find(const std::string& rule_id) {
  auto& s = store();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const auto& c : s.classes) {
    if (c.declaration->rule_id == rule_id) return &c;
  }
  return nullptr;
}

}  // namespace registry

void ensure_rules_registered() {
  // Rule objects are linked whole and register during static
  // initialisation, before main; nothing is left to load here.
}

}  // namespace quillmere
