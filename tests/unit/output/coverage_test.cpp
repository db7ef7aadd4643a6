/*
 * Checks how rule declarations become coverage rows, with their labels, descriptions and order,
 * and what unknown categories and rules yield. Hand-made declarations from decl() go through
 * build_coverage_rows(), and ids() reduces the rows to rule ids where only order matters; the last
 * test uses the real registry instead. Rule classes point to their declarations, so a declaration
 * must stay alive until the rows are built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quillmere/output/category_label.hpp"
#include "quillmere/output/coverage.hpp"

using namespace quillmere;

namespace {

RuleDeclaration decl(const std::string& id, Category cat, const std::string& type = "x:y") {
  RuleDeclaration d{};
  d.rule_id = id;
  d.resource_type = type;
  d.category = cat;
  return d;
}

std::vector<std::string> ids(const std::vector<CoverageRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.rule_id);
  return out;
}

}  // namespace

TEST(Coverage, RowsCarryLabelTypeAndDescription) {
  const RuleDeclaration sched = decl("AWS-EC2-003", Category::SCHEDULE_BLINDNESS, "ec2:instance");
  const RuleDeclaration unknown = decl("TEST-NOPE-001", Category::IDLE, "test:thing");
  // The schedule rule is given first, but idle sorts ahead of schedule_blindness, so TEST-NOPE-001
  // becomes row 0. Its id comes from the declaration, not from the name "B".
  const auto rows = build_coverage_rows({{"A", &sched, nullptr}, {"B", &unknown, nullptr}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (CoverageRow{"TEST-NOPE-001", "idle", "Idle Resources", "test:thing", ""}));
  EXPECT_EQ(rows[1].category_label, "Schedule Optimization");
  EXPECT_EQ(rows[1].description,
            "Detects EC2 instances idle outside business hours that could use start/stop schedules.");

  const auto d = rows[1].to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Alphabetical order would put category first; this list holds only if the dictionary keeps
  // insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"rule_id", "category", "category_label", "resource_type", "description"}));
  EXPECT_EQ(d["category"], "schedule_blindness");
}

TEST(Coverage, SortsByCategoryOrderThenRuleIdBytes) {
  const RuleDeclaration decls[] = {
      decl("AWS-SM-004", Category::MODERNIZATION),      decl("AWS-ELB-001", Category::IDLE),
      decl("AWS-ELASTICACHE-001", Category::IDLE),      decl("AWS-ECS-002", Category::MODERNIZATION),
      decl("AWS-EC2-004", Category::MODERNIZATION),     decl("AWS-SNAP-001", Category::ORPHANED),
      decl("AWS-RS-001", Category::SCHEDULE_BLINDNESS), decl("AWS-SP-001", Category::COMMITMENT_MISMATCH),
      decl("AWS-RDS-001", Category::OVERPROVISIONED),   decl("AWS-AMI-001", Category::ORPHANED),
  };
  std::vector<RuleClass> classes;
  // Binding by reference matters: with a copy, &d would point at a loop variable that is gone when
  // the rows are built.
  for (const auto& d : decls) classes.push_back({d.rule_id, &d, nullptr});
  // Within modernization, EC2-004 comes before ECS-002 because the byte '2' (0x32) is lower than
  // 'S' (0x53).
  EXPECT_EQ(ids(build_coverage_rows(classes)),
            (std::vector<std::string>{"AWS-AMI-001", "AWS-SNAP-001", "AWS-ELASTICACHE-001", "AWS-ELB-001",
                                      "AWS-RDS-001", "AWS-SP-001", "AWS-RS-001", "AWS-EC2-004", "AWS-ECS-002",
                                      "AWS-SM-004"}));
  EXPECT_TRUE(build_coverage_rows({}).empty());
}

TEST(Coverage, LabelsForUnknownCategoriesAreTitleCased) {
  // A letter after a non-letter becomes a capital and other letters become lower case, so the
  // digit in ec2type gives "Ec2Type".
  struct Case {
    const char* value;
    const char* label;
  } cases[] = {
      {"cost_anomaly", "Cost Anomaly"},   {"storage_tiering", "Storage Tiering"}, {"ec2type", "Ec2Type"},
      {"ALREADY_upper", "Already Upper"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallback_category_label(c.value), c.label) << c.value;
    EXPECT_EQ(coverage_category_label(c.value), c.label) << c.value;
  }
  // Title-casing would give "Commitment Mismatch"; the plural shows that a known category has its
  // own label.
  EXPECT_EQ(coverage_category_label("commitment_mismatch"), "Commitment Mismatches");
  EXPECT_NE(coverage_rule_description("AWS-BEDROCK-004").find("narrow time window \u2014 candidate"), std::string::npos);
  EXPECT_EQ(coverage_rule_description("HUB-Ec2Instance"), "");
}

TEST(Coverage, RegistryRowsCoverEveryRegisteredRuleInOrder) {
  const auto rows = get_rule_coverage_data();
  const auto all = registry::get_all();
  ASSERT_EQ(rows.size(), all.size());
  std::set<std::string> registered;
  for (const auto& c : all) registered.insert(c.declaration->rule_id);
  const auto row_ids = ids(rows);
  // Sets drop duplicates, so the size check above is needed as well.
  EXPECT_EQ(std::set<std::string>(row_ids.begin(), row_ids.end()), registered);
  const std::vector<std::string> order = {"orphaned",           "idle",         "overprovisioned", "commitment_mismatch",
                                          "schedule_blindness", "modernization"};
  auto key = [&](const CoverageRow& r) {
    // A category missing from the list gets position 6 and compares after the listed ones.
    return std::make_pair(std::find(order.begin(), order.end(), r.category) - order.begin(), r.rule_id);
  };
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LE(key(rows[i - 1]), key(rows[i])) << rows[i].rule_id;
  for (const auto& r : rows) {
    // Other prefixes may go without a description, as HUB-Ec2Instance does above.
    if (r.rule_id.starts_with("AWS-")) {
      EXPECT_FALSE(r.description.empty()) << r.rule_id;
    }
  }
  // The iterator is dereferenced below, so this runs only when the rule is registered.
  if (registry::find("AWS-EC2-001") != nullptr) {
    const auto it = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.rule_id == "AWS-EC2-001"; });
    EXPECT_EQ(it->category_label, "Idle Resources");
    EXPECT_EQ(it->resource_type, "ec2:instance");
  }
}
