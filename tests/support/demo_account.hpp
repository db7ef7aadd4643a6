// The demo account end to end: the demo scenario fragments merged (plus any
// extra fragments), served by the fake AWS endpoint, and the built
// `quillmere` command run against it with the demo credentials and a clean
// AWS environment. For the family end-to-end tests beside scan_cli_test.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_aws_server.hpp"

namespace quillmere::testing {

struct CommandRun {
  int status = -1;
  std::string out, err;
};

// Where the repository, the built command and Debian's interpreter are;
// by default what the test build defines.
struct DemoPaths {
  std::string source_dir, binary_dir, python;

  static DemoPaths from_build() {
    DemoPaths p;
#ifdef QM_SOURCE_DIR
    p.source_dir = QM_SOURCE_DIR;
#endif
#ifdef QM_BINARY_DIR
    p.binary_dir = QM_BINARY_DIR;
#endif
#ifdef QM_PYTHON
    p.python = QM_PYTHON;
#else
    p.python = "/usr/bin/python3";
#endif
    return p;
  }
};

class DemoAccount {
 public:
  // `extra`: (file name, JSON text) fragments merged after the demo's own.
  explicit DemoAccount(const std::vector<std::pair<std::string, std::string>>& extra = {},
                       DemoPaths paths = DemoPaths::from_build());

  // An account served from these scenario files alone, merged in order by
  // the endpoint (no demo fragments): a generated one, with the demo's
  // credentials and account id.
  static std::unique_ptr<DemoAccount> from_scenarios(std::vector<std::string> files,
                                                     DemoPaths paths = DemoPaths::from_build());
  ~DemoAccount();
  DemoAccount(const DemoAccount&) = delete;
  DemoAccount& operator=(const DemoAccount&) = delete;

  // `quillmere <args>` against the endpoint, from the account's directory.
  CommandRun quillmere(const std::vector<std::string>& args) const;

  const std::filesystem::path& dir() const { return dir_; }
  FakeAwsServer& server() const { return *server_; }

 private:
  struct FilesOnly {};
  DemoAccount(FilesOnly, std::vector<std::string> files, DemoPaths paths);
  void make_dir();
  void serve(std::vector<std::string> scenario_files);

  DemoPaths paths_;
  std::filesystem::path dir_;
  std::unique_ptr<FakeAwsServer> server_;
};

std::string read_file(const std::filesystem::path& path);

// "RULE|resource id" -> finding, over the findings of a scan's JSON.
std::map<std::string, nlohmann::json> findings_by_rule_and_resource(const nlohmann::json& scan);

}  // namespace quillmere::testing
