#include "quillmere/store/scan_archive.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <stdexcept>

#include "aws/errors.hpp"
#include "quillmere/util/json_text.hpp"
#include "quillmere/util/log.hpp"

namespace quillmere {

namespace {

const auto& archive_log() {
  static const auto log = get_logger("quillmere.store.scan_archive");
  return log;
}

std::string archive_prefix() { return std::string(SCANS_PREFIX) + "/"; }

std::string utc_stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string strip_all(std::string text, const std::string& part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string validate_tenant_id(const std::string& tenant_id) {
  static const std::regex pattern("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,127}$");
  // regex_match anchors the whole text, so a trailing line break fails.
  if (!std::regex_match(tenant_id, pattern)) {
    throw std::invalid_argument("Invalid tenant_id '" + tenant_id +
                                "': must be 1-128 alphanumeric characters (hyphens, underscores, dots allowed, no "
                                "path separators)");
  }
  return tenant_id;
}

std::string tenant_prefix(const std::string& tenant_id) {
  return archive_prefix() + validate_tenant_id(tenant_id) + "/";
}

bool key_in_tenant(const std::string& key, const std::string& tenant_id) {
  const std::string prefix = tenant_prefix(tenant_id);
  if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return false;
  size_t start = prefix.size();
  while (true) {
    const size_t slash = key.find('/', start);
    const std::string seg = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string archive_body(const nlohmann::ordered_json& envelope) { return to_json_text(envelope, 2); }

std::string percent_encode_all(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

S3ScanStore::S3ScanStore(std::shared_ptr<aws::Session> session, std::string bucket)
    : session_(std::move(session)), bucket_(std::move(bucket)) {
  if (!session_) throw std::invalid_argument("S3ScanStore needs a session");
  std::string region;
  try {
    auto probe = session_->client("s3");
    const aws::Json reply = probe->call("GetBucketLocation", {{"Bucket", bucket_}});
    const auto it = reply.find("LocationConstraint");
    region = it != reply.end() && it->is_string() ? it->get<std::string>() : "";
    if (region.empty()) region = "us-east-1";
    // The oldest buckets in Ireland still report the legacy constraint "EU".
    if (region == "EU") region = "eu-west-1";
  } catch (const std::exception&) {
    region = session_->region_name();
    if (region.empty()) region = "us-east-1";
  }
  client_ = session_->client("s3", region);
}

bool S3ScanStore::object_exists(const std::string& key) {
  try {
    client_->call("HeadObject", {{"Bucket", bucket_}, {"Key", key}});
    return true;
  } catch (const aws::ServiceError& e) {
    if (e.http_status() == 404 || e.code() == "NoSuchKey" || e.code() == "NotFound" || e.code() == "404") return false;
    throw;
  }
}

std::string S3ScanStore::save(const nlohmann::ordered_json& envelope, const std::string& tenant_id,
                              const std::optional<std::string>& timestamp) {
  validate_tenant_id(tenant_id);
  const std::string stamp = timestamp ? *timestamp : utc_stamp_now();
  const std::string key = archive_prefix() + tenant_id + "/" + stamp + ".json";
  const std::string body = archive_body(envelope);
  // Keys are stamped to the second: a second save within the same second
  // would otherwise replace the first scan without a word.
  bool exists = false;
  try {
    exists = object_exists(key);
  } catch (const aws::ServiceError& e) {
    // A role allowed to write but not to read or list the archive is told
    // 403 for every key: the check cannot be made, the save still can.
    if (!e.is_access_denied() && e.http_status() != 403) throw;
    archive_log()->warn("Could not check for a scan already at s3://{}/{} ({}); saving it anyway", bucket_,
                           key, e.code());
  }
  if (exists) {
    throw ScanExistsError("a scan is already stored at s3://" + bucket_ + "/" + key +
                          "; it was not replaced (save again in a second, or give another time stamp)");
  }
  const aws::Json metadata = {{"quillmere-scan-timestamp", stamp}};
  client_->call("PutObject", {{"Bucket", bucket_},
                              {"Key", key},
                              {"Body", body},
                              {"ContentType", "application/json"},
                              {"ServerSideEncryption", "aws:kms"},
                              {"Metadata", metadata}});
  const std::string latest_key = archive_prefix() + tenant_id + "/latest.json";
  if (existing_latest_is_newer(latest_key, stamp)) {
    archive_log()->info("Skipping latest.json overwrite \u2014 newer scan already published for tenant {}", tenant_id);
  } else {
    client_->call("PutObject", {{"Bucket", bucket_},
                                {"Key", latest_key},
                                {"Body", body},
                                {"ContentType", "application/json"},
                                {"CacheControl", "no-cache, must-revalidate"},
                                {"ServerSideEncryption", "aws:kms"},
                                {"Metadata", metadata}});
  }
  archive_log()->info("Saved scan to s3://{}/{}", bucket_, key);
  return key;
}

bool S3ScanStore::existing_latest_is_newer(const std::string& latest_key, const std::string& new_timestamp) {
  aws::Json head;
  try {
    head = client_->call("HeadObject", {{"Bucket", bucket_}, {"Key", latest_key}});
  } catch (const std::exception&) {
    return false;
  }
  const auto meta = head.find("Metadata");
  if (meta == head.end() || !meta->is_object()) return false;
  const auto stamp = meta->find("quillmere-scan-timestamp");
  if (stamp == meta->end() || !stamp->is_string()) return false;
  const std::string stored = stamp->get<std::string>();
  return !stored.empty() && stored > new_timestamp;
}

nlohmann::ordered_json S3ScanStore::load(const std::string& s3_key) {
  const aws::Json reply = client_->call("GetObject", {{"Bucket", bucket_}, {"Key", s3_key}});
  const auto body = reply.find("Body");
  if (body == reply.end() || !body->is_string()) {
    throw aws::Error("GetObject of s3://" + bucket_ + "/" + s3_key + " returned no body");
  }
  // nlohmann's parser rejects malformed UTF-8 and NaN, so a damaged object
  // is an error rather than a half-read scan.
  return nlohmann::ordered_json::parse(body->get_ref<const std::string&>());
}

std::optional<nlohmann::ordered_json> S3ScanStore::load_latest(const std::string& tenant_id) {
  const auto records = list_scans(tenant_id, 1);
  if (records.empty()) return std::nullopt;
  return load(records.front().s3_key);
}

std::vector<ScanRecord> S3ScanStore::list_scans(const std::string& tenant_id, long long limit) {
  const std::string root = archive_prefix();
  const std::string prefix = tenant_id.empty() ? root : tenant_prefix(tenant_id);
  std::vector<ScanRecord> records;
  try {
    client_->paginate_each("ListObjectsV2", {{"Bucket", bucket_}, {"Prefix", prefix}}, [&](const aws::Json& page) {
      const auto contents = page.find("Contents");
      if (contents == page.end() || !contents->is_array()) return true;
      for (const auto& entry : *contents) {
        const std::string key = entry.at("Key").get<std::string>();
        if (ends_with(key, "/latest.json")) continue;
        if (key.compare(0, root.size(), root) != 0) continue;
        const std::string rest = key.substr(root.size());
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) continue;
        const size_t next = rest.find('/', slash + 1);
        ScanRecord r;
        r.tenant_id = rest.substr(0, slash);
        r.timestamp = strip_all(rest.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1),
                                ".json");
        r.s3_key = key;
        const auto size = entry.find("Size");
        r.size_bytes = size != entry.end() && size->is_number() ? size->get<long long>() : 0;
        const auto modified = entry.find("LastModified");
        if (modified != entry.end() && modified->is_string()) r.last_modified = modified->get<std::string>();
        records.push_back(std::move(r));
      }
      return true;
    });
  } catch (const std::exception& e) {
    archive_log()->warn("Failed to list scans from S3: {}", e.what());
    return {};
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const ScanRecord& a, const ScanRecord& b) { return a.timestamp > b.timestamp; });
  const long long n = static_cast<long long>(records.size());
  const long long keep = limit >= 0 ? std::min(limit, n) : std::max(0LL, n + limit);
  records.resize(static_cast<size_t>(keep));
  return records;
}

std::string S3ScanStore::get_presigned_url(const std::string& s3_key, int expires_in) {
  return client_->generate_presigned_url("GetObject", {{"Bucket", bucket_}, {"Key", s3_key}}, expires_in);
}

std::string S3ScanStore::get_dashboard_url(const std::string& s3_key, int expires_in) {
  const char* env = std::getenv("QUILLMERE_DASHBOARD_URL");
  std::string base = env ? env : DEFAULT_DASHBOARD_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/?source=" + percent_encode_all(get_presigned_url(s3_key, expires_in));
}

std::vector<std::string> S3ScanStore::list_tenants() {
  const std::string root = archive_prefix();
  std::set<std::string> names;
  try {
    const aws::Json reply = client_->call("ListObjectsV2", {{"Bucket", bucket_}, {"Prefix", root}, {"Delimiter", "/"}});
    const auto common = reply.find("CommonPrefixes");
    if (common != reply.end() && common->is_array()) {
      for (const auto& p : *common) {
        std::string name = p.at("Prefix").get<std::string>();
        if (name.compare(0, root.size(), root) == 0) name = name.substr(root.size());
        while (!name.empty() && name.back() == '/') name.pop_back();
        if (!name.empty()) names.insert(name);
      }
    }
  } catch (const std::exception& e) {
    archive_log()->warn("Failed to list tenants from S3: {}", e.what());
  }
  return {names.begin(), names.end()};
}

void S3ScanStore::delete_scan(const std::string& s3_key) {
  client_->call("DeleteObject", {{"Bucket", bucket_}, {"Key", s3_key}});
  archive_log()->info("Deleted scan s3://{}/{}", bucket_, s3_key);
}

}  // namespace quillmere
