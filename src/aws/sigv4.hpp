// AWS Signature Version 4: header signing and query-string presigning.
// Pure functions over a request description; the caller sends the request.
// Paths are taken as they go on the wire (already percent-encoded once);
// query names and values are raw and encoded here (RFC 3986), once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/session.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace aws::sigv4 {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Query = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string path = "/";  // wire form
  Query query;             // raw names and values, in sending order
  Headers headers;         // as sent; must hold "host"
  std::string body;
};

struct Params {
  std::string region;
  std::string service;  // signing name
  std::chrono::system_clock::time_point time;
  // S3: the path is signed as sent (no normalisation, no second encoding)
  // and the payload hash travels in x-amz-content-sha256.
  bool s3 = false;
  // Overrides the payload hash ("UNSIGNED-PAYLOAD"); empty = SHA-256 of body.
  std::string payload_hash;
};

struct Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;
  std::string signature;
  std::string authorization;
};

// Adds x-amz-date, x-amz-security-token (temporary credentials),
// x-amz-content-sha256 (S3) and authorization to the request's headers.
Signed sign(Request& request, const Credentials& credentials, const Params& params);

// Adds the X-Amz-* presigning members and X-Amz-Signature to the query.
// Only "host" is signed; S3 uses UNSIGNED-PAYLOAD.
Signed presign(Request& request, const Credentials& credentials, const Params& params, long long expires_seconds);

// Building blocks, public for tests.
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw bytes
std::string hex(std::string_view bytes);

// SHA-256 of a text given in pieces, so that a long text need not be held
// whole. Its own context: sha256_hex() may run between two pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex_digest();  // once, after the last piece

 private:
  ::evp_md_ctx_st* ctx_;
};
// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" unless encode_slash).
std::string uri_encode(std::string_view s, bool encode_slash);
std::string percent_decode(std::string_view s);
// RFC 3986 dot-segment removal plus collapsing of repeated slashes.
std::string normalize_path(std::string_view path);
std::string canonical_uri(std::string_view wire_path, bool s3);
std::string canonical_query(const Query& query);

}  // namespace aws::sigv4
