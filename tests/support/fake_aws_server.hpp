// Runs tools/fake_aws (the local fake AWS endpoint) for a test: starts the
// server with scenario files, waits until it listens, and stops it when the
// fixture goes. Point clients at endpoint_url() through AWS_ENDPOINT_URL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere::testing {

class FakeAwsServer {
 public:
  struct Options {
    std::vector<std::string> scenarios;  // files or directories, merged in order
    std::string python;                  // Debian's interpreter
    std::string source_dir;              // the repository
    int latency_ms = 0;
    std::chrono::seconds start_timeout{20};
  };

  // Defaults from the test build: QM_PYTHON and QM_SOURCE_DIR.
  static Options options(std::vector<std::string> scenarios) {
    Options o;
    o.scenarios = std::move(scenarios);
#ifdef QM_PYTHON
    o.python = QM_PYTHON;
#else
    o.python = "/usr/bin/python3";
#endif
#ifdef QM_SOURCE_DIR
    o.source_dir = QM_SOURCE_DIR;
#endif
    return o;
  }

  explicit FakeAwsServer(Options options);
  explicit FakeAwsServer(const std::string& scenario) : FakeAwsServer(options({scenario})) {}
  ~FakeAwsServer();
  FakeAwsServer(const FakeAwsServer&) = delete;
  FakeAwsServer& operator=(const FakeAwsServer&) = delete;

  int port() const { return port_; }
  std::string endpoint_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Variables a client process or session needs: AWS_ENDPOINT_URL, the
  // keys, a region, no proxies, no instance metadata, and files that do
  // not exist in place of the user's ~/.aws ones.
  std::vector<std::pair<std::string, std::string>> client_environment(const std::string& access_key_id,
                                                                      const std::string& secret_access_key,
                                                                      const std::string& region = "us-east-1") const;

  // The call log so far, one object per request.
  std::vector<nlohmann::json> calls() const;
  // What the server wrote to standard error (refusals, signature mismatches).
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string work_dir_;
  std::string log_file_;
};

}  // namespace quillmere::testing
