#include "aws/endpoints.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "aws/errors.hpp"
#include "aws/sigv4.hpp"
#include "aws/text.hpp"

namespace aws {

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

bool is_valid_region(const std::string& region) {
  // ^[a-z]{2}(-[a-z]+)+-\d+$
  if (region.size() < 6 || region.size() > 32) return false;
  std::vector<std::string> parts;
  size_t b = 0;
  while (true) {
    size_t e = region.find('-', b);
    parts.push_back(region.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  if (parts.size() < 3) return false;
  auto all = [](const std::string& s, bool digits) {
    if (s.empty()) return false;
    for (char c : s) {
      if (digits ? !(c >= '0' && c <= '9') : !(c >= 'a' && c <= 'z')) return false;
    }
    return true;
  };
  if (parts.front().size() != 2 || !all(parts.front(), false)) return false;
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!all(parts[i], false)) return false;
  }
  return all(parts.back(), true);
}

void validate_region(const std::string& region) {
  if (is_valid_region(region)) return;
  std::string shown = region.size() > 64 ? region.substr(0, 64) + "..." : region;
  throw std::invalid_argument("Invalid region name: '" + shown + "' (expected a name like 'us-east-1')");
}

std::string normalize_bucket_location(const Json& location_constraint) {
  if (!location_constraint.is_string()) return "us-east-1";
  const auto& v = location_constraint.get_ref<const std::string&>();
  if (v.empty()) return "us-east-1";
  if (v == "EU") return "eu-west-1";
  return v;
}

std::string Url::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const bool default_port = port == 0 || (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  return default_port ? h : h + ":" + std::to_string(port);
}

std::string Url::base() const { return scheme + "://" + authority() + path; }

std::optional<Url> parse_url(const std::string& text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string::npos) return std::nullopt;
  u.scheme = text::to_lower(text.substr(0, sep));
  if (u.scheme != "https" && u.scheme != "http") return std::nullopt;
  std::string rest = text.substr(sep + 3);
  if (rest.find_first_of("?#@ \t\r\n") != std::string::npos) return std::nullopt;
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!u.path.empty() && u.path.back() == '/') u.path.pop_back();
  std::string port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.find(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return std::nullopt;
  for (char c : u.host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    u.port = std::stoi(port);
    if (u.port < 1 || u.port > 65535) return std::nullopt;
  }
  return u;
}

bool is_ip_or_localhost(const std::string& host) {
  std::string h = text::to_lower(host);
  if (h == "localhost" || (h.size() > 10 && h.substr(h.size() - 10) == ".localhost")) return true;
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool is_virtual_hostable_bucket(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

std::string service_id(const std::string& client_name) {
  const ServiceInfo* info = find_service(client_name);
  return info && !info->service_id.empty() ? info->service_id : client_name;
}

std::string endpoint_env_name(const std::string& id) {
  std::string out = "AWS_ENDPOINT_URL_";
  for (char c : text::to_upper(id)) out.push_back(c == ' ' || c == '-' ? '_' : c);
  return out;
}

namespace {

struct GlobalService {
  const char* host;
  const char* region;
};

// Services that answer in one place whatever the caller's region, for
// when the generated tables do not say so.
const GlobalService* fallback_global(const std::string& service) {
  static const std::map<std::string, GlobalService> kGlobal = {
      {"iam", {"iam.amazonaws.com", "us-east-1"}},
      {"organizations", {"organizations.us-east-1.amazonaws.com", "us-east-1"}},
      {"ce", {"ce.us-east-1.amazonaws.com", "us-east-1"}},
  };
  auto it = kGlobal.find(service);
  return it == kGlobal.end() ? nullptr : &it->second;
}

std::string dns_suffix(const std::string& region) {
  return text::starts_with(region, "cn-") ? "amazonaws.com.cn" : "amazonaws.com";
}

bool truthy(const std::optional<std::string>& v) { return v && text::iequals(text::trim(*v), "true"); }

std::optional<std::string> override_url(const ServiceInfo& service, const EnvLookup& env) {
  if (truthy(env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"))) return std::nullopt;
  // The model names the service; a ServiceInfo built by hand may not.
  const std::string id = service.service_id.empty() ? service_id(service.service) : service.service_id;
  if (auto v = env(endpoint_env_name(id)); v && !v->empty()) return v;
  if (auto v = env("AWS_ENDPOINT_URL"); v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

Endpoint resolve_endpoint(const ServiceInfo& service, const std::string& region, const EnvLookup& env) {
  Endpoint ep;
  std::string global_host, global_region;
  // Regional services whose model also names a global host (S3, STS) use
  // their regional endpoint whenever a region is known.
  const bool regional_first = service.service == "s3" || service.service == "sts";
  if (!service.global_endpoint.empty() && !(regional_first && !region.empty())) {
    global_host = service.global_endpoint;
    global_region = service.global_region.empty() ? "us-east-1" : service.global_region;
  } else if (!service.global_region.empty() && !regional_first) {
    global_region = service.global_region;
  } else if (const auto* g = fallback_global(service.service)) {
    global_host = g->host;
    global_region = g->region;
  }

  std::string effective = region;
  if (!global_region.empty()) {
    effective = global_region;
  } else if (service.service == "pricing") {
    // The price list API answers in three regions only.
    if (region != "us-east-1" && region != "eu-central-1" && region != "ap-south-1") effective = "us-east-1";
  } else if (region.empty()) {
    if (service.service != "s3" && service.service != "sts")
      throw Error("You must specify a region to call " + service.service + ".");
    effective = "us-east-1";
  }
  ep.signing_region = effective;

  if (auto url = override_url(service, env)) {
    auto parsed = parse_url(*url);
    if (!parsed) throw std::invalid_argument("Invalid endpoint URL override: \"" + *url + "\"");
    ep.url = *parsed;
    ep.overridden = true;
    return ep;
  }
  ep.url.scheme = "https";
  if (!global_host.empty()) {
    ep.url.host = global_host;
  } else if (region.empty() && service.service == "sts") {
    ep.url.host = "sts.amazonaws.com";
  } else {
    const std::string prefix = service.endpoint_prefix.empty() ? service.service : service.endpoint_prefix;
    ep.url.host = prefix + "." + effective + "." + dns_suffix(effective);
  }
  return ep;
}

void apply_s3_addressing(Endpoint& endpoint, const std::string& bucket, std::string& path) {
  if (bucket.empty()) return;
  std::string prefix = "/";
  prefix += sigv4::uri_encode(bucket, true);
  if (!text::starts_with(path, prefix)) return;
  const std::string rest = path.substr(prefix.size());
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?') return;
  if (!is_virtual_hostable_bucket(bucket)) return;
  if (endpoint.overridden && is_ip_or_localhost(endpoint.url.host)) return;
  endpoint.url.host = bucket + "." + endpoint.url.host;
  path = rest.empty() ? "/" : rest;
}

}  // namespace aws
