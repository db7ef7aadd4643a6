// The orphaned EC2 storage rules end to end: the quillmere command over real
// HTTP against the fake AWS endpoint serving the demo account.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "quillmere/core/registry.hpp"
#include "support/demo_account.hpp"
#include "support/operation_names.hpp"

using quillmere::testing::DemoAccount;
using quillmere::testing::read_file;
using quillmere::testing::snake_case;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kRules = {"AWS-EBS-001", "AWS-SNAP-001", "AWS-AMI-001"};

class OrphanedStorageDemo : public ::testing::Test {
 protected:
  // The demo account, plus fragments written beside its own.
  static std::unique_ptr<DemoAccount> start(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    return std::make_unique<DemoAccount>(extra);
  }

  // `quillmere scan` with the three rules over both demo regions; the JSON
  // written, and the exit status.
  json scan(const DemoAccount& account, int& status) {
    const fs::path result = account.dir() / "scan.json";
    const auto run = account.quillmere({"scan", "--rules", "AWS-EBS-001,AWS-SNAP-001,AWS-AMI-001", "--regions",
                                        "us-east-1,eu-west-1", "--tenant-id", "acme", "--output", result.string()});
    status = run.status;
    stderr_ = run.err;
    return fs::exists(result) ? json::parse(read_file(result)) : json();
  }

  std::string stderr_;
};

std::map<std::string, json> by_resource(const json& scan) {
  std::map<std::string, json> out;
  for (const auto& f : scan["findings"]) out[f["resource_id"].get<std::string>()] = f;
  return out;
}

}  // namespace

TEST_F(OrphanedStorageDemo, FindsOrphanedStorageAndLeavesTheRestAlone) {
  auto account = start();
  int status = -1;
  const json result = scan(*account, status);
  ASSERT_EQ(status, 0) << stderr_;
  EXPECT_TRUE(result["failed_rules"].empty()) << result["failed_rules"].dump();
  EXPECT_TRUE(result["degraded_reads"].empty()) << result["degraded_reads"].dump();
  const auto found = by_resource(result);

  const struct {
    const char* resource;
    const char* rule;
    const char* region;
    const char* scope;
    const char* why;
  } reported[] = {
      {"vol-0c1d2e3f4a5b60101", "AWS-EBS-001", "us-east-1", "MEDIUM", "unattached, two snapshots of its own"},
      {"vol-0c1d2e3f4a5b60102", "AWS-EBS-001", "us-east-1", "LOW", "unattached, owned, no snapshots"},
      {"vol-07d8e9f0a1b2c0105", "AWS-EBS-001", "eu-west-1", "LOW", "unattached three days"},
      {"snap-0a9b8c7d6e5f40201", "AWS-SNAP-001", "us-east-1", "LOW", "volume not found"},
      {"snap-0a9b8c7d6e5f40203", "AWS-SNAP-001", "us-east-1", "HIGH", "volume gone, backs an image"},
      {"snap-07e8f9a0b1c2d0207", "AWS-SNAP-001", "eu-west-1", "LOW", "a copy without a source volume"},
      {"ami-0b1c2d3e4f5a60301", "AWS-AMI-001", "us-east-1", "LOW", "no instance, no template"},
      {"ami-0b1c2d3e4f5a60302", "AWS-AMI-001", "us-east-1", "HIGH", "no instance, a template's latest version"},
  };
  for (const auto& r : reported) {
    SCOPED_TRACE(std::string(r.resource) + ": " + r.why);
    ASSERT_TRUE(found.count(r.resource));
    const json& f = found.at(r.resource);
    EXPECT_EQ(f["rule_id"], r.rule);
    EXPECT_EQ(f["region"], r.region);
    EXPECT_EQ(f["impact_scope"], r.scope);
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_EQ(f["tenant_id"], "acme");
    EXPECT_EQ(f["category"], "orphaned");
    EXPECT_FALSE(f["evidence"].contains("failed_probes"));
    ASSERT_TRUE(f["remediation"].is_object());
    EXPECT_NE(f["remediation"]["cli_script"].get<std::string>().find("PROPOSED REMEDIATION"), std::string::npos);
  }
  EXPECT_EQ(found.size(), std::size(reported));
  for (const char* kept : {
           "vol-0c1d2e3f4a5b60103",   // exempt until 2099
           "vol-0c1d2e3f4a5b60104",   // parked: do-not-delete
           "snap-0a9b8c7d6e5f40202",  // its volume still exists
           "snap-0a9b8c7d6e5f40204",  // five days old
           "snap-0a9b8c7d6e5f40205",  // parked: Backup=manual
           "snap-0a9b8c7d6e5f40206",  // exempt until 2099
           "ami-0b1c2d3e4f5a60303",   // a running instance uses it
           "ami-0b1c2d3e4f5a60304",   // ten days old
           "ami-0b1c2d3e4f5a60305",   // exempt
           "ami-0b1c2d3e4f5a60306",   // parked
       }) {
    EXPECT_FALSE(found.count(kept)) << kept;
  }

  // Prices: the demo's 0.10 a GB-month for gp2 in us-east-1, accrued since
  // creation; snapshot storage at the shipped 0.05.
  const json& volume = found.at("vol-0c1d2e3f4a5b60101");
  EXPECT_EQ(volume["estimated_monthly_waste_usd"], 25.0);
  EXPECT_GT(volume["cumulative_waste_usd"].get<double>(), 75.0);
  EXPECT_EQ(volume["ownership_signal"], "UNOWNED");
  EXPECT_EQ(found.at("snap-0a9b8c7d6e5f40201")["estimated_monthly_waste_usd"], 10.0);
  const json& image = found.at("ami-0b1c2d3e4f5a60302");
  EXPECT_EQ(image["evidence"]["snapshot_ids"], json({"snap-0a9b8c7d6e5f40210", "snap-0a9b8c7d6e5f40211"}));
  EXPECT_EQ(image["estimated_monthly_waste_usd"], 6.5);
  EXPECT_EQ(image["ownership_signal"], "OWNED");

  // The deleting scripts look again right before they act.
  const std::string snap_script = found.at("snap-0a9b8c7d6e5f40203")["remediation"]["cli_script"];
  EXPECT_LT(snap_script.find("AMI_REFS=$(aws ec2 describe-images"), snap_script.find("\naws ec2 delete-snapshot"));
  const std::string ami_script = image["remediation"]["cli_script"];
  EXPECT_LT(ami_script.find("TEMPLATES=$(aws ec2 describe-launch-template-versions"),
            ami_script.find("\naws ec2 deregister-image"));
  EXPECT_NE(ami_script.find("aws ec2 delete-snapshot --snapshot-id 'snap-0a9b8c7d6e5f40211'"), std::string::npos);

  // Every call was allowed, and is one the three rules declare (the Price
  // List look-ups are the estimator's), with its IAM action in their entries.
  quillmere::ensure_rules_registered();
  std::set<std::pair<std::string, std::string>> declared;
  std::set<std::string> permissions;
  for (const auto& id : kRules) {
    const auto* rule = quillmere::registry::find(id);
    ASSERT_NE(rule, nullptr) << id;
    for (const auto& call : rule->declaration->api_calls) declared.insert({call.service(), call.operation()});
    for (const auto& p : rule->declaration->required_permissions) permissions.insert(p);
  }
  for (const auto& call : account->server().calls()) {
    // The one error is the demo's volume that is gone.
    const std::string outcome = call.value("outcome", "");
    EXPECT_TRUE(outcome == "ok" || (outcome == "error" && call.value("error", "") == "InvalidVolume.NotFound"))
        << call.dump();
    const std::string service = call.value("service", ""), operation = call.value("operation", "");
    // The front end's own check of the enabled regions is no rule's call.
    if (service == "pricing" || (service == "ec2" && operation == "DescribeRegions")) continue;
    EXPECT_TRUE(declared.count({service, snake_case(operation)})) << service << " " << operation;
    if (service == "ec2") {
      EXPECT_TRUE(permissions.count("ec2:" + operation)) << operation;
    }
  }
}

TEST_F(OrphanedStorageDemo, FailedProbesKeepFindingsAtMediumAndMakeThePartialScan) {
  auto account = start({{"zz-orphaned-faults.json", R"({
    "accounts": {"111122223333": {"services": {"ec2": {
      "eu-west-1": {
        "DescribeSnapshots": [
          {"match": {"OwnerIds": ["self"], "Filters": [{"Name": "volume-id", "Values": ["vol-07d8e9f0a1b2c0105"]}]},
           "error": {"code": "UnauthorizedOperation", "message": "not allowed", "status": 403}}],
        "DescribeImages": [
          {"match": {"Filters": [{"Name": "block-device-mapping.snapshot-id", "Values": ["snap-07e8f9a0b1c2d0207"]}]},
           "error": {"code": "UnauthorizedOperation", "message": "not allowed", "status": 403}}]
      },
      "us-east-1": {
        "DescribeLaunchTemplates": {"error": {"code": "UnauthorizedOperation", "message": "not allowed", "status": 403}}
      }
    }}}},
    "faults": [{"service": "ec2", "operation": "DescribeInstances", "region": "us-east-1", "server_error": 3}]
  })"}});
  int status = -1;
  const json result = scan(*account, status);
  EXPECT_EQ(status, 3) << stderr_;
  EXPECT_TRUE(result["failed_rules"].empty()) << result["failed_rules"].dump();
  const auto found = by_resource(result);

  const struct {
    const char* resource;
    const char* probe;
  } unknown[] = {
      {"vol-07d8e9f0a1b2c0105", "DescribeSnapshots: UnauthorizedOperation"},
      {"snap-07e8f9a0b1c2d0207", "DescribeImages: UnauthorizedOperation"},
      {"ami-0b1c2d3e4f5a60302", "DescribeLaunchTemplates: UnauthorizedOperation"},
  };
  for (const auto& u : unknown) {
    SCOPED_TRACE(u.resource);
    ASSERT_TRUE(found.count(u.resource));
    const json& f = found.at(u.resource);
    EXPECT_EQ(f["impact_scope"], "MEDIUM");
    EXPECT_EQ(f["evidence"]["failed_probes"], json({u.probe}));
    EXPECT_NE(f["evidence"]["impact_scope_reason"].get<std::string>().find(u.probe), std::string::npos);
  }
  // The image whose instance count could not be read is not called unused.
  EXPECT_FALSE(found.count("ami-0b1c2d3e4f5a60301"));
  // Probes that worked are unaffected.
  EXPECT_EQ(found.at("snap-0a9b8c7d6e5f40203")["impact_scope"], "HIGH");
  EXPECT_EQ(found.at("vol-0c1d2e3f4a5b60101")["impact_scope"], "MEDIUM");

  std::set<std::tuple<std::string, std::string, std::string>> reads;
  for (const auto& r : result["degraded_reads"]) {
    reads.insert({r["rule_id"].get<std::string>(), r["resource_id"].get<std::string>(),
                  r["operation"].get<std::string>()});
    EXPECT_EQ(r["account_id"], "111122223333");
  }
  EXPECT_EQ(reads, (std::set<std::tuple<std::string, std::string, std::string>>{
                       {"AWS-EBS-001", "vol-07d8e9f0a1b2c0105", "DescribeSnapshots"},
                       {"AWS-SNAP-001", "snap-07e8f9a0b1c2d0207", "DescribeImages"},
                       {"AWS-AMI-001", "ami-0b1c2d3e4f5a60301", "DescribeInstances"},
                       {"AWS-AMI-001", "ami-0b1c2d3e4f5a60302", "DescribeLaunchTemplates"},
                   }));
  EXPECT_NE(stderr_.find("Partial scan"), std::string::npos) << stderr_;
}
