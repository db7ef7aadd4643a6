// Model-driven request serialisation and reply parsing for the five AWS
// protocols (query, ec2, json, rest-json, rest-xml). Tables come from AWS's
// own service model files at build time; nothing about a service's wire
// format is written by hand.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace aws {

using Json = nlohmann::json;

// An HTTP request before endpoint, host and signature are applied.
struct HttpRequest {
  std::string method = "POST";
  std::string path = "/";  // URI-encoded path, e.g. "/2015-03-31/functions/my%20fn"
  std::vector<std::pair<std::string, std::string>> query;  // raw (not encoded) names and values
  std::map<std::string, std::string> headers;              // lower-case names
  std::string body;
  std::string host_prefix;  // from the model's hostPrefix, already expanded ("" for none)
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct PaginatorInfo {
  std::vector<std::string> input_tokens;   // request members ("NextToken", "Marker")
  std::vector<std::string> output_tokens;  // reply paths ("NextToken", "NextMarker || Contents[-1].Key")
  std::string more_results;                // reply member saying more pages exist ("IsTruncated"), or ""
  std::string limit_key;                   // request member for page size, or ""
  std::vector<std::string> result_keys;
};

struct ServiceInfo {
  std::string service;           // SDK client name: "ec2", "s3", "ce"
  std::string protocol;          // "query", "ec2", "json", "rest-json", "rest-xml"
  std::string api_version;
  std::string endpoint_prefix;   // host prefix: "ec2", "elasticloadbalancing", "monitoring"
  std::string signing_name;      // SigV4 service name
  std::string target_prefix;     // json: X-Amz-Target prefix
  std::string json_version;      // json: "1.0" / "1.1"
  std::string global_region;     // non-empty for services signed in one region (ce, organizations: "us-east-1")
  std::string global_endpoint;   // non-empty host for global services ("ce.us-east-1.amazonaws.com")
};

// The service, or nullptr when it is not in the generated tables.
const ServiceInfo* find_service(const std::string& service);

// The operation's paginator, or nullptr when it has none.
const PaginatorInfo* find_paginator(const std::string& service, const std::string& operation);

// Builds the request for an operation from SDK-shaped params. Path segments
// and header values are produced already encoded for the wire; `query`
// holds raw values that the transport percent-encodes once (RFC 3986).
// Throws std::invalid_argument for an unknown operation or a missing
// required member, naming them.
HttpRequest serialize_request(const std::string& service, const std::string& operation, const Json& params);

// Parses a reply into the SDK's shape. For an error status (>= 300) throws
// aws::ServiceError carrying code, message, status and request id. A body
// that cannot be parsed throws aws::Error with a clear message.
Json parse_response(const std::string& service, const std::string& operation, const HttpResponse& response);

}  // namespace aws
