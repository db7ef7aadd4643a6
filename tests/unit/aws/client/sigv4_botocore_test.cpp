// Our signer against botocore's on a table of requests: methods, reserved
// characters in queries and paths, bodies, session tokens, S3's unnormalised
// paths, and presigned URLs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "aws/sigv4.hpp"
#include "aws/text.hpp"

namespace {

using aws::sigv4::Headers;
using aws::sigv4::Query;

struct SignCase {
  std::string name;
  std::string method;
  std::string host;
  std::string path;  // wire form
  Query query;
  Headers headers;
  std::string body;
  std::string service;
  std::string region;
  bool s3 = false;
  std::string token;
  long long expires = -1;  // >= 0: presign
};

const char* kAccessKey = "AKIAIOSFODNN7EXAMPLE";
const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const char* kTime = "2024-05-06T07:08:09Z";
const char* kToken = "IQoJb3JpZ2luX2VjEXAMPLE//////////wEaCXVzLWVhc3QtMSJHMEUCIQ+token/with+chars==";

SignCase C(std::string name, std::string method, std::string host, std::string path, Query query, Headers headers,
           std::string body, std::string service, std::string region, bool s3 = false, std::string token = "",
           long long expires = -1) {
  return {std::move(name), std::move(method), std::move(host), std::move(path), std::move(query), std::move(headers),
          std::move(body), std::move(service), std::move(region), s3, std::move(token), expires};
}

std::vector<SignCase> cases() {
  return {
      C("ec2-form-post", "POST", "ec2.us-east-1.amazonaws.com", "/", {},
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=DescribeInstances&Version=2016-11-15&Filter.1.Name=tag%3AName&Filter.1.Value.1=a%20b",
       "ec2", "us-east-1"),
      C("json-with-token", "POST", "dynamodb.eu-west-1.amazonaws.com", "/", {},
       {{"Content-Type", "application/x-amz-json-1.0"}, {"X-Amz-Target", "DynamoDB_20120810.ListTables"}},
       "{\"Limit\": 10}", "dynamodb", "eu-west-1", false, kToken),
      C("get-reserved-query", "GET", "s3.us-east-1.amazonaws.com", "/",
       {{"prefix", "a b/c+d=e&f~g*h!'()"}, {"list-type", "2"}, {"marker", "\xC3\xBCmlaut"}, {"empty", ""}},
       {}, "", "s3", "us-east-1", true),
      C("lambda-encoded-path", "GET", "lambda.us-west-2.amazonaws.com",
       "/2015-03-31/functions/arn%3Aaws%3Alambda%3Aus-west-2%3A123456789012%3Afunction%3Amy%20fn/configuration",
       {{"Qualifier", "$LATEST"}}, {}, "", "lambda", "us-west-2"),
      C("s3-unnormalised-path", "GET", "bucket-1.s3.eu-west-1.amazonaws.com", "/dir//my%20key/..%2Fx.txt",
       {{"versionId", "3/L4kqtJl40Nr8X8gdRQBpUMLUo"}}, {}, "", "s3", "eu-west-1", true),
      C("s3-put-body-token", "PUT", "archive.s3.us-east-2.amazonaws.com", "/scans/acme/20250301T141500Z.json", {},
       {{"Content-Type", "application/json"}}, "{\"findings\": []}", "s3", "us-east-2", true, kToken),
      C("s3-delete", "DELETE", "archive.s3.us-east-2.amazonaws.com", "/scans/acme/old.json", {}, {}, "", "s3",
       "us-east-2", true),
      C("s3-head", "HEAD", "archive.s3.ap-southeast-2.amazonaws.com", "/", {}, {}, "", "s3", "ap-southeast-2", true),
      C("repeated-query-names", "GET", "monitoring.us-east-1.amazonaws.com", "/",
       {{"Filter", "b"}, {"Filter", "a"}, {"Action", "ListMetrics"}}, {}, "", "monitoring", "us-east-1"),
      C("header-whitespace", "POST", "logs.us-east-1.amazonaws.com", "/", {},
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "Logs_20140328.DescribeLogGroups"},
        {"X-Custom", "  a   b \t c  "}},
       "{}", "logs", "us-east-1"),
      C("non-default-port", "POST", "127.0.0.1:8443", "/", {},
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=GetCallerIdentity&Version=2011-06-15", "sts", "us-east-1"),
      C("presign-get-object", "GET", "archive.s3.us-west-2.amazonaws.com", "/scans/acme/20250301T141500Z.json", {},
       {}, "", "s3", "us-west-2", true, "", 3600),
      C("presign-with-token", "GET", "archive.s3.eu-central-1.amazonaws.com", "/a%20b/c%2Bd%3D.json",
       {{"response-content-type", "application/json"}}, {}, "", "s3", "eu-central-1", true, kToken, 604800),
  };
}

std::string url_of(const SignCase& c, const Query& q) {
  std::string url = (c.host.find(':') != std::string::npos ? "http://" : "https://") + c.host + c.path;
  std::string qs;
  for (const auto& [k, v] : q) {
    if (!qs.empty()) qs += "&";
    qs += aws::sigv4::uri_encode(k, true) + "=" + aws::sigv4::uri_encode(v, true);
  }
  return qs.empty() ? url : url + "?" + qs;
}

// Query members of a URL, decoded and sorted.
std::multimap<std::string, std::string> query_members(const std::string& url) {
  std::multimap<std::string, std::string> m;
  auto q = url.find('?');
  if (q == std::string::npos) return m;
  std::string qs = url.substr(q + 1);
  size_t b = 0;
  while (b <= qs.size()) {
    size_t e = qs.find('&', b);
    if (e == std::string::npos) e = qs.size();
    std::string pair = qs.substr(b, e - b);
    auto eq = pair.find('=');
    m.emplace(aws::sigv4::percent_decode(pair.substr(0, eq)),
              eq == std::string::npos ? "" : aws::sigv4::percent_decode(pair.substr(eq + 1)));
    b = e + 1;
  }
  return m;
}

nlohmann::json run_botocore(const nlohmann::json& input) {
  const auto dir = std::filesystem::temp_directory_path() / ("qm_sigv4_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto in = dir / "in.json";
  const auto out = dir / "out.json";
  std::ofstream(in) << input.dump();
  const std::string script = std::string(QM_SOURCE_DIR) + "/tests/unit/aws/client/botocore_sign.py";
  const std::string cmd = std::string(QM_PYTHON) + " '" + script + "' < '" + in.string() + "' > '" + out.string() + "'";
  const int rc = std::system(cmd.c_str());
  std::ifstream res(out);
  std::stringstream ss;
  ss << res.rdbuf();
  std::filesystem::remove_all(dir);
  if (rc != 0) return nullptr;
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

bool botocore_available() {
  const std::string cmd = std::string(QM_PYTHON) + " -c 'import botocore' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(SigV4Botocore, SignaturesAndPresignedUrlsMatch) {
  if (!botocore_available()) GTEST_SKIP() << QM_PYTHON << " has no botocore";
  const auto time = *aws::text::parse_iso8601(kTime);
  const auto table = cases();
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : table) {
    aws::sigv4::Request r;
    r.method = c.method;
    r.path = c.path;
    r.query = c.query;
    r.headers = c.headers;
    r.headers.emplace_back("Host", c.host);
    r.body = c.body;
    aws::Credentials creds{kAccessKey, kSecret, c.token, std::nullopt};
    aws::sigv4::Params p{c.region, c.service, time, c.s3, ""};
    nlohmann::json j = {{"method", c.method},       {"url", url_of(c, c.query)}, {"headers", c.headers},
                        {"body", c.body},           {"service", c.service},      {"region", c.region},
                        {"s3", c.s3},               {"access_key", kAccessKey},  {"secret_key", kSecret},
                        {"token", c.token},         {"time", kTime}};
    if (c.expires >= 0) {
      j["expires"] = c.expires;
      aws::sigv4::presign(r, creds, p, c.expires);
      ours.push_back(url_of(c, r.query));
    } else {
      ours.push_back(aws::sigv4::sign(r, creds, p).authorization);
    }
    input.push_back(j);
  }
  const auto theirs = run_botocore(input);
  ASSERT_TRUE(theirs.is_array()) << "botocore signer failed";
  ASSERT_EQ(theirs.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    if (table[i].expires >= 0) {
      const std::string their_url = theirs[i]["url"];
      EXPECT_EQ(ours[i].substr(0, ours[i].find('?')), their_url.substr(0, their_url.find('?')));
      EXPECT_EQ(query_members(ours[i]), query_members(their_url));
    } else {
      EXPECT_EQ(ours[i], theirs[i]["authorization"].get<std::string>());
    }
  }
}

TEST(SigV4, PresignedUrlCarriesExpiryTokenAndSignsHostOnly) {
  aws::sigv4::Request r;
  r.path = "/k";
  r.headers = {{"Host", "b.s3.us-east-1.amazonaws.com"}, {"X-Extra", "not signed"}};
  aws::Credentials creds{kAccessKey, kSecret, "tok-tok-tok-tok", std::nullopt};
  aws::sigv4::Params p{"us-east-1", "s3", *aws::text::parse_iso8601(kTime), true, ""};
  auto s = aws::sigv4::presign(r, creds, p, 900);
  std::map<std::string, std::string> q(r.query.begin(), r.query.end());
  EXPECT_EQ(q["X-Amz-Expires"], "900");
  EXPECT_EQ(q["X-Amz-SignedHeaders"], "host");
  EXPECT_EQ(q["X-Amz-Security-Token"], "tok-tok-tok-tok");
  EXPECT_EQ(q["X-Amz-Credential"], std::string(kAccessKey) + "/20240506/us-east-1/s3/aws4_request");
  EXPECT_EQ(q["X-Amz-Signature"], s.signature);
  EXPECT_NE(s.canonical_request.find("UNSIGNED-PAYLOAD"), std::string::npos);
  EXPECT_EQ(s.canonical_request.find("x-extra"), std::string::npos);
}

TEST(SigV4, PathNormalisationAndEncoding) {
  struct Row {
    const char* wire;
    bool s3;
    const char* canonical;
  } rows[] = {
      {"/", false, "/"},
      {"", false, "/"},
      {"/a/./b/../c", false, "/a/c"},
      {"/a/b/..", false, "/a/"},
      {"//a//b//", false, "/a/b/"},
      {"/my%20fn", false, "/my%2520fn"},  // encoded twice outside S3
      {"/my%20fn", true, "/my%20fn"},
      {"/a//b/../c", true, "/a//b/../c"},  // S3 keys are taken as they are
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.wire);
    EXPECT_EQ(aws::sigv4::canonical_uri(r.wire, r.s3), r.canonical);
  }
}

// Each thread keeps the last signing key it derived. Requests that change
// only the secret, the day, the region or the service, one after another,
// must each be signed as a thread that has derived no key yet signs them.
TEST(SigV4, SigningKeyFollowsSecretDayRegionAndService) {
  struct Row {
    const char* secret;
    const char* time;
    const char* region;
    const char* service;
  } rows[] = {
      {kSecret, "2024-05-06T07:08:09Z", "us-east-1", "ec2"},
      {"another-secret", "2024-05-06T07:08:09Z", "us-east-1", "ec2"},
      {kSecret, "2024-05-06T07:08:10Z", "us-east-1", "ec2"},  // same day: same key
      {kSecret, "2024-05-07T00:00:00Z", "us-east-1", "ec2"},
      {kSecret, "2024-05-07T00:00:00Z", "eu-west-1", "ec2"},
      {kSecret, "2024-05-07T00:00:00Z", "eu-west-1", "sts"},
      {kSecret, "2024-05-06T07:08:09Z", "us-east-1", "ec2"},
  };
  auto sign = [](const Row& r) {
    aws::sigv4::Request req;
    req.method = "POST";
    req.headers = {{"Host", "example.amazonaws.com"}};
    req.body = "Action=DescribeVolumes&Version=2016-11-15";
    const aws::Credentials creds{kAccessKey, r.secret, "", std::nullopt};
    const aws::sigv4::Params p{r.region, r.service, *aws::text::parse_iso8601(r.time), false, ""};
    return aws::sigv4::sign(req, creds, p).authorization;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.secret) + " " + r.time + " " + r.region + " " + r.service);
    std::string fresh;
    std::thread([&] { fresh = sign(r); }).join();
    EXPECT_EQ(sign(r), fresh);
  }
}

// Published vectors (FIPS 180-2, RFC 4231), in an order that re-keys the
// per-thread contexts between uses, an empty key after a real one included,
// and on several threads at once.
TEST(SigV4, DigestsMatchPublishedVectors) {
  struct Row {
    std::string key;  // empty: a plain SHA-256 of data
    std::string data;
    bool hmac;
    const char* hex;
  };
  const std::vector<Row> rows = {
      {"", "", false, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"", "abc", false, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(20, '\x0b'), "Hi There", true, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"", "", true, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"Jefe", "what do ya want for nothing?", true,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", true,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  auto check_all = [&rows](int rounds) {
    int wrong = 0;
    for (int i = 0; i < rounds; ++i)
      for (const auto& r : rows) {
        const std::string got = r.hmac ? aws::sigv4::hex(aws::sigv4::hmac_sha256(r.key, r.data))
                                       : aws::sigv4::sha256_hex(r.data);
        if (got != r.hex) ++wrong;
      }
    return wrong;
  };
  EXPECT_EQ(check_all(2), 0);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, -1);
  for (std::size_t t = 0; t < wrong.size(); ++t) threads.emplace_back([&, t] { wrong[t] = check_all(50); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// A text hashed in pieces, with a one-shot digest on the same thread
// between two pieces, has the digest of the whole (FIPS 180-2's
// two-block message).
TEST(SigV4, Sha256InPiecesMatchesTheWhole) {
  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string want = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  ASSERT_EQ(aws::sigv4::sha256_hex(text), want);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{28}, text.size()}) {
    aws::sigv4::Sha256 hash;
    hash.update(std::string_view(text).substr(0, cut));
    EXPECT_EQ(aws::sigv4::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    hash.update(std::string_view(text).substr(cut));
    EXPECT_EQ(hash.hex_digest(), want) << "cut at " << cut;
  }
}

}  // namespace
