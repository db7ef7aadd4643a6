#include "aws/transport.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <mutex>
#include <string_view>

#include "aws/errors.hpp"
#include "aws/log.hpp"
#include "aws/redact.hpp"
#include "aws/text.hpp"

namespace aws {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string first_set(const EnvLookup& env, const char* lower, const char* upper) {
  if (auto v = env(lower); v && !v->empty()) return *v;
  if (auto v = env(upper); v && !v->empty()) return *v;
  return {};
}

// Bodies larger than this grow as they come instead of being reserved
// from Content-Length up front.
constexpr std::size_t kMaxReservedBody = 64u << 20;

struct ResponseSink {
  HttpResponse response;
  bool expect_body = true;  // not for HEAD
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  sink->response.body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const std::string_view line(data, size * n);
  if (text::starts_with(line, "HTTP/")) {
    sink->response.headers.clear();  // a new header block (after 100 Continue or a proxy's CONNECT)
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string_view raw_name = text::trimmed(line.substr(0, colon));
  const std::string_view value = text::trimmed(line.substr(colon + 1));
  std::string name = text::to_lower(raw_name);
  if (sink->expect_body && name == "content-length") {
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size() && length <= kMaxReservedBody)
      sink->response.body.reserve(length);
  }
  auto [it, fresh] = sink->response.headers.try_emplace(std::move(name), value);
  if (!fresh) {
    it->second += ", ";
    it->second += value;
  }
  return line.size();
}

// Strips the query: logs and error texts name the endpoint, not arguments.
std::string shown_url(const std::string& url) {
  auto q = url.find('?');
  return redact(q == std::string::npos ? url : url.substr(0, q));
}

}  // namespace

ProxySettings proxy_settings_from_env(const EnvLookup& env) {
  ProxySettings p;
  p.https_proxy = first_set(env, "https_proxy", "HTTPS_PROXY");
  p.http_proxy = first_set(env, "http_proxy", "HTTP_PROXY");
  p.no_proxy = first_set(env, "no_proxy", "NO_PROXY");
  return p;
}

// A pooled easy handle. The options that are the same for every request
// are set once, when the handle is made or after a reset; each request
// then sets only its own (URL, method, body, headers, limits, proxy).
struct PooledHandle {
  CURL* curl = nullptr;
  bool configured = false;
  // libcurl counts the retries it makes on dead reused connections over a
  // handle's life and clears the count only on reset; so a handle is reset
  // after any request that opened a connection or failed, and starts each
  // request as a reset handle would.
  bool needs_reset = false;
  const std::string* proxy = nullptr;  // the proxy text set now, null: none set
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The request's header lines and the list libcurl reads them through
  // (it only reads them), kept for their capacity so that a request
  // allocates nothing for its headers.
  std::string header_text;
  std::vector<std::size_t> header_starts;
  std::vector<curl_slist> header_list;

  ~PooledHandle() {
    if (curl) curl_easy_cleanup(curl);
  }

  void add_header(std::string_view name, std::string_view separator, std::string_view value) {
    header_starts.push_back(header_text.size());
    header_text += name;
    header_text += separator;
    header_text += value;
    header_text += '\0';
  }

  curl_slist* finish_headers() {
    header_list.resize(header_starts.size());
    for (std::size_t i = 0; i < header_list.size(); ++i) {
      header_list[i].data = header_text.data() + header_starts[i];
      header_list[i].next = i + 1 < header_list.size() ? &header_list[i + 1] : nullptr;
    }
    return header_list.empty() ? nullptr : header_list.data();
  }
};

struct CurlTransport::Impl {
  TransportOptions options;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<PooledHandle>> pool;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  std::unique_ptr<PooledHandle> acquire() {
    std::unique_ptr<PooledHandle> h;
    {
      std::lock_guard<std::mutex> lock(pool_mu);
      if (!pool.empty()) {
        h = std::move(pool.back());
        pool.pop_back();
      }
    }
    if (!h) {
      h = std::make_unique<PooledHandle>();
      h->curl = curl_easy_init();
      if (!h->curl) throw TransportError("could not create an HTTP handle");
    } else if (h->needs_reset) {
      curl_easy_reset(h->curl);  // keeps the handle's live connections
      h->configured = false;
      h->proxy = nullptr;
    }
    if (!h->configured) configure(*h);
    return h;
  }

  void release(std::unique_ptr<PooledHandle> h) {
    std::lock_guard<std::mutex> lock(pool_mu);
    if (pool.size() < 32) pool.push_back(std::move(h));
  }

  // The options every request has.
  void configure(PooledHandle& ph) const {
    CURL* h = ph.curl;
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ph.errbuf);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_bundle.c_str());
    if (share) curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    // Connections to every endpoint a scan reaches stay open on the handle.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, options.proxy.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    ph.configured = true;
  }
};

CurlTransport::CurlTransport(TransportOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

CurlTransport::~CurlTransport() {
  impl_->pool.clear();  // the handles go before the share they use
  if (impl_->share) curl_share_cleanup(impl_->share);
}

const TransportOptions& CurlTransport::options() const { return impl_->options; }

HttpResponse CurlTransport::send(const WireRequest& request) {
  const auto& opt = impl_->options;
  struct Release {
    Impl* impl;
    std::unique_ptr<PooledHandle> handle;
    ~Release() { impl->release(std::move(handle)); }
  } release{impl_.get(), impl_->acquire()};
  PooledHandle& ph = *release.handle;
  CURL* h = ph.curl;
  ph.needs_reset = true;  // until this request has gone well

  const std::string method = text::to_upper(request.method);
  ResponseSink sink;
  sink.expect_body = method != "HEAD";
  ph.errbuf[0] = '\0';
  ph.header_text.clear();
  ph.header_starts.clear();
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (text::iequals(name, "content-type")) has_content_type = true;
    // "Name;" sends a header with an empty value; "Name:" would drop it.
    if (value.empty())
      ph.add_header(name, ";", "");
    else
      ph.add_header(name, ": ", value);
  }
  ph.add_header("Expect:", "", "");
  ph.add_header("Accept:", "", "");
  if (!has_content_type) ph.add_header("Content-Type:", "", "");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.value_or(opt.connect_timeout).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.total_timeout.value_or(opt.total_timeout).count()));
  // An empty proxy string turns libcurl's own environment lookup off.
  static const std::string kNoProxy;
  const bool https = text::iequals(std::string_view(request.url).substr(0, 6), "https:");
  const std::string* proxy = request.direct ? &kNoProxy : (https ? &opt.proxy.https_proxy : &opt.proxy.http_proxy);
  if (ph.proxy != proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    ph.proxy = proxy;
  }

  // The method and body of the last request must not carry over: first
  // back to a plain GET with no body, as a reset handle is, then this
  // request's own.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  if (method == "GET") {
    // as set above
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ph.finish_headers());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);

  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // The list and the body point into memory of this call only.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  auto log = logger("aws.http");
  auto call_name = [&request] { return request.label.empty() ? std::string() : request.label + ": "; };
  if (rc != CURLE_OK) {
    const std::string url = shown_url(request.url);
    const std::string detail = redact(ph.errbuf[0] ? std::string(ph.errbuf) : std::string(curl_easy_strerror(rc)));
    if (log->should_log(spdlog::level::debug))
      log->debug("{}{} {} failed after {} ms: {}", call_name(), method, url, elapsed, detail);
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT: {
        double connect_time = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connect_time);
        const char* what = connect_time > 0 ? "Read timeout on endpoint URL: \"" : "Connect timeout on endpoint URL: \"";
        throw TransportError(what + url + "\" (" + detail + ")", true);
      }
      case CURLE_PARTIAL_FILE:
        throw TransportError("The reply from endpoint URL \"" + url + "\" was cut short (" + detail + ")");
      case CURLE_GOT_NOTHING:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
        throw TransportError("Connection was closed before we received a valid response from endpoint URL: \"" +
                             url + "\" (" + detail + ")");
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
        throw TransportError("SSL validation failed for \"" + url + "\" (" + detail + ")");
      default:
        throw TransportError("Could not connect to the endpoint URL: \"" + url + "\" (" + detail + ")");
    }
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long connects = 1;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  ph.needs_reset = connects != 0;
  sink.response.status = static_cast<int>(status);
  if (log->should_log(spdlog::level::debug))
    log->debug("{}{} {} -> {} in {} ms", call_name(), method, shown_url(request.url), status, elapsed);
  return std::move(sink.response);
}

}  // namespace aws
