// `quillmere scan --s3-store-bucket` and `quillmere archive list|show|delete|link`
// against the demo account's fake endpoint: a scan archived under its
// tenant, read back, linked and deleted; keys of another tenant refused
// before any request; a scan never silently replaced by a second save in
// the same second.
#include <gtest/gtest.h>

#include <httplib.h>

#include <ctime>
#include <map>
#include <regex>

#include "aws/http_session.hpp"
#include "quillmere/store/scan_archive.hpp"
#include "support/demo_account.hpp"

namespace {

using json = nlohmann::json;
using quillmere::testing::CommandRun;
using quillmere::testing::DemoAccount;
using quillmere::testing::read_file;

constexpr const char* kBucket = "qm-scan-archive";

class ArchiveCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      const std::vector<std::pair<std::string, std::string>> bucket = {
          {"zz-archive-bucket.json", R"({"allow_operations": ["s3:DeleteObject"],
                                        "accounts": {"111122223333": {"buckets": {"qm-scan-archive": {}}}}})"}};
      demo_ = new DemoAccount(bucket);
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete demo_;
    demo_ = nullptr;
  }
  void SetUp() override {
    if (!demo_) GTEST_FAIL() << "the demo account did not start: " << error_;
  }

  // One quick archived scan of `tenant`; returns the run.
  static CommandRun archived_scan(const std::string& tenant) {
    return demo_->quillmere({"scan", "--rules", "AWS-EIP-001", "--regions", "us-east-1", "--tenant-id", tenant,
                             "--s3-store-bucket", kBucket, "--format", "json", "--output",
                             (demo_->dir() / (tenant + ".json")).string()});
  }

  static std::string archived_key(const CommandRun& run) {
    std::smatch m;
    const std::regex archived("archived as s3://qm-scan-archive/(scans/[^ ,;]+\\.json)");
    return std::regex_search(run.err, m, archived) ? m[1].str() : "";
  }

  static CommandRun archive(std::vector<std::string> args) {
    args.insert(args.begin(), "archive");
    return demo_->quillmere(args);
  }

  // The store, in this process, with the demo account's keys.
  static quillmere::S3ScanStore store() {
    std::map<std::string, std::string> vars;
    for (const auto& [k, v] : demo_->server().client_environment("AKIAQUILLMEREDEMO01", "demo-secret-key-not-a-real-one")) {
      vars[k] = v;
    }
    aws::SessionOptions o;
    o.env = [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return quillmere::S3ScanStore(std::make_shared<aws::HttpSession>(o), kBucket);
  }

  static DemoAccount* demo_;
  static std::string error_;
};

DemoAccount* ArchiveCli::demo_ = nullptr;
std::string ArchiveCli::error_;

TEST_F(ArchiveCli, ScanIsArchivedListedShownLinkedAndDeleted) {
  const CommandRun scan = archived_scan("acme");
  ASSERT_TRUE(scan.status == 0 || scan.status == 3) << scan.err;
  const std::string key = archived_key(scan);
  ASSERT_FALSE(key.empty()) << scan.err;
  ASSERT_TRUE(std::regex_match(key, std::regex("scans/acme/\\d{8}T\\d{6}Z\\.json"))) << key;
  const std::string stamp = key.substr(11, 16);
  const json written = json::parse(read_file(demo_->dir() / "acme.json"));

  const CommandRun list = archive({"list", "--bucket", kBucket, "--tenant-id", "acme"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.rfind(stamp + "  " + key + "  ", 0), 0u) << list.out;

  // The stored scan is the scan written, by stamp, by key and as "latest".
  for (const std::string& which : {stamp, key, std::string("latest")}) {
    const CommandRun show = archive({"show", "--bucket", kBucket, "--tenant-id", "acme", which});
    ASSERT_EQ(show.status, 0) << which << ": " << show.err;
    EXPECT_EQ(json::parse(show.out), written) << which;
  }

  // link: the dashboard link, then the plain presigned one, which alone fetches the scan.
  setenv("QUILLMERE_DASHBOARD_URL", "https://dash.example.com/", 1);
  const CommandRun link = archive({"link", "--bucket", kBucket, "--tenant-id", "acme", "--expires-in", "600", "latest"});
  unsetenv("QUILLMERE_DASHBOARD_URL");
  ASSERT_EQ(link.status, 0) << link.err;
  const auto nl = link.out.find('\n');
  const std::string dashboard = link.out.substr(0, nl);
  const std::string presigned = link.out.substr(nl + 1, link.out.find('\n', nl + 1) - nl - 1);
  EXPECT_EQ(dashboard, "https://dash.example.com/?source=" + quillmere::percent_encode_all(presigned));
  EXPECT_NE(presigned.find("X-Amz-Expires=600"), std::string::npos) << presigned;
  const std::string origin = demo_->server().endpoint_url();
  ASSERT_EQ(presigned.rfind(origin, 0), 0u) << presigned;
  const auto fetched = httplib::Client(origin).Get(presigned.substr(origin.size()));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(json::parse(fetched->body), written);

  const CommandRun del = archive({"delete", "--bucket", kBucket, "--tenant-id", "acme", stamp});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_NE(del.err.find("Deleted s3://qm-scan-archive/" + key), std::string::npos) << del.err;
  const CommandRun after = archive({"list", "--bucket", kBucket, "--tenant-id", "acme"});
  EXPECT_EQ(after.out.find(key), std::string::npos) << after.out;
  const CommandRun gone = archive({"show", "--bucket", kBucket, "--tenant-id", "acme", stamp});
  EXPECT_EQ(gone.status, 1) << gone.err;
  const CommandRun none = archive({"show", "--bucket", kBucket, "--tenant-id", "acme", "latest"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no scan is stored for tenant acme"), std::string::npos) << none.err;
}

TEST_F(ArchiveCli, KeysOutsideTheTenantsFolderAreRefusedBeforeAnyRequest) {
  const CommandRun beta = archived_scan("beta");
  ASSERT_TRUE(beta.status == 0 || beta.status == 3) << beta.err;
  const std::string beta_key = archived_key(beta);
  ASSERT_FALSE(beta_key.empty()) << beta.err;

  const size_t calls_before = demo_->server().calls().size();
  const std::vector<std::string> foreign = {beta_key, "scans/beta/latest.json", "../beta/latest",
                                            "scans/acme/../beta/latest.json", "scans/acme//x.json",
                                            "scans/acmebeta.json"};
  for (const std::string action : {"show", "delete", "link"}) {
    for (const std::string& scan : foreign) {
      const CommandRun r = archive({action, "--bucket", kBucket, "--tenant-id", "acme", scan});
      EXPECT_EQ(r.status, 2) << action << " " << scan << ": " << r.err;
      EXPECT_NE(r.err.find("is not a scan of tenant acme"), std::string::npos) << r.err;
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
  }
  for (const std::string tenant : {"../beta", "a/b", "", ".hidden"}) {
    const CommandRun r = archive({"list", "--bucket", kBucket, "--tenant-id", tenant});
    EXPECT_EQ(r.status, 2) << tenant;
    EXPECT_NE(r.err.find("Invalid tenant_id '" + tenant + "'"), std::string::npos) << r.err;
  }
  const CommandRun bad_scan = demo_->quillmere({"scan", "--rules", "AWS-EIP-001", "--regions", "us-east-1",
                                                "--tenant-id", "../beta", "--s3-store-bucket", kBucket});
  EXPECT_EQ(bad_scan.status, 2) << bad_scan.err;
  EXPECT_EQ(demo_->server().calls().size(), calls_before) << "a refused key or tenant reached AWS";

  // beta's scan is still there, for beta.
  const CommandRun show = archive({"show", "--bucket", kBucket, "--tenant-id", "beta", beta_key});
  EXPECT_EQ(show.status, 0) << show.err;
}

TEST_F(ArchiveCli, ASecondSaveInTheSameSecondDoesNotReplaceTheFirst) {
  // Every stamp the scan can take in the next two minutes already holds a scan.
  auto s = store();
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 1; t <= now + 120; ++t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    s.save(nlohmann::ordered_json{{"placeholder", stamp}}, "clash", std::string(stamp));
  }
  const CommandRun scan = archived_scan("clash");
  EXPECT_EQ(scan.status, 1) << scan.err;
  EXPECT_NE(scan.err.find("the scan was written but not archived"), std::string::npos) << scan.err;
  EXPECT_NE(scan.err.find("it was not replaced"), std::string::npos) << scan.err;
  // The scan file was still written, and every stored scan kept its body.
  EXPECT_FALSE(read_file(demo_->dir() / "clash.json").empty());
  for (const auto& r : s.list_scans("clash", 1000)) {
    EXPECT_EQ(s.load(r.s3_key).at("placeholder"), r.timestamp) << r.s3_key;
  }
}

}  // namespace
