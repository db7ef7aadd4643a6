// The least any libcurl client can spend on a scan's round trips: sends
// requests that botocore has already built and signed (botocore_replay.py
// --dump-requests), in order, on one kept-alive easy handle, and reads every
// reply into memory, with no parsing, signing or output. Prints the CPU time
// (user + system) of the send loop alone, without start-up or reading the
// request file, so it is a floor for the client CPU of a scan making the same
// calls.
//
//   curl_floor REQUESTS.jsonl
//
// Exits non-zero when a request fails or is not answered with a 2xx status.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

struct Request {
  std::string method, url, body;
  std::vector<std::string> headers;  // "Name: value"
};

std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64 body");
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::vector<Request> read_requests(const char* path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::vector<Request> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto j = nlohmann::json::parse(line);
    Request r{j.at("method"), j.at("url"), base64_decode(j.at("body")), {}};
    for (const auto& h : j.at("headers")) {
      const std::string name = h.at(0);
      // libcurl writes Content-Length and Host itself, with the same values.
      if (name == "Content-Length" || name == "Host") continue;
      r.headers.push_back(name + ": " + h.at(1).get<std::string>());
    }
    // No headers botocore did not send.
    r.headers.push_back("Expect:");
    r.headers.push_back("Accept:");
    out.push_back(std::move(r));
  }
  return out;
}

std::size_t keep(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: curl_floor REQUESTS.jsonl\n");
    return 2;
  }
  std::vector<Request> requests;
  try {
    requests = read_requests(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "curl_floor: %s\n", e.what());
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* handle = curl_easy_init();
  if (!handle) return 1;
  std::size_t reply_bytes = 0;
  const double start = cpu_seconds();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Request& r = requests[i];
    curl_slist* headers = nullptr;
    for (const auto& h : r.headers) headers = curl_slist_append(headers, h.c_str());
    std::string reply;
    curl_easy_setopt(handle, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (r.method == "GET" && r.body.empty()) {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, r.method == "POST" ? nullptr : r.method.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &keep);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    const CURLcode rc = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || status < 200 || status > 299) {
      std::fprintf(stderr, "curl_floor: request %zu of %zu failed: %s, HTTP status %ld: %.300s\n", i + 1,
                   requests.size(), curl_easy_strerror(rc), status, reply.c_str());
      return 1;
    }
    reply_bytes += reply.size();
  }
  const double cpu = cpu_seconds() - start;
  curl_easy_cleanup(handle);
  std::printf("requests %zu reply_bytes %zu cpu_seconds %.3f\n", requests.size(), reply_bytes, cpu);
  return 0;
}
