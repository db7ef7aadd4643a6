#include <gtest/gtest.h>

#include "quillmere/store/scan_archive.hpp"
#include "quillmere/util/log.hpp"
#include "support/fake_session.hpp"

namespace {

using quillmere::LogCapture;
using quillmere::S3ScanStore;
using quillmere::ScanExistsError;
using quillmere::testing::FakeSession;

std::shared_ptr<FakeSession> archive_session() {
  auto s = std::make_shared<FakeSession>();
  s->reply("s3", "*", "GetBucketLocation", {{"LocationConstraint", "eu-west-1"}});
  s->reply("s3", "*", "PutObject", aws::Json::object());
  return s;
}

const nlohmann::ordered_json kScan = {{"tenant_id", "acme"}, {"findings", nlohmann::ordered_json::array()}};

TEST(ScanSave, ACheckThatIsRefusedDoesNotStopTheSave) {
  // Without read or list rights S3 answers 403 for a key, present or not.
  auto s = archive_session();
  s->error("s3", "*", "HeadObject", "403", "Forbidden", 403);
  LogCapture logs;
  S3ScanStore store(s, "archive");
  EXPECT_EQ(store.save(kScan, "acme", std::string("20261219T101500Z")), "scans/acme/20261219T101500Z.json");
  EXPECT_EQ(s->count("s3", "PutObject"), 2);  // the scan and the latest pointer
  EXPECT_TRUE(logs.contains("Could not check for a scan already at s3://archive/scans/acme/20261219T101500Z.json"));
}

TEST(ScanSave, AnExistingScanIsNeverReplacedAndOtherFailuresStopTheSave) {
  {
    auto s = archive_session();
    s->reply("s3", "*", "HeadObject", aws::Json::object());
    S3ScanStore store(s, "archive");
    EXPECT_THROW(store.save(kScan, "acme", std::string("20261219T101500Z")), ScanExistsError);
    EXPECT_EQ(s->count("s3", "PutObject"), 0);
  }
  {
    auto s = archive_session();
    s->error("s3", "*", "HeadObject", "InternalError", "boom", 500);
    S3ScanStore store(s, "archive");
    EXPECT_THROW(store.save(kScan, "acme", std::string("20261219T101500Z")), aws::ServiceError);
    EXPECT_EQ(s->count("s3", "PutObject"), 0);
  }
}

}  // namespace
