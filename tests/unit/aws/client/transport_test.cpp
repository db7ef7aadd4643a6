#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "aws/errors.hpp"
#include "aws/http_session.hpp"
#include "aws/transport.hpp"
#include "test_util.hpp"

namespace {

using aws_test::RawServer;
using aws_test::ReceivedRequest;

aws::WireRequest get(const std::string& url) {
  aws::WireRequest r;
  r.url = url;
  return r;
}

TEST(CurlTransport, ReusesConnectionsAndSendsOnlyTheGivenHeaders) {
  RawServer server([](const ReceivedRequest&) { return aws_test::http_reply(200, "ok", {{"X-Amz-Request-Id", "r1"}}); });
  aws::CurlTransport t;
  for (int i = 0; i < 5; ++i) {
    aws::WireRequest r;
    r.method = "POST";
    r.url = server.url() + "/";
    r.headers = {{"Host", "127.0.0.1:" + std::to_string(server.port())}, {"X-Amz-Target", "T.Op"}};
    r.body = "{}";
    const auto resp = t.send(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "ok");
    EXPECT_EQ(resp.headers.at("x-amz-request-id"), "r1");
  }
  EXPECT_EQ(server.connections(), 1) << "keep-alive connection not reused";
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u) << "libcurl's form content type leaked in";
  EXPECT_EQ(reqs[0].headers.count("expect"), 0u);
  EXPECT_EQ(reqs[0].headers.at("x-amz-target"), "T.Op");
  EXPECT_EQ(reqs[0].body, "{}");
}

// Reply headers as callers read them: names lower-cased, values trimmed of
// blanks (inner ones kept), a repeated name's values joined by ", ", and
// only the last header block after an interim 100 Continue.
TEST(CurlTransport, ReplyHeadersAreLowerCasedTrimmedAndJoined) {
  RawServer server([](const ReceivedRequest&) {
    return aws_test::Reply{"HTTP/1.1 100 Continue\r\nX-Interim: gone\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Amz-Request-Id:   r1 \t\r\n"
                           "X-Multi: a\r\nx-MULTI:b \r\nX-Empty:\r\nX-Blank: \t \r\nX-Inner: \ta  b\t c \r\n"
                           "X-Colon: k: v\r\n\r\nok"};
  });
  aws::CurlTransport t;
  const auto resp = t.send(get(server.url() + "/"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");
  const std::map<std::string, std::string> want = {
      {"content-length", "2"}, {"x-amz-request-id", "r1"}, {"x-multi", "a, b"}, {"x-empty", ""},
      {"x-blank", ""},         {"x-inner", "a  b\t c"},   {"x-colon", "k: v"},
  };
  EXPECT_EQ(resp.headers, want);
}

TEST(CurlTransport, EmptyBodiedPutAndHead) {
  RawServer server([](const ReceivedRequest& r) {
    if (r.method == "HEAD") return aws_test::Reply{"HTTP/1.1 404 X\r\nContent-Length: 0\r\n\r\n"};
    return aws_test::http_reply(200, "");
  });
  aws::CurlTransport t;
  aws::WireRequest put = get(server.url() + "/k");
  put.method = "PUT";
  EXPECT_EQ(t.send(put).status, 200);
  aws::WireRequest head = get(server.url() + "/k");
  head.method = "HEAD";
  EXPECT_EQ(t.send(head).status, 404);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].headers.at("content-length"), "0");
  EXPECT_EQ(reqs[1].method, "HEAD");
}

TEST(CurlTransport, TruncatedAndSlowRepliesAreTransportErrors) {
  RawServer server([](const ReceivedRequest& r) {
    if (r.target == "/cut") return aws_test::Reply{"HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\nhalf", true};
    if (r.target.rfind("/slow", 0) == 0) {
      auto reply = aws_test::http_reply(200, "late");
      reply.delay = std::chrono::milliseconds(1500);
      return reply;
    }
    return aws_test::Reply{"", true};  // closes without answering
  });
  aws::TransportOptions o;
  o.total_timeout = std::chrono::milliseconds(200);
  aws::CurlTransport t(o);
  try {
    t.send(get(server.url() + "/cut"));
    FAIL();
  } catch (const aws::TransportError& e) {
    EXPECT_FALSE(e.timed_out());
    EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
  }
  try {
    t.send(get(server.url() + "/slow?X-Amz-Signature=deadbeef"));
    FAIL();
  } catch (const aws::TransportError& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_NE(std::string(e.what()).find("Read timeout"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("deadbeef"), std::string::npos) << "query reached the error text";
  }
  try {
    t.send(get(server.url() + "/nothing"));
    FAIL();
  } catch (const aws::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("closed before"), std::string::npos) << e.what();
  }
  EXPECT_THROW(t.send(get("http://127.0.0.1:9/")), aws::TransportError);
}

TEST(CurlTransport, ProxiesFromEitherCaseAndNoProxy) {
  const auto p = aws::proxy_settings_from_env(
      aws_test::MapEnv{{{"HTTPS_PROXY", "http://upper:3128"}, {"HTTP_PROXY", "http://h:1"}, {"NO_PROXY", "x"}}}.lookup());
  EXPECT_EQ(p.https_proxy, "http://upper:3128");
  EXPECT_EQ(p.http_proxy, "http://h:1");
  EXPECT_EQ(p.no_proxy, "x");
  const auto lower = aws::proxy_settings_from_env(
      aws_test::MapEnv{{{"HTTPS_PROXY", "http://upper:3128"}, {"https_proxy", "http://lower:3128"}}}.lookup());
  EXPECT_EQ(lower.https_proxy, "http://lower:3128");

  // A request goes through the proxy (absolute-form target), unless NO_PROXY names the host.
  RawServer proxy([](const ReceivedRequest&) { return aws_test::http_reply(200, "via proxy"); });
  aws::TransportOptions o;
  o.proxy.http_proxy = proxy.url();
  {
    aws::CurlTransport t(o);
    EXPECT_EQ(t.send(get("http://service.invalid/x")).body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].target, "http://service.invalid/x");
  }
  RawServer direct([](const ReceivedRequest&) { return aws_test::http_reply(200, "direct"); });
  o.proxy.no_proxy = "127.0.0.1";
  aws::CurlTransport t(o);
  EXPECT_EQ(t.send(get(direct.url() + "/y")).body, "direct");
  aws::WireRequest imds = get("http://service.invalid/z");
  imds.direct = true;  // metadata requests never use the proxy
  EXPECT_THROW(t.send(imds), aws::TransportError);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// One pooled handle serves every request of a transport in turn: each
// request must go out exactly as it would from a fresh transport, whatever
// method, body, headers and limits the one before it had.
TEST(CurlTransport, APooledHandleCarriesNothingOverFromTheRequestBefore) {
  auto handler = [](const ReceivedRequest& r) {
    if (r.method == "HEAD") return aws_test::Reply{"HTTP/1.1 200 X\r\nContent-Length: 5\r\n\r\n"};
    return aws_test::http_reply(200, "hello");
  };
  struct Step {
    const char* method;
    const char* body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Step> steps = {
      {"POST", "Action=A", {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Amz-Target", "T.A"}}},
      {"GET", "", {}},
      {"HEAD", "", {{"X-Only-Here", "1"}}},
      {"GET", "", {}},
      {"PUT", "", {}},
      {"DELETE", "", {}},
      {"GET", "", {{"X-Empty", ""}}},
      {"HEAD", "", {}},
      {"POST", "{}", {}},
      {"PATCH", "p", {{"Content-Type", "text/plain"}}},
      {"DELETE", "", {}},
      {"HEAD", "", {}},
  };
  RawServer pooled_server(handler);
  aws::CurlTransport pooled;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.method);
    aws::WireRequest r = get(pooled_server.url() + "/p");
    r.method = step.method;
    r.body = step.body;
    r.headers = step.headers;
    const auto reply = pooled.send(r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(step.method) == "HEAD" ? "" : "hello");
    // The same request from a transport of its own.
    RawServer fresh_server(handler);
    aws::CurlTransport fresh;
    r.url = fresh_server.url() + "/p";
    fresh.send(r);
    const auto want = fresh_server.requests().at(0);
    const auto got = pooled_server.requests().back();
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.target, want.target);
    EXPECT_EQ(got.body, want.body);
    auto without_host = [](std::map<std::string, std::string> h) {
      h.erase("host");
      return h;
    };
    EXPECT_EQ(without_host(got.headers), without_host(want.headers));
  }
  EXPECT_EQ(pooled_server.connections(), 1) << "keep-alive connection not reused";
}

TEST(CurlTransport, LimitsAndProxiesHoldPerRequestOnAPooledHandle) {
  RawServer proxy([](const ReceivedRequest&) { return aws_test::http_reply(200, "via proxy"); });
  RawServer direct([](const ReceivedRequest& r) {
    auto reply = aws_test::http_reply(200, "direct");
    if (r.target == "/slow") reply.delay = std::chrono::milliseconds(400);
    return reply;
  });
  aws::TransportOptions o;
  o.proxy.http_proxy = proxy.url();
  aws::CurlTransport t(o);
  EXPECT_EQ(t.send(get("http://service.invalid/a")).body, "via proxy");
  aws::WireRequest imds = get(direct.url() + "/slow");
  imds.direct = true;
  imds.total_timeout = std::chrono::milliseconds(100);
  EXPECT_THROW(t.send(imds), aws::TransportError);  // its own short limit
  imds.total_timeout.reset();
  EXPECT_EQ(t.send(imds).body, "direct");  // the transport's limit again
  EXPECT_EQ(t.send(get("http://service.invalid/b")).body, "via proxy");
  const auto via_proxy = proxy.requests();
  ASSERT_EQ(via_proxy.size(), 2u);
  EXPECT_EQ(via_proxy[1].target, "http://service.invalid/b");
  EXPECT_EQ(direct.requests().size(), 2u);
}

// A server may drop a kept-alive connection just as the next request goes
// out on it; libcurl then sends that request again on a new connection, up
// to a few times over a handle's life unless the handle is reset. Every
// request must still get its retry.
TEST(CurlTransport, EveryRequestIsRetriedOnceItsKeptAliveConnectionDied) {
  std::mutex mu;
  std::map<int, int> seen;  // requests per connection
  RawServer server([&](const ReceivedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (++seen[r.connection] == 2) return aws_test::Reply{"", true};  // closes without answering
    return aws_test::http_reply(200, "ok");
  });
  aws::CurlTransport t;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.send(get(server.url() + "/x")).body, "ok");
  }
  EXPECT_GE(server.connections(), 9);
}

const char* kTlsServer = R"(
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        b = b'secure'
        self.send_response(200)
        self.send_header('Content-Length', str(len(b)))
        self.end_headers()
        self.wfile.write(b)
    def log_message(self, *a):
        pass
class S(http.server.ThreadingHTTPServer):
    def handle_error(self, *a):
        pass
s = S(('127.0.0.1', 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

TEST(CurlTransport, VerifiesTlsPeersAndHonoursTheCaBundle) {
  aws_test::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                          "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
  const std::string script = dir.write("tls_server.py", kTlsServer);
  aws_test::Child server({QM_PYTHON, script, cert, key});
  ASSERT_FALSE(server.first_line().empty()) << "TLS test server did not start";
  const std::string url = "https://127.0.0.1:" + server.first_line() + "/";

  // A certificate nobody vouches for is refused...
  aws::CurlTransport untrusting;
  try {
    untrusting.send(get(url));
    FAIL() << "self-signed certificate accepted";
  } catch (const aws::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("SSL validation failed"), std::string::npos) << e.what();
  }
  // ...and accepted once the CA bundle (AWS_CA_BUNDLE) names it.
  aws::TransportOptions o;
  o.ca_bundle = cert;
  aws::CurlTransport trusting(o);
  EXPECT_EQ(trusting.send(get(url)).body, "secure");

  // A session takes the bundle from AWS_CA_BUNDLE: the TLS handshake
  // succeeds, and only the (non-AWS) reply fails to parse.
  aws::SessionOptions so;
  so.env = aws_test::MapEnv{{{"AWS_CA_BUNDLE", cert},
                             {"AWS_ENDPOINT_URL", url},
                             {"AWS_ACCESS_KEY_ID", "AKIDTLS"},
                             {"AWS_SECRET_ACCESS_KEY", "tls-secret"},
                             {"AWS_REGION", "us-east-1"}}}
                .lookup();
  aws::HttpSession session(so);
  try {
    session.client("sts")->call("GetCallerIdentity");
    FAIL() << "a non-AWS reply parsed";
  } catch (const aws::TransportError& e) {
    FAIL() << "AWS_CA_BUNDLE not used: " << e.what();
  } catch (const aws::Error&) {
  }
}

}  // namespace
