#include "support/demo_account.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, nlohmann::json> findings_by_rule_and_resource(const nlohmann::json& scan) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& f : scan.value("findings", nlohmann::json::array())) {
    out[f["rule_id"].get<std::string>() + "|" + f["resource_id"].get<std::string>()] = f;
  }
  return out;
}

DemoAccount::DemoAccount(const std::vector<std::pair<std::string, std::string>>& extra, DemoPaths paths)
    : paths_(std::move(paths)) {
  make_dir();
  fs::create_directories(dir_ / "scenario");
  for (const auto& entry : fs::directory_iterator(fs::path(paths_.source_dir) / "demo" / "scenario")) {
    fs::copy_file(entry.path(), dir_ / "scenario" / entry.path().filename());
  }
  for (const auto& [name, text] : extra) std::ofstream(dir_ / "scenario" / name) << text;
  const std::string cmd = paths_.python + " " + paths_.source_dir + "/demo/build_scenario.py " +
                          (dir_ / "scenario").string() + " " + (dir_ / "merged.json").string();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("DemoAccount: could not build the demo scenario");
  serve({(dir_ / "merged.json").string()});
}

std::unique_ptr<DemoAccount> DemoAccount::from_scenarios(std::vector<std::string> files, DemoPaths paths) {
  return std::unique_ptr<DemoAccount>(new DemoAccount(FilesOnly{}, std::move(files), std::move(paths)));
}

DemoAccount::DemoAccount(FilesOnly, std::vector<std::string> files, DemoPaths paths) : paths_(std::move(paths)) {
  make_dir();
  serve(std::move(files));
}

void DemoAccount::make_dir() {
  if (paths_.source_dir.empty() || paths_.binary_dir.empty()) {
    throw std::runtime_error("DemoAccount: the source and build directories are not known");
  }
  std::string tmpl = (fs::temp_directory_path() / "qm_demo_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("DemoAccount: cannot make a temporary directory");
  dir_ = tmpl;
}

void DemoAccount::serve(std::vector<std::string> scenario_files) {
  auto options = FakeAwsServer::options(std::move(scenario_files));
  options.python = paths_.python;
  options.source_dir = paths_.source_dir;
  server_ = std::make_unique<FakeAwsServer>(options);
}

DemoAccount::~DemoAccount() {
  server_.reset();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

CommandRun DemoAccount::quillmere(const std::vector<std::string>& args) const {
  const auto env = server_->client_environment("AKIAQUILLMEREDEMO01", "demo-secret-key-not-a-real-one");
  const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("DemoAccount: fork failed");
  if (pid == 0) {
    for (const char* v : {"AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                          "AWS_ENDPOINT_URL", "AWS_REGION", "AWS_DEFAULT_REGION"}) {
      unsetenv(v);
    }
    setenv("AWS_CONFIG_FILE", "/dev/null", 1);
    setenv("AWS_SHARED_CREDENTIALS_FILE", "/dev/null", 1);
    setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    setenv("NO_COLOR", "1", 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0 || chdir(dir_.c_str()) != 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    const std::string bin = paths_.binary_dir + "/quillmere";
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return CommandRun{WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(out), read_file(err)};
}

}  // namespace quillmere::testing
