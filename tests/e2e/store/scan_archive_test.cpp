// The scan archive against the local fake AWS endpoint's S3: real requests,
// signatures checked by the server, presigned links checked by botocore.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <map>

#include "aws/http_session.hpp"
#include "aws/log.hpp"
#include "quillmere/store/scan_archive.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_aws_suite.hpp"

namespace {

using quillmere::S3ScanStore;
using quillmere::ScanRecord;
using quillmere::testing::FakeAwsSuite;
using OJson = nlohmann::ordered_json;

constexpr const char* kKey = "AKIDE2ESTOREFAKE";
constexpr const char* kSecret = "e2e-store-fake-secret";

class ScanArchive : public FakeAwsSuite<ScanArchive> {
 public:
  static constexpr const char* kScenario = "tests/e2e/store/scenario.json";

 protected:
  static std::shared_ptr<aws::HttpSession> session() {
    std::map<std::string, std::string> vars;
    for (const auto& [k, v] : server_->client_environment(kKey, kSecret)) vars[k] = v;
    aws::SessionOptions o;
    o.env = [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return std::make_shared<aws::HttpSession>(o);
  }

  static S3ScanStore store(const std::string& bucket = "archive-east") { return S3ScanStore(session(), bucket); }

  static std::string timestamps(const std::vector<ScanRecord>& records) {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : " ") + r.tenant_id + "/" + r.timestamp;
    return out;
  }

};

OJson scan(const std::string& name) {
  OJson e = OJson::object();
  e["scan"] = name;
  e["note"] = "caf\u00e9 \xF0\x9F\x92\xB8";  // escaped in the body, kept in the parsed envelope
  e["ratio"] = std::numeric_limits<double>::quiet_NaN();
  return e;
}

TEST_F(ScanArchive, PointerOnlyMovesForwardAndEveryScanIsKept) {
  auto s = store();
  const std::string first = s.save(scan("march"), "acme", "20250301T141500Z");
  EXPECT_EQ(first, "scans/acme/20250301T141500Z.json");
  const OJson stored = s.load(first);
  EXPECT_EQ(stored.at("scan"), "march");
  EXPECT_EQ(stored.at("note"), "caf\u00e9 \xF0\x9F\x92\xB8");
  EXPECT_TRUE(stored.at("ratio").is_null()) << "a NaN must never reach the archive";
  EXPECT_EQ(s.load("scans/acme/latest.json"), stored);

  // A back-filled older scan is stored but leaves the pointer alone.
  EXPECT_EQ(s.save(scan("january"), "acme", "20250105T080000Z"), "scans/acme/20250105T080000Z.json");
  EXPECT_EQ(s.load("scans/acme/latest.json").at("scan"), "march");

  // A newer one moves it.
  s.save(scan("april"), "acme", "20250401T000000Z");
  EXPECT_EQ(s.load("scans/acme/latest.json").at("scan"), "april");

  // The same key again is refused rather than replacing the stored scan.
  EXPECT_THROW(s.save(scan("again"), "acme", "20250401T000000Z"), quillmere::ScanExistsError);
  EXPECT_EQ(s.load("scans/acme/20250401T000000Z.json").at("scan"), "april");

  // Two saves in the same second without a stamp: the second is refused.
  const std::string now = s.save(scan("now-1"), "same-second");
  try {
    const std::string again = s.save(scan("now-2"), "same-second");
    EXPECT_NE(again, now) << "only when the clock ticked over";
  } catch (const quillmere::ScanExistsError& e) {
    EXPECT_NE(std::string(e.what()).find(now), std::string::npos);
  }
  EXPECT_EQ(s.load(now).at("scan"), "now-1");
}

TEST_F(ScanArchive, ListsNewestFirstLoadsLatestAndDeletes) {
  auto s = store();
  s.save(scan("b1"), "beta", "20240101T000000Z");
  s.save(scan("b2"), "beta", "20240201T000000Z");
  s.save(scan("b3"), "beta", "20240301T000000Z");

  EXPECT_EQ(timestamps(s.list_scans("beta")), "beta/20240301T000000Z beta/20240201T000000Z beta/20240101T000000Z");
  EXPECT_EQ(timestamps(s.list_scans("beta", 1)), "beta/20240301T000000Z");
  EXPECT_EQ(timestamps(s.list_scans("beta", 0)), "");
  EXPECT_EQ(timestamps(s.list_scans("beta", -1)), "beta/20240301T000000Z beta/20240201T000000Z");
  const auto one = s.list_scans("beta", 1).at(0);
  EXPECT_EQ(one.s3_key, "scans/beta/20240301T000000Z.json");
  EXPECT_EQ(one.label(), "beta / 20240301T000000Z");
  EXPECT_GT(one.size_bytes, 0);
  EXPECT_TRUE(one.last_modified.has_value());

  EXPECT_EQ(s.load_latest("beta")->at("scan"), "b3");
  EXPECT_FALSE(s.load_latest("nobody").has_value());
  EXPECT_TRUE(s.list_scans("nobody").empty());
  EXPECT_THROW(s.list_scans("../acme"), std::invalid_argument);

  const auto tenants = s.list_tenants();
  EXPECT_NE(std::find(tenants.begin(), tenants.end(), "beta"), tenants.end());

  // Deleting the newest scan leaves the pointer; the listing falls back.
  s.delete_scan("scans/beta/20240301T000000Z.json");
  EXPECT_EQ(timestamps(s.list_scans("beta")), "beta/20240201T000000Z beta/20240101T000000Z");
  EXPECT_EQ(s.load("scans/beta/latest.json").at("scan"), "b3");
  EXPECT_THROW(s.load("scans/beta/20240301T000000Z.json"), aws::ServiceError);
}

TEST_F(ScanArchive, LegacyEuConstraintMeansIreland) {
  auto s = store("archive-ireland");
  EXPECT_EQ(s.region(), "eu-west-1");
  const std::string key = s.save(scan("dublin"), "acme", "20250301T141500Z");
  EXPECT_EQ(s.load(key).at("scan"), "dublin");
}

TEST_F(ScanArchive, PresignedLinkIsBotocoresAndServesTheScan) {
  auto s = store();
  const std::string key = s.save(scan("linked"), "links", "20250301T141500Z");
  const std::string url = s.get_presigned_url(key);
  EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos) << url;

  const std::string cmd = std::string(QM_PYTHON) + " " + QM_SOURCE_DIR + "/tests/e2e/store/botocore_presign.py '" +
                          url + "' " + kKey + " " + kSecret + " us-east-1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  const std::string botocore_sig = fgets(buf, sizeof buf, p) ? std::string(buf) : "";
  ASSERT_EQ(pclose(p), 0);
  EXPECT_NE(url.find("X-Amz-Signature=" + botocore_sig.substr(0, botocore_sig.find('\n'))), std::string::npos)
      << url << "\nbotocore: " << botocore_sig;

  // Without credentials, the link alone fetches the scan.
  const std::string origin = server_->endpoint_url();
  ASSERT_EQ(url.rfind(origin, 0), 0u) << url;
  httplib::Client http(origin);
  const auto res = http.Get(url.substr(origin.size()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(OJson::parse(res->body).at("scan"), "linked");
  EXPECT_EQ(res->body.find_first_of("\x80\xff"), std::string::npos);
}

TEST_F(ScanArchive, DashboardLinkEncodesThePresignedUrl) {
  auto s = store();
  const std::string key = "scans/links/missing.json";  // links are made for any key
  struct Case {
    const char* base;
    const char* starts;
  } cases[] = {{"https://dash.example.com///", "https://dash.example.com/?source=http%3A%2F%2F127.0.0.1%3A"},
               {"", "/?source=http%3A%2F%2F"},
               {"///", "/?source=http%3A%2F%2F"}};
  for (const auto& c : cases) {
    setenv("QUILLMERE_DASHBOARD_URL", c.base, 1);
    const std::string link = s.get_dashboard_url(key, 60);
    EXPECT_EQ(link.rfind(c.starts, 0), 0u) << c.base << " -> " << link;
    EXPECT_NE(link.find("%3FX-Amz-Algorithm%3DAWS4-HMAC-SHA256%26"), std::string::npos) << link;
    EXPECT_EQ(link.find_first_of("&=", link.find("source=") + 7), std::string::npos) << link;
  }
  unsetenv("QUILLMERE_DASHBOARD_URL");
  EXPECT_EQ(s.get_dashboard_url(key).rfind(std::string(quillmere::DEFAULT_DASHBOARD_URL) + "/?source=", 0), 0u);
}

}  // namespace
