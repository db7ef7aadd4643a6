/*
 * Checks the sentence that explains a finding's remediation, first by calling the builder directly
 * and then through the envelope's JSON. The text depends on the rule id, the preconditions, the
 * impact scope and an optional reason in the evidence. The JSON gains the text only while an
 * explainer is installed, and that explainer is shared by the whole process, so a test that
 * installs one must remove it again.
 */
#include <gtest/gtest.h>

#include "quillmere/output/explanation.hpp"
#include "report_fixtures.hpp"

using namespace quillmere;
using quillmere::testing::FindingSpec;
using quillmere::testing::make_envelope;
using quillmere::testing::make_finding;
using quillmere::testing::make_remediation;

TEST(Explanation, SentencesPerRuleKind) {
  const std::string em = "\u2014";
  struct Case {
    const char* name;
    std::string rule_id;
    std::vector<std::string> preconditions;
    BlastRadiusLevel scope;
    // Separates a missing key from a key that holds null; both leave the reason out of the
    // sentence.
    bool has_reason_key;
    // Holds JSON rather than a string because the value may have another type: the number 3 is
    // written as "3", while null and the empty string add no dash.
    OrderedJson reason;
    // Preconditions are joined with "; " and a full stop follows whatever the last one ends in,
    // hence "Check tags..".
    std::string want;
  } cases[] = {
      {"delete, bare", "AWS-NGW-001", {}, BlastRadiusLevel::LOW, false, nullptr,
       "This script will delete idle NAT Gateway nat-1. Blast radius is LOW."},
      {"two preconditions and a reason", "AWS-EBS-001", {"Snapshot first", "Check tags."}, BlastRadiusLevel::MEDIUM, true,
       "attached to a route table",
       "This script will delete orphaned EBS volume nat-1. Before proceeding: Snapshot first; Check tags.. Blast "
       "radius is MEDIUM " + em + " attached to a route table."},
      {"no action phrase", "AWS-LAMBDA-001", {}, BlastRadiusLevel::HIGH, true, "",
       "This script will remediate nat-1. Blast radius is HIGH."},
      {"imported recommendation", "CO-EC2-RIGHTSIZE", {"Ask the owner"}, BlastRadiusLevel::LOW, true, OrderedJson(),
       "This script will remediate nat-1. Before proceeding: Ask the owner. Blast radius is LOW."},
      {"modify kind", "AWS-RDS-001", {}, BlastRadiusLevel::LOW, true, 3,
       "This script will rightsize overprovisioned RDS instance nat-1. Blast radius is LOW " + em + " 3."},
      {"advisory ignores the rest", "AWS-SP-001", {"ignored"}, BlastRadiusLevel::HIGH, true, "ignored",
       "This is an advisory finding for nat-1. No automated remediation is available " + em +
           " review the recommendation and take action through your AWS console or FinOps workflow."},
  };
  for (const auto& c : cases) {
    Finding f = make_finding({.rule_id = c.rule_id, .resource_id = "nat-1", .impact_scope = c.scope});
    if (c.has_reason_key) f.evidence["impact_scope_reason"] = c.reason;
    const auto rem = make_remediation(c.preconditions);
    EXPECT_EQ(build_remediation_explanation(f, &rem), c.want) << c.name;
  }
}

TEST(Explanation, NoRemediationGivesEmptyText) {
  // This rule gives the advisory sentence when a remediation is present, so the empty text here
  // comes from the missing remediation alone.
  const Finding advisory = make_finding({.rule_id = "AWS-SP-001"});
  EXPECT_EQ(build_remediation_explanation(advisory, nullptr), "");
  EXPECT_EQ(build_remediation_explanation(advisory, std::optional<Remediation>{}), "");
  EXPECT_EQ(RULE_REMEDIATION_TYPE().at("AWS-S3-002"), "add_config");
  // Pins the table's size: adding or removing a rule there means changing this number.
  EXPECT_EQ(RULE_REMEDIATION_TYPE().size(), 18u);
}

TEST(Explanation, EnvelopeJsonCarriesExplanationOnceInstalled) {
  auto with = make_finding({.rule_id = "AWS-EC2-001", .resource_id = "i-1",
                            .remediation = make_remediation({"Confirm with the owner"})});
  auto without = make_finding({.resource_id = "i-2"});
  const auto envelope = make_envelope({with, without});

  // Holds only if no earlier test in the process has left an explainer installed.
  EXPECT_FALSE(envelope.to_dict()["findings"][0]["remediation"].contains("explanation"));
  install_remediation_explanations();
  // The explanation is made during to_dict(), so the same envelope now carries it; the result must
  // be taken before the explainer is removed.
  const auto d = envelope.to_dict();
  set_remediation_explainer(nullptr);  // the explainer is process-wide

  EXPECT_EQ(d["findings"][0]["remediation"]["explanation"],
            "This script will terminate idle EC2 instance i-1. Before proceeding: Confirm with the owner. Blast radius "
            "is LOW.");
  EXPECT_TRUE(d["findings"][1]["remediation"].is_null());
}
