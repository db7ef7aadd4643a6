#include <gtest/gtest.h>
#include <fstream>
#include "quillmere/output/web_report.hpp"
using namespace quillmere;
TEST(Scratch, Demo) {
  std::vector<Finding> fs;
  auto mk = [&](std::string rule, Category c, std::string rid, std::string type, std::optional<double> w, std::string p, Confidence conf, BlastRadiusLevel s, bool rem, std::string region="us-east-1") {
    Finding f; f.tenant_id="acme"; f.account_id="123456789012"; f.region=region; f.resource_id=rid; f.resource_type=type; f.rule_id=rule; f.category=c; f.confidence=conf; f.impact_scope=s; f.estimated_monthly_waste_usd=w; if(!p.empty()) f.priority_label=p; f.ownership_signal=OwnershipSignal::UNOWNED;
    if (rem) f.remediation = Remediation(false,true,std::string("x"),std::nullopt,std::nullopt,{"Confirm no process depends on it","Take a final snapshot"},15,{"Recreate the volume from the final snapshot"},false,"Deleting the volume destroys its data; the final snapshot is the only way back.");
    f.evidence["impact_scope_reason"] = "no dependents found";
    fs.push_back(f);
  };
  mk("AWS-NGW-001", Category::IDLE, "nat-0a1b2c3d4e5f67890", "ec2:natgateway", 32.85, "P1", Confidence::HIGH, BlastRadiusLevel::MEDIUM, true);
  mk("AWS-EBS-001", Category::ORPHANED, "vol-0123456789abcdef0", "ec2:volume", 80.0, "P2", Confidence::HIGH, BlastRadiusLevel::LOW, true, "eu-west-1");
  mk("AWS-EC2-001", Category::IDLE, "i-0fedcba9876543210", "ec2:instance", 12.4, "P2", Confidence::MEDIUM, BlastRadiusLevel::LOW, true);
  mk("AWS-LAMBDA-001", Category::IDLE, "arn:aws:lambda:us-east-1:123456789012:function:nightly-report-generator-legacy-v1", "lambda:function", 0.0, "P4", Confidence::LOW, BlastRadiusLevel::LOW, false);
  mk("AWS-SP-001", Category::COMMITMENT_MISMATCH, "sp-1234", "savingsplans:plan", 1520.0, "P1", Confidence::HIGH, BlastRadiusLevel::HIGH, true);
  mk("AWS-EC2-004", Category::MODERNIZATION, "i-0aaaabbbbccccdddd", "ec2:instance", std::nullopt, "P3", Confidence::MEDIUM, BlastRadiusLevel::MEDIUM, false);
  auto e = ScanEnvelope::build("acme-prod", {"us-east-1","eu-west-1"}, "deep", "2026-06-01T08:30:00+00:00", fs, {}, 0.9, {{"123456789012","Production",5,1600.0},{"210987654321","Staging",1,44.0}}, 8.2);
  std::ofstream("/tmp/qm_demo_report.html") << HtmlReportGenerator().generate(e);
  std::ofstream("/tmp/qm_empty_report.html") << HtmlReportGenerator().generate(ScanEnvelope::build("acme", {"us-east-1"}, "quick", "2026-06-01T08:30:00.123456+00:00", {}, {}));
}
