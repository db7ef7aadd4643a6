// Where a service's requests go and in which region they are signed:
// regional hosts, the global services, S3 addressing, and the SDKs'
// endpoint overrides AWS_ENDPOINT_URL and AWS_ENDPOINT_URL_<SERVICE>
// (service id upper-cased, spaces and hyphens turned into underscores).
// A region becomes part of a host name only after it has been validated.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/protocol.hpp"

namespace aws {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup process_environment();

// "us-east-1", "eu-central-2", "us-gov-west-1", "cn-north-1".
bool is_valid_region(const std::string& region);
// Throws std::invalid_argument naming the region when it is not valid.
void validate_region(const std::string& region);

// A GetBucketLocation "LocationConstraint": absent, null or "" is
// us-east-1, "EU" is eu-west-1, anything else is the region itself.
std::string normalize_bucket_location(const Json& location_constraint);

struct Url {
  std::string scheme;  // "https" or "http"
  std::string host;    // no brackets for IPv6
  int port = 0;        // 0: the scheme's default
  std::string path;    // base path, "" or "/prefix" (no trailing slash)

  // host[:port] as the Host header carries it.
  std::string authority() const;
  // scheme://authority + path
  std::string base() const;
};

// http(s) URLs only; nullopt otherwise.
std::optional<Url> parse_url(const std::string& text);

bool is_ip_or_localhost(const std::string& host);

// S3 bucket names that can be a DNS label of a virtual host (no dots:
// those break the TLS wildcard certificate).
bool is_virtual_hostable_bucket(const std::string& bucket);

// The SDK service id of a client name ("elbv2" -> "Elastic Load Balancing
// v2"), from the embedded model's serviceId; the client name itself for a
// service that is not embedded.
std::string service_id(const std::string& client_name);
// "AWS_ENDPOINT_URL_" + the id upper-cased, spaces and hyphens to "_".
std::string endpoint_env_name(const std::string& service_id);

struct Endpoint {
  Url url;
  std::string signing_region;
  bool overridden = false;  // came from AWS_ENDPOINT_URL[_<SERVICE>]
};

// The endpoint of a service in a region. The region must already be valid
// (or empty for a global service). Throws aws::Error when a regional
// service has no region, std::invalid_argument for a bad override URL.
Endpoint resolve_endpoint(const ServiceInfo& service, const std::string& region, const EnvLookup& env);

// Moves the bucket from the path into the host when virtual-hosted
// addressing applies. `path` is the wire path "/bucket/key..." and is
// rewritten to "/key..." in that case.
void apply_s3_addressing(Endpoint& endpoint, const std::string& bucket, std::string& path);

}  // namespace aws
