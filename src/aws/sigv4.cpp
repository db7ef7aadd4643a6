#include "aws/sigv4.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "aws/text.hpp"

namespace aws::sigv4 {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";

constexpr std::size_t kDigestSize = 32;
constexpr std::size_t kBlockSize = 64;

// SHA-256 of short texts, a state on the stack. OpenSSL 3.0's EVP digests
// free and re-create their provider context at every init, which cost more
// than hashing the few hundred bytes of a signature; the low-level functions
// run the same assembly (SHA-NI where the CPU has it) and allocate nothing.
// They are deprecated in OpenSSL 3 but present in all of 3.x, hence the
// local suppression. Long texts go through Sha256 below (EVP).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class Digest {
 public:
  Digest() {
    if (SHA256_Init(&ctx_) != 1) throw std::runtime_error("SHA-256 failed");
  }
  void update(std::string_view data) {
    if (SHA256_Update(&ctx_, data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 failed");
  }
  // Ends this state; a copy taken before may go on.
  void finish(unsigned char (&out)[kDigestSize]) {
    if (SHA256_Final(out, &ctx_) != 1) throw std::runtime_error("SHA-256 failed");
  }
  void wipe() { OPENSSL_cleanse(&ctx_, sizeof ctx_); }

 private:
  SHA256_CTX ctx_;
};
#pragma GCC diagnostic pop

// The digest of the pieces' concatenation.
void sha256_of(std::initializer_list<std::string_view> pieces, unsigned char (&out)[kDigestSize]) {
  Digest d;
  for (std::string_view piece : pieces) d.update(piece);
  d.finish(out);
}

std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// HMAC (RFC 2104) under one key. The key's two padded blocks are hashed
// once, so a message costs only its own blocks: the signing key stays the
// same for a whole run. A key longer than a block is hashed first; a
// shorter one is padded with zeros.
class HmacKey {
 public:
  explicit HmacKey(std::string_view key) {
    unsigned char block[kBlockSize] = {0};
    if (key.size() > kBlockSize) {
      unsigned char hashed[kDigestSize];
      sha256_of({key}, hashed);
      std::memcpy(block, hashed, sizeof hashed);
      OPENSSL_cleanse(hashed, sizeof hashed);
    } else if (!key.empty()) {
      std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[kBlockSize];
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
    inner_.update(bytes_of(pad, sizeof pad));
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
    outer_.update(bytes_of(pad, sizeof pad));
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
  }
  ~HmacKey() {
    inner_.wipe();
    outer_.wipe();
  }
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;

  void mac(std::string_view data, unsigned char (&out)[kDigestSize]) const {
    Digest inner = inner_;
    inner.update(data);
    unsigned char inner_digest[kDigestSize];
    inner.finish(inner_digest);
    Digest outer = outer_;
    outer.update(bytes_of(inner_digest, sizeof inner_digest));
    outer.finish(out);
    inner.wipe();
    outer.wipe();
    OPENSSL_cleanse(inner_digest, sizeof inner_digest);
  }

 private:
  Digest inner_;
  Digest outer_;
};

void hmac_of(std::string_view key, std::string_view data, unsigned char (&out)[kDigestSize]) {
  HmacKey(key).mac(data, out);
}

// Writes 2 * size characters at `p`.
void write_hex(char* p, const unsigned char* bytes, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < size; ++i) {
    *p++ = digits[bytes[i] >> 4];
    *p++ = digits[bytes[i] & 15];
  }
}

void append_hex(std::string& out, const unsigned char* bytes, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + 2 * size);
  write_hex(out.data() + at, bytes, size);
}

// X-Amz-Date of a time. Requests mostly come many to a second, so each
// thread keeps the text of the last second it wrote.
const std::string& amz_date_of(std::chrono::system_clock::time_point t) {
  thread_local std::time_t second = 0;
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(t);
  if (text.empty() || now != second) {
    text = text::amz_date(t);
    second = now;
  }
  return text;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Header values are trimmed and inner runs of whitespace become one space.
// Appends to `out`, which may already hold other values.
void append_canonical_header_value(std::string& out, std::string_view v) {
  const std::size_t start = out.size();
  bool in_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      in_space = true;
      continue;
    }
    if (in_space && out.size() > start) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
}

bool unsigned_header(std::string_view lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "expect" || lower == "x-amzn-trace-id" ||
         lower == "content-length";
}

void set_header(Headers& headers, const std::string& name, const std::string& value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return text::iequals(h.first, name); }),
                headers.end());
  headers.emplace_back(name, value);
}

std::string derive_signing_key(const std::string& secret, std::string_view date, const Params& p) {
  std::string k = hmac_sha256("AWS4" + secret, date);
  k = hmac_sha256(k, p.region);
  k = hmac_sha256(k, p.service);
  return hmac_sha256(k, "aws4_request");
}

// The key changes only with the secret, the day, the region and the
// service, so each thread keeps the last one it derived, as the SDKs do.
const HmacKey& signing_key(const Credentials& c, std::string_view date, const Params& p) {
  struct Cached {
    std::string secret, date, region, service;
    std::optional<HmacKey> key;
  };
  thread_local Cached cached;
  if (!cached.key || cached.secret != c.secret_access_key || cached.date != date || cached.region != p.region ||
      cached.service != p.service) {
    std::string key = derive_signing_key(c.secret_access_key, date, p);
    cached.key.reset();
    cached.key.emplace(key);
    OPENSSL_cleanse(key.data(), key.size());
    cached.secret = c.secret_access_key;
    cached.date = date;
    cached.region = p.region;
    cached.service = p.service;
  }
  return *cached.key;
}

// "20150830" of "20150830T123600Z".
std::string_view date_of(std::string_view amz_date) { return amz_date.substr(0, amz_date.find('T')); }

std::string scope(std::string_view date, const Params& p) {
  std::string out;
  out.reserve(date.size() + p.region.size() + p.service.size() + 16);
  out += date;
  out += '/';
  out += p.region;
  out += '/';
  out += p.service;
  out += "/aws4_request";
  return out;
}

// A header of the canonical block: its lower-cased name and its folded
// value, as ranges of one buffer.
struct HeaderSpan {
  std::size_t name_at, name_size;
  std::size_t value_at, value_size;
};

// `amz_date` is the request's time as X-Amz-Date carries it.
Signed compute(const Request& r, const Credentials& c, const Params& p, std::string_view payload_hash,
               bool sign_all_headers, std::string_view amz_date) {
  // Lower-cased names, duplicates joined by "," in sending order, sorted by
  // name. Names and values go into one buffer that each thread keeps, as
  // this runs for every request.
  thread_local std::string block;
  thread_local std::vector<HeaderSpan> spans;
  block.clear();
  spans.clear();
  for (const auto& [name, value] : r.headers) {
    const std::size_t name_at = block.size();
    for (char ch : name) block += text::to_lower(ch);
    const std::string_view lower = std::string_view(block).substr(name_at);
    if ((!sign_all_headers && lower != "host") || unsigned_header(lower)) {
      block.resize(name_at);
      continue;
    }
    const std::size_t value_at = block.size();
    append_canonical_header_value(block, value);
    spans.push_back({name_at, name.size(), value_at, block.size() - value_at});
  }
  auto name_of = [](const HeaderSpan& h) { return std::string_view(block).substr(h.name_at, h.name_size); };
  auto value_of = [](const HeaderSpan& h) { return std::string_view(block).substr(h.value_at, h.value_size); };
  // Insertion sort: stable (duplicates keep their order) and a request has few headers.
  for (std::size_t i = 1; i < spans.size(); ++i) {
    for (std::size_t j = i; j > 0 && name_of(spans[j]) < name_of(spans[j - 1]); --j) std::swap(spans[j], spans[j - 1]);
  }
  if (std::none_of(spans.begin(), spans.end(), [&](const HeaderSpan& h) { return name_of(h) == "host"; }))
    throw std::invalid_argument("SigV4: the request has no host header");
  auto joins_previous = [&](std::size_t i) { return i > 0 && name_of(spans[i]) == name_of(spans[i - 1]); };
  std::size_t headers_size = 0;
  std::size_t names_size = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (joins_previous(i)) {
      headers_size += 1 + spans[i].value_size;
      continue;
    }
    names_size += (names_size ? 1 : 0) + spans[i].name_size;
    headers_size += spans[i].name_size + spans[i].value_size + 2;
  }
  Signed s;
  s.signed_headers.reserve(names_size);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (joins_previous(i)) continue;
    if (!s.signed_headers.empty()) s.signed_headers += ';';
    s.signed_headers += name_of(spans[i]);
  }
  // Written into one buffer: this runs for every request.
  const std::string uri = canonical_uri(r.path, p.s3);
  const std::string query = canonical_query(r.query);
  std::string& cr = s.canonical_request;
  cr.reserve(r.method.size() + uri.size() + query.size() + headers_size + s.signed_headers.size() +
             payload_hash.size() + 5);
  for (char ch : r.method) cr += text::to_upper(ch);
  cr += '\n';
  cr += uri;
  cr += '\n';
  cr += query;
  cr += '\n';
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (joins_previous(i)) {
      cr += ',';
    } else {
      if (i > 0) cr += '\n';
      cr += name_of(spans[i]);
      cr += ':';
    }
    cr += value_of(spans[i]);
  }
  cr += "\n\n";
  cr += s.signed_headers;
  cr += '\n';
  cr += payload_hash;

  const std::string_view date = date_of(amz_date);
  const std::string credential_scope = scope(date, p);
  std::string& sts = s.string_to_sign;
  sts.reserve(std::strlen(kAlgorithm) + amz_date.size() + credential_scope.size() + 67);
  sts += kAlgorithm;
  sts += '\n';
  sts += amz_date;
  sts += '\n';
  sts += credential_scope;
  sts += '\n';
  unsigned char digest[kDigestSize];
  sha256_of({cr}, digest);
  append_hex(sts, digest, sizeof digest);
  signing_key(c, date, p).mac(sts, digest);
  s.signature.reserve(2 * kDigestSize);
  append_hex(s.signature, digest, sizeof digest);
  std::string& auth = s.authorization;
  auth.reserve(std::strlen(kAlgorithm) + c.access_key_id.size() + credential_scope.size() + s.signed_headers.size() +
               s.signature.size() + 48);
  auth += kAlgorithm;
  auth += " Credential=";
  auth += c.access_key_id;
  auth += '/';
  auth += credential_scope;
  auth += ", SignedHeaders=";
  auth += s.signed_headers;
  auth += ", Signature=";
  auth += s.signature;
  return s;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char md[kDigestSize];
  sha256_of({data}, md);
  return hex(bytes_of(md, sizeof md));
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
  unsigned char md[kDigestSize];
  hmac_of(key, data, md);
  return std::string(bytes_of(md, sizeof md));
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  append_hex(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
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
  const std::string& amz_date = amz_date_of(params.time);
  set_header(request.headers, "X-Amz-Date", amz_date);
  if (!credentials.session_token.empty())
    set_header(request.headers, "X-Amz-Security-Token", credentials.session_token);
  std::string_view payload = params.payload_hash;
  char body_hash[2 * kDigestSize];
  if (payload.empty()) {
    unsigned char md[kDigestSize];
    sha256_of({request.body}, md);
    write_hex(body_hash, md, sizeof md);
    payload = std::string_view(body_hash, sizeof body_hash);
  }
  if (params.s3) set_header(request.headers, "X-Amz-Content-SHA256", std::string(payload));
  Signed s = compute(request, credentials, params, payload, true, amz_date);
  set_header(request.headers, "Authorization", s.authorization);
  return s;
}

Signed presign(Request& request, const Credentials& credentials, const Params& params, long long expires_seconds) {
  const std::string amz_date = text::amz_date(params.time);
  auto& q = request.query;
  q.emplace_back("X-Amz-Algorithm", kAlgorithm);
  q.emplace_back("X-Amz-Credential", credentials.access_key_id + "/" + scope(date_of(amz_date), params));
  q.emplace_back("X-Amz-Date", amz_date);
  q.emplace_back("X-Amz-Expires", std::to_string(expires_seconds));
  q.emplace_back("X-Amz-SignedHeaders", "host");
  if (!credentials.session_token.empty()) q.emplace_back("X-Amz-Security-Token", credentials.session_token);
  std::string payload = !params.payload_hash.empty() ? params.payload_hash
                        : params.s3                  ? std::string("UNSIGNED-PAYLOAD")
                                                     : sha256_hex(request.body);
  Signed s = compute(request, credentials, params, payload, false, amz_date);
  q.emplace_back("X-Amz-Signature", s.signature);
  return s;
}

}  // namespace aws::sigv4
