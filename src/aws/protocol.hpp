// Model-driven request serialisation and reply parsing for the five AWS
// protocols (query, ec2, json, rest-json, rest-xml). Tables come from AWS's
// own service model files at build time; nothing about a service's wire
// format is written by hand.
//
// Params and replies are JSON shaped like the AWS SDK for Python's:
// - Lists are arrays, also with one element or none; a list the reply does
//   not carry at all is an absent key (as the SDK for Python has it).
// - Numbers are numbers and booleans booleans. A float the service sends as
//   NaN or Infinity arrives as the text "NaN", "Infinity" or "-Infinity"
//   (JSON has no such numbers); params may use the same texts.
// - Timestamps in replies are ISO 8601 UTC text in one form,
//   "2026-01-02T03:04:05+00:00", with ".ffffff" only when there are
//   microseconds (Python's isoformat()). Timestamp params may be ISO 8601
//   text (any offset) or epoch seconds.
// - Blob members are base64 text in replies and raw bytes (a JSON string)
//   in params. A blob or string that is a REST payload (the whole body, such
//   as S3 GetObject's Body) is the body's bytes as they came.
// - Every reply has "ResponseMetadata": {"RequestId": ..., "HTTPStatusCode":
//   ...}; RequestId is left out when the service sent none.
// - S3's GetBucketLocation reports an empty LocationConstraint (us-east-1)
//   as null, as the SDK for Python does.
// S3 requests keep the bucket in the path ("/my-bucket/key"); moving it into
// the host name (virtual-hosted style) is the transport's business.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace aws {

using Json = nlohmann::json;

class ServiceModel;  // aws/model.hpp

// An HTTP request before endpoint, host and signature are applied.
struct HttpRequest {
  std::string method = "POST";
  std::string path = "/";  // URI-encoded path, e.g. "/2015-03-31/functions/my%20fn"
  // Raw (not encoded) names and values. A bare name from the model's path
  // ("/{Bucket}?location") has an empty value and may be sent as "location=".
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;              // lower-case names
  std::string body;
  std::string host_prefix;  // from the model's hostPrefix, already expanded ("" for none)
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// From the operation's paginators-1.json entry. Output tokens, result keys
// and more_results are JMESPath as the model writes them; the build accepts
// only the forms our operations use (dotted member paths, list indices such
// as [-1], and "||" alternatives) and fails on any other.
struct PaginatorInfo {
  std::vector<std::string> input_tokens;   // request members ("NextToken", "Marker")
  std::vector<std::string> output_tokens;  // reply paths ("NextToken", "NextMarker || Contents[-1].Key")
  std::string more_results;                // reply member saying more pages exist ("IsTruncated"), or ""
  std::string limit_key;                   // request member for page size, or ""
  std::vector<std::string> result_keys;
};

struct ServiceInfo {
  std::string service;           // SDK client name: "ec2", "s3", "ce"
  std::string service_id;        // the model's serviceId: "EC2", "Cost Explorer", "Resource Groups Tagging API"
  std::string protocol;          // "query", "ec2", "json", "rest-json", "rest-xml"
  std::string api_version;
  std::string endpoint_prefix;   // host prefix: "ec2", "elasticloadbalancing", "monitoring"
  std::string signing_name;      // SigV4 service name
  std::string target_prefix;     // json: X-Amz-Target prefix
  std::string json_version;      // json: "1.0" / "1.1"
  std::string global_region;     // non-empty for services signed in one region (ce, organizations: "us-east-1")
  std::string global_endpoint;   // non-empty host for global services ("ce.us-east-1.amazonaws.com")
};

// The service, or nullptr when it is not in the generated tables. The first
// call for a service reads its embedded model (thread safe).
const ServiceInfo* find_service(const std::string& service);

// The operation's paginator, or nullptr when it has none.
const PaginatorInfo* find_paginator(const std::string& service, const std::string& operation);

// Builds the request for an operation from SDK-shaped params. Path segments
// and header values are produced already encoded for the wire; `query`
// holds raw values that the transport percent-encodes once (RFC 3986).
// Throws std::invalid_argument for an unknown service or operation and for
// params the SDK for Python would refuse (a missing required member, an
// unknown member name, a value of the wrong type), naming them all.
// Idempotency tokens the caller leaves out are filled with random UUIDs.
// Header values and host prefixes are checked so that no parameter can add
// a header line or change the host.
HttpRequest serialize_request(const std::string& service, const std::string& operation, const Json& params);

// Parses a reply into the SDK's shape. For an error status (>= 300) throws
// aws::ServiceError carrying code, message, status and request id. A body
// that cannot be parsed throws aws::Error with a clear message.
Json parse_response(const std::string& service, const std::string& operation, const HttpResponse& response);

// The same with a model given at run time (ServiceModel::from_json), for
// models that are not embedded, such as the shapes of protocol test cases.
HttpRequest serialize_request(const ServiceModel& model, const std::string& operation, const Json& params);
Json parse_response(const ServiceModel& model, const std::string& operation, const HttpResponse& response);

}  // namespace aws
