#include "aws/sigv4.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "aws/text.hpp"

namespace aws::sigv4 {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Header values are trimmed and inner runs of whitespace become one space.
std::string canonical_header_value(std::string_view v) {
  std::string out;
  bool in_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

bool unsigned_header(const std::string& lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "expect" || lower == "x-amzn-trace-id" ||
         lower == "content-length";
}

void set_header(Headers& headers, const std::string& name, const std::string& value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return text::iequals(h.first, name); }),
                headers.end());
  headers.emplace_back(name, value);
}

std::string derive_signing_key(const std::string& secret, const std::string& date, const Params& p) {
  std::string k = hmac_sha256("AWS4" + secret, date);
  k = hmac_sha256(k, p.region);
  k = hmac_sha256(k, p.service);
  return hmac_sha256(k, "aws4_request");
}

// The key changes only with the secret, the day, the region and the
// service, so each thread keeps the last one it derived, as the SDKs do.
std::string signing_key(const Credentials& c, const std::string& date, const Params& p) {
  struct Cached {
    std::string secret, date, region, service, key;
  };
  thread_local Cached cached;
  if (cached.key.empty() || cached.secret != c.secret_access_key || cached.date != date ||
      cached.region != p.region || cached.service != p.service) {
    cached.key = derive_signing_key(c.secret_access_key, date, p);
    cached.secret = c.secret_access_key;
    cached.date = date;
    cached.region = p.region;
    cached.service = p.service;
  }
  return cached.key;
}

std::string scope(const std::string& date, const Params& p) {
  return date + "/" + p.region + "/" + p.service + "/aws4_request";
}

std::string scope(const Params& p) { return scope(text::date_stamp(p.time), p); }

Signed compute(const Request& r, const Credentials& c, const Params& p, const std::string& payload_hash,
               bool sign_all_headers) {
  // Lower-cased names, duplicates joined by "," in sending order, sorted by name.
  std::map<std::string, std::string> canon;
  for (const auto& [name, value] : r.headers) {
    std::string lower = text::to_lower(name);
    if (!sign_all_headers && lower != "host") continue;
    if (unsigned_header(lower)) continue;
    auto v = canonical_header_value(value);
    auto it = canon.find(lower);
    if (it == canon.end())
      canon.emplace(lower, v);
    else
      it->second += "," + v;
  }
  if (canon.find("host") == canon.end()) throw std::invalid_argument("SigV4: the request has no host header");
  Signed s;
  for (const auto& entry : canon) {
    if (!s.signed_headers.empty()) s.signed_headers += ';';
    s.signed_headers += entry.first;
  }
  // Written into one buffer: this runs for every request.
  std::string& cr = s.canonical_request;
  cr.reserve(512 + r.path.size() + payload_hash.size());
  cr += text::to_upper(r.method);
  cr += '\n';
  cr += canonical_uri(r.path, p.s3);
  cr += '\n';
  cr += canonical_query(r.query);
  cr += '\n';
  for (const auto& [name, value] : canon) {
    cr += name;
    cr += ':';
    cr += value;
    cr += '\n';
  }
  cr += '\n';
  cr += s.signed_headers;
  cr += '\n';
  cr += payload_hash;
  const std::string date = text::date_stamp(p.time);
  const std::string credential_scope = scope(date, p);
  s.string_to_sign = std::string(kAlgorithm) + "\n" + text::amz_date(p.time) + "\n" + credential_scope + "\n" +
                     sha256_hex(s.canonical_request);
  s.signature = hex(hmac_sha256(signing_key(c, date, p), s.string_to_sign));
  s.authorization = std::string(kAlgorithm) + " Credential=" + c.access_key_id + "/" + credential_scope +
                    ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature;
  return s;
}

}  // namespace

namespace {

// OpenSSL 3 looks an algorithm up by name in every one-shot call (HMAC(),
// EVP_Digest() with EVP_sha256()), which cost more than the hashing itself
// for the seven operations of a signature. So the algorithms are fetched
// once, and each thread keeps one context per algorithm that it
// re-initialises for every use.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MD_CTX* sha256_context() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) throw std::runtime_error("SHA-256 failed");
  return ctx.get();
}

EVP_MAC_CTX* new_hmac_sha256_context() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return nullptr;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx.release();
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  EVP_MD_CTX* ctx = sha256_context();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, md, &len) != 1)
    throw std::runtime_error("SHA-256 failed");
  return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md || !ctx_ || EVP_DigestInit_ex2(ctx_, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("SHA-256 failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) throw std::runtime_error("SHA-256 failed");
  return hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(new_hmac_sha256_context());
  // A null key would mean "the previous key" to EVP_MAC_init.
  static const unsigned char kEmptyKey[1] = {0};
  const auto* key_bytes = key.empty() ? kEmptyKey : reinterpret_cast<const unsigned char*>(key.data());
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key_bytes, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), md, &len, sizeof md) != 1)
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string uri_encode(std::string_view s, bool encode_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (unreserved(c) || (c == '/' && !encode_slash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = val(s[i + 1]), b = val(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = "/";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += "/";
    result += out[k];
  }
  // A path ending in "/", "/." or "/.." names a directory: keep the slash.
  const auto last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (!out.empty() && (last.empty() || last == "." || last == "..")) result += "/";
  return result;
}

std::string canonical_uri(std::string_view wire_path, bool s3) {
  if (wire_path.empty()) return "/";
  if (s3) return std::string(wire_path);
  // Every other service: normalised, then encoded once more (the wire form
  // is already encoded once).
  return uri_encode(normalize_path(wire_path), false);
}

std::string canonical_query(const Query& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, true), uri_encode(v, true));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += "&";
    out += k + "=" + v;
  }
  return out;
}

Signed sign(Request& request, const Credentials& credentials, const Params& params) {
  set_header(request.headers, "X-Amz-Date", text::amz_date(params.time));
  if (!credentials.session_token.empty())
    set_header(request.headers, "X-Amz-Security-Token", credentials.session_token);
  std::string payload = params.payload_hash.empty() ? sha256_hex(request.body) : params.payload_hash;
  if (params.s3) set_header(request.headers, "X-Amz-Content-SHA256", payload);
  Signed s = compute(request, credentials, params, payload, true);
  set_header(request.headers, "Authorization", s.authorization);
  return s;
}

Signed presign(Request& request, const Credentials& credentials, const Params& params, long long expires_seconds) {
  auto& q = request.query;
  q.emplace_back("X-Amz-Algorithm", kAlgorithm);
  q.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + scope(params));
  q.emplace_back("X-Amz-Date", text::amz_date(params.time));
  q.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
  q.emplace_back("X-Amz-SignedHeaders", "host");
  if (!credentials.session_token.empty()) q.emplace_back("X-Amz-Security-Token", credentials.session_token);
  std::string payload = !params.payload_hash.empty() ? params.payload_hash
                        : params.s3                  ? std::string("UNSIGNED-PAYLOAD")
                                                     : sha256_hex(request.body);
  Signed s = compute(request, credentials, params, payload, false);
  q.emplace_back("X-Amz-Signature", s.signature);
  return s;
}

}  // namespace aws::sigv4
