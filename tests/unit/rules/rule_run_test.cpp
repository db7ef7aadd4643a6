/*
 * Checks the shared helpers that rules rely on: per-run context, threshold validation, guarded
 * shell and Terraform text, and the wording used when dependencies could not be read. A probe rule
 * with a fixed declaration stands in for a real one, and a fake session answers the account
 * lookup. Each RuleRun test builds a session, scan parameters and a rule first, because the run is
 * constructed from them. The proposal tests then compare output for a harmless value with output
 * for one that sanitizing had to change.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "aws/errors.hpp"
#include "quillmere/remediation/proposal.hpp"
#include "quillmere/rules/rule_support.hpp"
#include "quillmere/core/registry.hpp"
#include "support/fake_session.hpp"

using namespace quillmere;
using quillmere::testing::FakeSession;
using json = nlohmann::json;

namespace {

// Smallest concrete rule that RuleRun accepts. Its scan finds nothing and its remediation throws,
// so a test that reached remediation by accident would fail loudly.
class ProbeRule : public BaseRule {
 public:
  static const RuleDeclaration kDeclaration;
  ProbeRule() : BaseRule(kDeclaration) {}
  std::vector<Finding> scan(aws::Session&, const std::string&, const std::string&, const ScanParams&) const override {
    return {};
  }
  Remediation generate_remediation(const Finding&) const override { throw std::logic_error("none"); }
  BlastRadiusLevel assess_impact_scope(aws::Session&, const nlohmann::json&, const std::string&) const override {
    return BlastRadiusLevel::LOW;
  }
};

// The two defaults differ so that a test can tell them apart: idle_days gets overridden in one
// test while min_gb keeps 0.5.
const RuleDeclaration ProbeRule::kDeclaration{
    .rule_id = "TEST-PROBE-001",
    .resource_type = "test:thing",
    .category = Category::ORPHANED,
    .thresholds = {{"idle_days", 7}, {"min_gb", 0.5}},
};

std::shared_ptr<FakeSession> account() {
  auto s = std::make_shared<FakeSession>();
  s->reply("sts", "*", "GetCallerIdentity", {{"Account", "111122223333"}});
  return s;
}

}  // namespace

TEST(RuleRun, ThresholdsTakeTheOverrideElseTheDeclaredDefault) {
  auto s = account();
  ScanParams params;
  // The min_gb override sits under another rule id, so it must not leak into this run: idle_days
  // becomes 30 instead of 7, while min_gb stays 0.5 and not 9.
  params.thresholds = Thresholds{{"TEST-PROBE-001", {{"idle_days", 30}}}, {"OTHER", {{"min_gb", 9}}}};
  const ProbeRule rule;
  const RuleRun run(rule, *s, "eu-west-1", "t", params);
  EXPECT_EQ(run.account_id(), "111122223333");
  EXPECT_EQ(run.threshold("idle_days"), 30);
  EXPECT_EQ(run.threshold("min_gb"), 0.5);
  // Asking for a name the rule never declared is treated as a programming error, not as a missing
  // value with a fallback.
  EXPECT_THROW(run.threshold("undeclared"), std::logic_error);
}

TEST(RuleRun, FailedReadsAreUnknownAndRecorded) {
  auto s = account();
  s->error("cloudwatch", "*", "GetMetricStatistics", "Throttling", "slow down", 400);
  DegradedReadLog log;
  ScanParams params;
  // The parameters hold the log by address, so the log has to outlive the run that writes to it.
  params.degraded_reads = &log;
  const ProbeRule rule;
  const RuleRun run(rule, *s, "eu-west-1", "t", params);

  // The reader is passed as a callable, which lets the run catch its exception and return an empty
  // optional: unknown tags stay distinct from an empty tag map.
  EXPECT_FALSE(run.tags("r-1", "ListTags", []() -> TagMap {
                    throw aws::ServiceError("AccessDenied", "no", "ListTags", 403);
                  }).has_value());
  // A successful read passes its value through and leaves no log entry, which is why five calls
  // give four records below.
  EXPECT_EQ(run.tags("r-2", "ListTags", [] { return TagMap{{"a", "b"}}; })->at("a"), "b");
  EXPECT_FALSE(run.metric("r-3", "AWS/EBS", "VolumeReadOps", {{"VolumeId", "r-3"}}, {"Sum"}, 3600, 14).has_value());
  // A transport failure carries no service error code, so the log is expected to show the name
  // TransportError in its place.
  EXPECT_FALSE(run.attempt("r-4", "DescribeThing", "unpriced", []() -> int {
                    throw aws::TransportError("connection reset");
                  }).has_value());
  // This call takes an error that was already caught. It both logs the failure and returns the
  // "operation: code" text that the dependency messages are built from.
  const std::string probe = run.probe_failed("r-5", "DescribeSnapshots", aws::ServiceError("InternalError", "x"));
  EXPECT_EQ(probe, "DescribeSnapshots: InternalError");

  const auto reads = log.take();
  // Must be an ASSERT: the loop below indexes the four-entry expected array by the number of
  // reads, so extra records would run past its end.
  ASSERT_EQ(reads.size(), 4u);
  struct Expect {
    const char* resource;
    const char* operation;
    const char* code;
  };
  // Listed in call order, since records are compared by position; r-2 is absent because its read
  // succeeded.
  const Expect expected[] = {{"r-1", "ListTags", "AccessDenied"},
                             {"r-3", "GetMetricStatistics", "Throttling"},
                             {"r-4", "DescribeThing", "TransportError"},
                             {"r-5", "DescribeSnapshots", "InternalError"}};
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].rule_id, "TEST-PROBE-001");
    EXPECT_EQ(reads[i].account_id, "111122223333");
    EXPECT_EQ(reads[i].region, "eu-west-1");
    EXPECT_EQ(reads[i].resource_id, expected[i].resource);
    EXPECT_EQ(reads[i].operation, expected[i].operation);
    EXPECT_EQ(reads[i].error_code, expected[i].code);
  }
}

TEST(RuleRun, FindingCarriesTheRunIdentity) {
  auto s = account();
  ScanParams params;
  params.scan_time = make_utc(2026, 3, 1, 12, 0, 0);
  const ProbeRule rule;
  const RuleRun run(rule, *s, "eu-west-1", "tenant", params);
  // Starts from a finding that has just a resource id, so the identity fields checked below must
  // have been filled in by the run.
  const Finding f = run.finding(Finding{.resource_id = "r-1"});
  EXPECT_EQ(f.region, "eu-west-1");
  EXPECT_EQ(f.account_id, "111122223333");
  EXPECT_EQ(f.tenant_id, "tenant");
  EXPECT_EQ(f.rule_id, "TEST-PROBE-001");
  EXPECT_EQ(f.resource_type, "test:thing");
  EXPECT_EQ(f.category, Category::ORPHANED);
  EXPECT_EQ(f.scanned_at, "2026-03-01T12:00:00+00:00");
  // Without pricing nothing is discounted or accumulated.
  EXPECT_FALSE(run.discounted(10.0).has_value());
  EXPECT_FALSE(run.cumulative_since(10.0, params.scan_time).has_value());
}

TEST(CheckThresholds, UnknownRulesAndNamesAreUsageErrorsNamingTheValidOnes) {
  EXPECT_NO_THROW(check_thresholds({{"AWS-EC2-001", {{"idle_days", 3}}}}));
  const struct {
    Thresholds thresholds;
    const char* message;
  } cases[] = {
      {{{"AWS-NOPE-001", {{"idle_days", 3}}}}, "unknown rule id 'AWS-NOPE-001'"},
      {{{"AWS-EC2-001", {{"idle_dayz", 3}}}}, "AWS-EC2-001 has no threshold 'idle_dayz' (valid: idle_days)"},
  };
  // A plain try block is used because the message text matters as well as the exception type.
  // Reaching ADD_FAILURE means the bad input was accepted.
  for (const auto& c : cases) {
    try {
      check_thresholds(c.thresholds);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(BashProposal, GuardsActionsAndRemovedBlocksWhenANameWasAltered) {
  const ShellValue clean(std::string("vol-1"));
  const ShellValue altered(std::string("vol-1;rm -rf /"));
  ASSERT_FALSE(clean.altered);
  ASSERT_TRUE(altered.altered);
  // Both values go through the same steps, and the expectations flip on the altered flag.
  for (const ShellValue* v : {&clean, &altered}) {
    const std::string script = BashProposal::about("AWS-EBS-001", v->safe)
                                   .confirm("Delete volume " + v->safe)
                                   .act("aws ec2 delete-volume --volume-id " + v->quoted, {v})
                                   .after_act("echo \"Deleted " + v->safe + "\"", {v})
                                   .str();
    EXPECT_EQ(script.rfind("#!/bin/bash\n# Quillmere \xe2\x80\x94 AWS-EBS-001: ", 0), 0u);
    EXPECT_NE(script.find("set -euo pipefail\n\n"), std::string::npos);
    // The leading newline separates a live command from a commented one, where "# " comes between
    // the line break and "aws".
    const bool active_delete = script.find("\naws ec2 delete-volume") != std::string::npos;
    EXPECT_EQ(active_delete, !v->altered);
    const std::string block = guarded_removed_block("aws_ebs_volume.x", BlockLayout::COMPACT, {v});
    EXPECT_EQ(block.rfind("removed {", 0) == 0, !v->altered);
    if (v->altered) {
      // Together with the prefix check above, this rules out a live block at the start of any
      // line; the text must survive as a comment.
      EXPECT_EQ(block.find("\nremoved"), std::string::npos);
      EXPECT_NE(block.find("# removed {"), std::string::npos);
    }
  }
}

TEST(DependentsUnknownReason, NamesEveryFailedProbe) {
  EXPECT_EQ(dependents_unknown_reason("Snapshots", {"DescribeSnapshots: AccessDenied"}),
            "Snapshots could not be checked (DescribeSnapshots: AccessDenied); downstream dependencies unknown");
  EXPECT_EQ(dependents_unknown_reason("Launch template references",
                                      {"DescribeLaunchTemplates: Throttling", "DescribeLaunchTemplateVersions: X"}),
            "Launch template references could not be checked (DescribeLaunchTemplates: Throttling, "
            "DescribeLaunchTemplateVersions: X); downstream dependencies unknown");
  // The same evidence object is used twice: an empty context must not add the key, then a failed
  // probe must add it as a list.
  OrderedJson evidence = {{"impact_scope_reason", "r"}};
  add_failed_probes(evidence, DependencyContext{});
  EXPECT_FALSE(evidence.contains("failed_probes"));
  DependencyContext failed;
  failed.failed_probes = {"DescribeImages: InternalError"};
  add_failed_probes(evidence, failed);
  EXPECT_EQ(evidence["failed_probes"], json({"DescribeImages: InternalError"}));
}
