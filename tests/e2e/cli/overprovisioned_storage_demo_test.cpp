// The storage and log overprovisioning rules over the demo account, through
// the quillmere command and real HTTP against the fake AWS endpoint: what
// each rule must report there, and what it must leave alone.
#include <gtest/gtest.h>

#include <map>

#include "support/demo_scan_suite.hpp"

using quillmere::testing::DemoScanSuite;

namespace {

// Checks one scan of the demo account by four storage and log rules, with no test starting a scan
// of its own: run_, scan_ and account_ come from the base suite. The first test proves that the
// scan finished with its reads intact. The next two compare what was reported with fixed tables,
// looking findings up by rule and resource together. The last one reads the proposed scripts and
// Terraform text of a few of those findings.
class OverprovisionedStorageDemo : public DemoScanSuite<OverprovisionedStorageDemo> {
 public:
  // These ids are the prefixes of the keys in the tables below. A rule dropped from this list
  // would leave its expected findings missing, and its must-not-report rows would pass without
  // testing anything.
  static inline const std::vector<std::string> kScanArgs = {"--rules", "AWS-EBS-002,AWS-S3-002,AWS-S3-004,AWS-CWL-002"};

 protected:
  // "RULE|resource id" -> its findings (a resource must be reported once).
  static std::map<std::string, std::vector<nlohmann::json>> findings() {
    std::map<std::string, std::vector<nlohmann::json>> out;
    for (const auto& f : scan_->value("findings", nlohmann::json::array())) {
      // Appending keeps duplicates visible: a bucket reported from both regions gives a list of
      // two, which the size check catches. Plain assignment would hide the second one.
      out[f["rule_id"].get<std::string>() + "|" + f["resource_id"].get<std::string>()].push_back(f);
    }
    return out;
  }
};

}  // namespace

TEST_F(OverprovisionedStorageDemo, ScanCompletesWithoutDegradedReads) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  EXPECT_TRUE((*scan_)["failed_rules"].empty()) << (*scan_)["failed_rules"].dump();
  // A scan that omits degraded_reads counts as having none.
  EXPECT_TRUE(scan_->value("degraded_reads", nlohmann::json::array()).empty()) << scan_->dump(1);
  for (const auto& call : account_->server().calls()) {
    EXPECT_NE(call.value("outcome", ""), "refused") << call.dump();
  }
}

TEST_F(OverprovisionedStorageDemo, ReportsWhatMustBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  // Waste is in dollars a month. The 500 GiB gp2 volume at 10.0 comes to 0.02 per GiB, and the 48
  // GiB log group at 1.44 to 0.03. At that rate half a GiB is 0.015, which is reported as 0.01.
  const struct {
    std::string key;
    const char* region;
    double waste;
    const char* owner;
    const char* why;
  } reported[] = {
      {"AWS-EBS-002|vol-0e2a3b4c5d6e70201", "us-east-1", 10.0, "UNOWNED", "gp2, 500 GiB"},
      {"AWS-EBS-002|vol-0e2a3b4c5d6e70204", "us-east-1", 18.0, "OWNED", "io1 averaging 40.5 IOPS"},
      {"AWS-EBS-002|vol-07b8c9d0e1f2a0206", "eu-west-1", 12.5, "UNOWNED", "io2 with reads only"},
      {"AWS-EBS-002|vol-07b8c9d0e1f2a0208", "eu-west-1", 2.2, "OWNED", "gp2; parking does not apply"},
      {"AWS-S3-002|acme-media-originals-use1", "us-east-1", 5.52, "OWNED", "neither lifecycle nor tiering"},
      {"AWS-S3-002|acme-build-artifacts.use1", "us-east-1", 1.72, "OWNED", "lifecycle rules, no tiering"},
      {"AWS-S3-002|acme-eu-video-cache-euw1", "eu-west-1", 2.07, "UNOWNED", "tiering, no lifecycle rules"},
      {"AWS-S3-004|acme-app-backups-use1", "us-east-1", 0.55, "UNOWNED", "versioned, no lifecycle"},
      {"AWS-S3-004|acme-config-history-euw1", "eu-west-1", 0.18, "OWNED", "its noncurrent rule is disabled"},
      {"AWS-CWL-002|/aws/lambda/orders-api", "us-east-1", 1.44, "OWNED", "48 GiB kept forever"},
      {"AWS-CWL-002|/ecs/batch-reports", "us-east-1", 0.01, "UNOWNED", "half a GiB kept forever"},
      {"AWS-CWL-002|/aws/lambda/eu-thumbnails", "eu-west-1", 0.09, "OWNED", "3 GiB kept forever"},
  };
  for (const auto& r : reported) {
    // An ASSERT below ends the whole test at the first bad row, so the trace has to say which row
    // that was.
    SCOPED_TRACE(r.key + ": " + r.why);
    const auto it = found.find(r.key);
    ASSERT_NE(it, found.end());
    ASSERT_EQ(it->second.size(), 1u);  // once, in its own region
    const auto& f = it->second[0];
    EXPECT_EQ(f["region"], r.region);
    // The comparison is exact, so the scan must already hold amounts rounded to cents.
    EXPECT_EQ(f["estimated_monthly_waste_usd"], r.waste);
    EXPECT_EQ(f["ownership_signal"], r.owner);
    EXPECT_EQ(f["account_id"], "111122223333");
    EXPECT_EQ(f["tenant_id"], "acme");
    EXPECT_EQ(f["category"], "overprovisioned");
    EXPECT_EQ(f["impact_scope"], "LOW");
    EXPECT_TRUE(f["remediation"].is_object());
  }
  EXPECT_EQ(found.at("AWS-EBS-002|vol-0e2a3b4c5d6e70204")[0]["evidence"]["total_avg_iops"], 40.5);
  // A volume without write data must show null here, not 0: missing data and measured zero are
  // different evidence.
  EXPECT_EQ(found.at("AWS-EBS-002|vol-07b8c9d0e1f2a0206")[0]["evidence"]["avg_write_ops"], nullptr);
  EXPECT_EQ(found.at("AWS-S3-002|acme-build-artifacts.use1")[0]["evidence"]["has_lifecycle"], true);
  EXPECT_EQ(found.at("AWS-S3-002|acme-eu-video-cache-euw1")[0]["evidence"]["has_intelligent_tiering"], true);
}

TEST_F(OverprovisionedStorageDemo, LeavesAloneWhatMustNotBeReported) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  // A key covers one rule only. Its absence says that this rule left the resource alone, not that
  // no other rule reported it.
  for (const char* key : {
           "AWS-EBS-002|vol-0e2a3b4c5d6e70202",         // exempt until 2099
           "AWS-EBS-002|vol-0e2a3b4c5d6e70203",         // already gp3
           "AWS-EBS-002|vol-0e2a3b4c5d6e70205",         // io1 doing thousands of IOPS
           "AWS-EBS-002|vol-07b8c9d0e1f2a0207",         // st1
           "AWS-S3-002|acme-ml-datasets-euw1",          // lifecycle rules and tiering
           "AWS-S3-002|acme-small-exports-euw1",        // 20 GiB
           "AWS-S3-002|acme-finance-ledger-euw1",       // exempt until 2099
           "AWS-S3-004|acme-docs-versioned-euw1",       // old versions expire
           "AWS-S3-004|acme-versioning-suspended-use1", // versioning suspended
           "AWS-S3-004|acme-tiny-versioned-use1",       // 4 GiB
           "AWS-S3-004|acme-customer-uploads-euw1",     // parked
           "AWS-CWL-002|/aws/apigateway/welcome",       // stores nothing
           "AWS-CWL-002|/app/audit-trail",              // exempt until 2099
           "AWS-CWL-002|/ecs/inventory-sync",           // 14-day retention
           "AWS-CWL-002|/vpc/flow-logs-eu",             // 30-day retention
       }) {
    EXPECT_FALSE(found.count(key)) << key;
  }
}

TEST_F(OverprovisionedStorageDemo, ProposalsKeepLifecycleRulesAndAimAtTheFindingsResource) {
  ASSERT_EQ(run_->status, 0) << run_->err;
  const auto found = findings();
  // Both at() calls throw when the finding is missing, which fails the test with no separate
  // check.
  const auto remediation = [&](const std::string& key) { return found.at(key).at(0)["remediation"]; };

  const auto tiering = remediation("AWS-S3-002|acme-build-artifacts.use1");
  const std::string tiering_script = tiering["cli_script"];
  // The dot in this bucket's name is deliberate test data: the shell variable must keep it, while
  // the Terraform label below turns dots and hyphens into underscores.
  EXPECT_NE(tiering_script.find("BUCKET='acme-build-artifacts.use1'\n"), std::string::npos);
  EXPECT_NE(tiering_script.find("WORK_DIR=$(mktemp -d)\n"), std::string::npos);
  // Writing a lifecycle configuration to S3 replaces the existing one, so the script must tell
  // "there is none" from a read that failed for another reason.
  EXPECT_NE(tiering_script.find("grep -q 'NoSuchLifecycleConfiguration'"), std::string::npos);
  EXPECT_NE(tiering["terraform"].get<std::string>().find(
                "\"aws_s3_bucket_lifecycle_configuration\" \"quillmere_acme_build_artifacts_use1\""),
            std::string::npos);
  EXPECT_NE(tiering["openops"].get<std::string>().find("Has lifecycle rules but no Intelligent-Tiering"),
            std::string::npos);

  const auto expiry = remediation("AWS-S3-004|acme-app-backups-use1");
  // Object versions that have expired cannot be brought back.
  EXPECT_FALSE(expiry["reversible"]);
  EXPECT_NE(expiry["terraform"].get<std::string>().find("replaces the bucket's whole lifecycle configuration"),
            std::string::npos);

  const std::string retention = remediation("AWS-CWL-002|/aws/lambda/orders-api")["cli_script"];
  // CloudWatch Logs looks groups up by name prefix, so orders-api would also match a group named
  // orders-api-v2. The exact comparison in the query keeps to one group.
  EXPECT_NE(retention.find("QUERY='logGroups[?logGroupName==`\"/aws/lambda/orders-api\"`]'"), std::string::npos);
  EXPECT_NE(retention.find("? Type YES: \" CONFIRM\n"), std::string::npos);

  const std::string migrate = remediation("AWS-EBS-002|vol-0e2a3b4c5d6e70204")["cli_script"];
  // The newlines at both ends pin the whole line: the command starts it and no further option
  // follows the region.
  EXPECT_NE(migrate.find("\naws ec2 modify-volume --volume-id 'vol-0e2a3b4c5d6e70204' --volume-type 'gp3' "
                         "--region 'us-east-1'\n"),
            std::string::npos);
}
