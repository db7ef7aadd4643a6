#include "aws/http_session.hpp"

#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "aws/errors.hpp"
#include "aws/log.hpp"
#include "aws/pagination.hpp"
#include "aws/protocol.hpp"
#include "aws/redact.hpp"
#include "aws/sigv4.hpp"
#include "aws/text.hpp"
#include "aws/transport.hpp"

namespace aws {

namespace detail {

// What one client (a service in a region) retries under: its own quota,
// and in adaptive mode its own send rate, as each SDK client has.
struct ClientRetry {
  RetryQuota quota;
  std::unique_ptr<ClientRateLimiter> limiter;  // adaptive mode only
};

struct SessionState {
  EnvLookup env;
  Clock clock;
  RetryOptions retry;
  RetrySettings retry_settings;
  SharedConfig config;
  std::string profile;
  bool profile_explicit = false;
  std::string region;
  std::string region_source;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<CredentialsProvider> credentials;
  std::mutex retry_mu;
  // Per service and region, so that the clients a scan makes for each rule
  // share one quota instead of each starting full.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<ClientRetry>> client_retries;
  std::mutex bucket_mu;
  std::map<std::string, std::string> bucket_regions;  // learnt from S3 redirects

  std::optional<std::string> bucket_region(const std::string& bucket) {
    std::lock_guard<std::mutex> lock(bucket_mu);
    auto it = bucket_regions.find(bucket);
    if (it == bucket_regions.end()) return std::nullopt;
    return it->second;
  }
  void remember_bucket(const std::string& bucket, const std::string& region) {
    std::lock_guard<std::mutex> lock(bucket_mu);
    if (bucket_regions.size() > 10000) bucket_regions.clear();
    bucket_regions[bucket] = region;
  }

  std::shared_ptr<ClientRetry> client_retry(const std::string& service, const std::string& region) {
    std::lock_guard<std::mutex> lock(retry_mu);
    auto& slot = client_retries[{service, region}];
    if (!slot) {
      slot = std::make_shared<ClientRetry>();
      if (retry_settings.mode == RetryMode::kAdaptive)
        slot->limiter = std::make_unique<ClientRateLimiter>(retry.clock, retry.sleeper);
    }
    return slot;
  }
};

}  // namespace detail

namespace {

using detail::SessionState;

double default_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

std::string encode_query(const sigv4::Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += "&";
    out += sigv4::uri_encode(k, true) + "=" + sigv4::uri_encode(v, true);
  }
  return out;
}

std::string body_region(const std::string& body) {
  const auto b = body.find("<Region>");
  if (b == std::string::npos) return {};
  const auto e = body.find("</Region>", b);
  if (e == std::string::npos) return {};
  return text::trim(std::string_view(body).substr(b + 8, e - b - 8));
}

[[noreturn]] void rethrow_clean(const ServiceError& e, const std::string& operation) {
  const std::string msg = redact(e.message());
  if (msg == e.message() && !e.operation().empty()) throw e;
  throw ServiceError(e.code(), msg, e.operation().empty() ? operation : e.operation(), e.http_status(),
                     e.request_id());
}

// resolve_endpoint() for each call, remembered for the last region: the
// variables it read are read again every time (the environment may change
// between calls), and its endpoint is reused while they and the region
// are as they were.
class EndpointMemo {
 public:
  Endpoint resolve(const ServiceInfo& info, const std::string& region, const EnvLookup& env) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (valid_ && region_ == region && same_reads(env)) return endpoint_;
    }
    std::vector<Read> reads;
    const EnvLookup recording = [&env, &reads](const std::string& name) {
      auto value = env(name);
      reads.emplace_back(name, value);
      return value;
    };
    Endpoint endpoint = resolve_endpoint(info, region, recording);
    std::lock_guard<std::mutex> lock(mu_);
    valid_ = true;
    region_ = region;
    reads_ = std::move(reads);
    endpoint_ = endpoint;
    return endpoint;
  }

 private:
  using Read = std::pair<std::string, std::optional<std::string>>;

  bool same_reads(const EnvLookup& env) const {
    for (const auto& [name, value] : reads_) {
      if (env(name) != value) return false;
    }
    return true;
  }

  std::mutex mu_;
  bool valid_ = false;
  std::string region_;
  std::vector<Read> reads_;  // in the order resolve_endpoint() read them
  Endpoint endpoint_;
};

class HttpClient : public Client {
 public:
  HttpClient(std::shared_ptr<SessionState> state, const ServiceInfo& info, std::string region,
             std::shared_ptr<CredentialsProvider> signer)
      : state_(std::move(state)), info_(info), region_(std::move(region)), signer_(std::move(signer)) {
    // Fails now, not at the first call, for a missing region or a bad override.
    const Endpoint ep = endpoints_.resolve(info_, region_, state_->env);
    if (region_.empty()) region_ = ep.signing_region;
    retry_ = state_->client_retry(info_.service, region_);
  }

  const std::string& service() const override { return info_.service; }
  const std::string& region() const override { return region_; }

  Json call(const std::string& operation, const Json& params) override;
  void paginate_each(const std::string& operation, const Json& params,
                     const std::function<bool(const Json& page)>& on_page) override;
  std::string generate_presigned_url(const std::string& operation, const Json& params,
                                     int expires_in_seconds) override;

 private:
  bool is_s3() const { return info_.service == "s3"; }
  std::string signing_name() const {
    if (!info_.signing_name.empty()) return info_.signing_name;
    return info_.endpoint_prefix.empty() ? info_.service : info_.endpoint_prefix;
  }
  std::chrono::system_clock::time_point now() const {
    return state_->clock ? state_->clock() : std::chrono::system_clock::now();
  }

  struct Prepared {
    Endpoint endpoint;
    sigv4::Request request;
    Url url;
    std::string authority;  // of url, as the Host header has it
  };
  Prepared prepare(const HttpRequest& base, const std::string& bucket, const std::string& region) const;
  HttpResponse send_once(const std::string& operation, const HttpRequest& base, const std::string& bucket,
                         const std::string& region);
  void sleep(std::chrono::milliseconds delay) const;
  std::optional<std::string> redirect_region(const HttpResponse& r, const std::string& current) const;

  std::shared_ptr<SessionState> state_;
  ServiceInfo info_;
  std::string region_;
  std::shared_ptr<CredentialsProvider> signer_;  // null: unsigned
  std::shared_ptr<detail::ClientRetry> retry_;
  mutable EndpointMemo endpoints_;
};

HttpClient::Prepared HttpClient::prepare(const HttpRequest& base, const std::string& bucket,
                                         const std::string& region) const {
  Prepared p;
  p.endpoint = endpoints_.resolve(info_, region, state_->env);
  std::string path = base.path.empty() ? "/" : base.path;
  if (is_s3()) apply_s3_addressing(p.endpoint, bucket, path);
  p.url = std::move(p.endpoint.url);  // only the endpoint's signing region is used after this
  if (!base.host_prefix.empty() && !is_ip_or_localhost(p.url.host)) p.url.host = base.host_prefix + p.url.host;
  p.authority = p.url.authority();
  p.request.method = base.method;
  p.request.path = p.url.path + path;
  p.request.query = base.query;
  p.request.body = base.body;
  p.request.headers.reserve(base.headers.size() + 4);  // and what signing adds
  p.request.headers.emplace_back("Host", p.authority);
  for (const auto& [k, v] : base.headers) {
    if (!text::iequals(k, "host")) p.request.headers.emplace_back(k, v);
  }
  return p;
}

HttpResponse HttpClient::send_once(const std::string& operation, const HttpRequest& base, const std::string& bucket,
                                   const std::string& region) {
  Prepared p = prepare(base, bucket, region);
  if (signer_) {
    const std::shared_ptr<const Credentials> creds = signer_->get_shared();
    sigv4::Params sp;
    sp.region = p.endpoint.signing_region;
    sp.service = signing_name();
    sp.time = now();
    sp.s3 = is_s3();
    sigv4::sign(p.request, *creds, sp);
  }
  WireRequest w;
  w.method = p.request.method;
  w.url.reserve(p.url.scheme.size() + 3 + p.authority.size() + p.request.path.size());
  w.url += p.url.scheme;
  w.url += "://";
  w.url += p.authority;
  w.url += p.request.path;
  if (!p.request.query.empty()) w.url += "?" + encode_query(p.request.query);
  w.headers = std::move(p.request.headers);
  w.body = std::move(p.request.body);
  w.label = info_.service + " " + operation;
  return state_->transport->send(w);
}

void HttpClient::sleep(std::chrono::milliseconds delay) const {
  if (state_->retry.sleeper)
    state_->retry.sleeper(delay);
  else
    std::this_thread::sleep_for(delay);
}

std::optional<std::string> HttpClient::redirect_region(const HttpResponse& r, const std::string& current) const {
  if (r.status != 301 && r.status != 307 && r.status != 400) return std::nullopt;
  std::string region;
  if (auto it = r.headers.find("x-amz-bucket-region"); it != r.headers.end()) region = text::trim(it->second);
  if (region.empty()) region = body_region(r.body);
  if (region.empty() || region == current || !is_valid_region(region)) return std::nullopt;
  return region;
}

const Json& no_params() {
  static const Json kNone = Json::object();
  return kNone;
}

Json HttpClient::call(const std::string& operation, const Json& params_in) {
  const Json& params = params_in.is_null() ? no_params() : params_in;
  const HttpRequest base = serialize_request(info_.service, operation, params);
  std::string bucket;
  if (is_s3()) {
    if (auto it = params.find("Bucket"); it != params.end() && it->is_string()) bucket = it->get<std::string>();
  }
  std::string region = region_;
  if (!bucket.empty()) {
    if (auto known = state_->bucket_region(bucket)) region = *known;
  }
  // Looked up only for a record: most calls log nothing.
  auto log = [] { return logger("aws.client"); };
  const int max_attempts = state_->retry_settings.max_attempts;
  ClientRateLimiter* limiter = retry_->limiter.get();
  bool redirected = false;
  int held_tokens = 0;  // what the last retry took from the quota
  for (int attempt = 1;; ++attempt) {
    if (limiter) limiter->before_send();
    try {
      HttpResponse resp = send_once(operation, base, bucket, region);
      if (is_s3() && !bucket.empty() && !redirected) {
        if (auto other = redirect_region(resp, region)) {
          // The bucket lives elsewhere: sign for its region and ask once more.
          log()->debug("S3 bucket {} is in {}, not {}; retrying there", bucket, *other, region);
          if (limiter) limiter->after_response(false);
          state_->remember_bucket(bucket, *other);
          region = *other;
          redirected = true;
          --attempt;
          continue;
        }
      }
      Json out = parse_response(info_.service, operation, resp);
      if (limiter) limiter->after_response(false);
      retry_->quota.release(held_tokens);
      return out;
    } catch (const std::exception& e) {
      const RetryKind kind = classify_error(e);
      if (limiter) limiter->after_response(kind == RetryKind::kThrottling);
      int tokens = 0;
      if (kind != RetryKind::kNone && attempt < max_attempts) {
        tokens = retry_->quota.acquire(kind);
        if (tokens == 0 && retry_->quota.first_exhaustion())
          log()->warn("The retry quota of the {} client in {} is used up: failed calls are not retried until "
                    "successful calls refill it (last failure: {} {})",
                    info_.service, region_, operation, redact(e.what()));
      }
      if (tokens == 0) {
        if (const auto* se = dynamic_cast<const ServiceError*>(&e)) rethrow_clean(*se, operation);
        throw;
      }
      held_tokens = tokens;
      const double r = state_->retry.random ? state_->retry.random() : default_random();
      const auto delay = backoff_delay(attempt, r, state_->retry.max_backoff);
      log()->debug("{} {} attempt {} of {} failed ({}); retrying in {} ms", info_.service, operation, attempt,
                 max_attempts, redact(e.what()), delay.count());
      sleep(delay);
    }
  }
}

void HttpClient::paginate_each(const std::string& operation, const Json& params_in,
                               const std::function<bool(const Json& page)>& on_page) {
  Json params = params_in.is_null() ? Json::object() : params_in;
  const PaginatorInfo* pg = find_paginator(info_.service, operation);
  if (!pg) {
    on_page(call(operation, params));
    return;
  }
  std::set<std::string> seen;
  for (int pages = 1;; ++pages) {
    const Json page = call(operation, params);
    if (!on_page(page)) return;
    if (!pg->more_results.empty() && !jmes_truthy(search_path(page, pg->more_results))) return;
    Json tokens = Json::array();
    bool any = false;
    for (const auto& expr : pg->output_tokens) {
      Json t = search_path(page, expr);
      if (!jmes_truthy(t)) t = nullptr;
      any = any || !t.is_null();
      tokens.push_back(std::move(t));
    }
    if (!any) return;
    if (pages >= kMaxPages)
      throw Error("Pagination of " + info_.service + " " + operation + " still had more after " +
                  std::to_string(kMaxPages) + " pages; stopped instead of reading on");
    if (!seen.insert(tokens.dump()).second)
      throw Error("Pagination of " + info_.service + " " + operation +
                  " returned the same next token twice; stopped instead of looping");
    for (size_t i = 0; i < pg->input_tokens.size(); ++i) {
      if (i < tokens.size() && !tokens[i].is_null())
        params[pg->input_tokens[i]] = tokens[i];
      else
        params.erase(pg->input_tokens[i]);
    }
  }
}

std::string HttpClient::generate_presigned_url(const std::string& operation, const Json& params_in,
                                               int expires_in_seconds) {
  const Json& params = params_in.is_null() ? no_params() : params_in;
  HttpRequest base = serialize_request(info_.service, operation, params);
  if (!base.body.empty()) throw Error("Cannot presign " + operation + ": it sends a request body");
  for (const auto& [k, v] : base.headers) {
    if (!text::iequals(k, "content-type"))
      throw Error("Cannot presign " + operation + " with parameters that travel in headers (" + k + ")");
  }
  base.headers.clear();
  if (!signer_) throw Error("Cannot presign " + operation + " without credentials");
  std::string bucket;
  if (is_s3()) {
    if (auto it = params.find("Bucket"); it != params.end() && it->is_string()) bucket = it->get<std::string>();
  }
  Prepared p = prepare(base, bucket, region_);
  sigv4::Params sp;
  sp.region = p.endpoint.signing_region;
  sp.service = signing_name();
  sp.time = now();
  sp.s3 = is_s3();
  sigv4::presign(p.request, signer_->get(), sp, expires_in_seconds);
  return p.url.scheme + "://" + p.url.authority() + p.request.path + "?" + encode_query(p.request.query);
}

std::string first_env(const EnvLookup& env, const char* name) {
  auto v = env(name);
  return v ? text::trim(*v) : std::string();
}

}  // namespace

HttpSession::HttpSession(std::shared_ptr<detail::SessionState> state) : state_(std::move(state)) {}

HttpSession::HttpSession(SessionOptions o) : state_(std::make_shared<detail::SessionState>()) {
  auto& s = *state_;
  s.env = o.env ? o.env : process_environment();
  s.clock = o.clock;
  s.retry = o.retry;
  s.config = load_shared_config(s.env);

  if (!o.profile.empty()) {
    s.profile = o.profile;
    s.profile_explicit = true;
  } else if (auto p = first_env(s.env, "AWS_PROFILE"); !p.empty()) {
    s.profile = p;
  } else if (auto d = first_env(s.env, "AWS_DEFAULT_PROFILE"); !d.empty()) {
    s.profile = d;
  } else {
    s.profile = "default";
  }
  const bool named = s.profile_explicit || s.profile != "default";
  if (named && !s.config.has_profile(s.profile))
    throw CredentialsError("The config profile (" + s.profile + ") could not be found");

  const SharedConfig& config = s.config;
  const std::string profile = s.profile;
  s.retry_settings = resolve_retry_settings(
      o.retry, s.env, [&config, &profile](const std::string& name) { return config.get(profile, name); },
      s.profile);
  if (!s.retry_settings.note.empty()) logger("aws.client")->info("{}", s.retry_settings.note);

  if (!o.region.empty()) {
    s.region = o.region;
    s.region_source = "explicit";
  } else if (auto r = first_env(s.env, "AWS_REGION"); !r.empty()) {
    s.region = r;
    s.region_source = "AWS_REGION";
  } else if (auto d = first_env(s.env, "AWS_DEFAULT_REGION"); !d.empty()) {
    s.region = d;
    s.region_source = "AWS_DEFAULT_REGION";
  } else if (auto pr = s.config.get(s.profile, "region"); pr && !text::trim(*pr).empty()) {
    s.region = text::trim(*pr);
    s.region_source = "profile";
  }

  if (o.transport) {
    s.transport = o.transport;
  } else {
    TransportOptions t;
    t.connect_timeout = o.connect_timeout;
    t.total_timeout = o.total_timeout;
    if (!o.user_agent.empty()) t.user_agent = o.user_agent;
    t.ca_bundle = first_env(s.env, "AWS_CA_BUNDLE");
    if (t.ca_bundle.empty()) {
      if (auto cb = s.config.get(s.profile, "ca_bundle")) t.ca_bundle = expand_home(text::trim(*cb), s.env);
    }
    t.proxy = proxy_settings_from_env(s.env);
    s.transport = std::make_shared<CurlTransport>(std::move(t));
  }

  if (o.credentials_provider) {
    s.credentials = o.credentials_provider;
  } else if (o.credentials) {
    s.credentials = std::make_shared<StaticCredentialsProvider>(*o.credentials, "explicit");
  } else {
    CredentialChainContext ctx;
    ctx.env = s.env;
    ctx.config = s.config;
    ctx.profile = s.profile;
    ctx.profile_explicit = s.profile_explicit;
    ctx.transport = s.transport;
    ctx.clock = s.clock;
    // Weak: the state owns the provider that holds this factory.
    std::weak_ptr<detail::SessionState> weak = state_;
    ctx.sts = [weak](std::shared_ptr<CredentialsProvider> signer) -> std::shared_ptr<Client> {
      auto st = weak.lock();
      if (!st) throw CredentialsError("the session is gone");
      const ServiceInfo* info = find_service("sts");
      if (!info) throw CredentialsError("STS is not among the known services");
      std::string region = st->region;
      if (!region.empty()) validate_region(region);
      return std::make_shared<HttpClient>(st, *info, region, std::move(signer));
    };
    s.credentials = std::make_shared<DeferredChainProvider>(std::move(ctx));
  }
}

HttpSession::~HttpSession() = default;

std::shared_ptr<Client> HttpSession::client(const std::string& service, const std::string& region) {
  const ServiceInfo* info = find_service(service);
  if (!info) throw Error("Unknown service: '" + service + "'");
  const std::string r = region.empty() ? state_->region : region;
  if (!r.empty()) validate_region(r);
  return std::make_shared<HttpClient>(state_, *info, r, state_->credentials);
}

std::string HttpSession::region_name() const { return state_->region; }

std::shared_ptr<Session> HttpSession::with_credentials(const Credentials& credentials) const {
  auto st = std::make_shared<detail::SessionState>();
  st->env = state_->env;
  st->clock = state_->clock;
  st->retry = state_->retry;
  st->retry_settings = state_->retry_settings;
  st->config = state_->config;
  st->profile = state_->profile;
  st->profile_explicit = state_->profile_explicit;
  st->region = state_->region;
  st->region_source = state_->region_source;
  st->transport = state_->transport;
  st->credentials = std::make_shared<StaticCredentialsProvider>(credentials, "explicit");
  return std::shared_ptr<Session>(new HttpSession(std::move(st)));
}

const std::string& HttpSession::profile_name() const { return state_->profile; }

const std::string& HttpSession::region_source() const { return state_->region_source; }

std::string HttpSession::credential_source() {
  state_->credentials->get();
  return state_->credentials->source();
}

}  // namespace aws
