#include "support/fake_aws_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quillmere::testing {

FakeAwsServer::FakeAwsServer(Options o) {
  if (o.source_dir.empty()) throw std::runtime_error("FakeAwsServer: no source directory");
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm_fake_aws_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("FakeAwsServer: cannot make a temporary directory");
  work_dir_ = tmpl;
  log_file_ = work_dir_ + "/calls.jsonl";

  std::vector<std::string> args = {o.python, o.source_dir + "/tools/fake_aws/server.py", "--port", "0",
                                   "--log-file", log_file_};
  for (const auto& s : o.scenarios) {
    args.push_back("--scenario");
    args.push_back(s);
  }
  if (o.latency_ms > 0) {
    args.push_back("--latency-ms");
    args.push_back(std::to_string(o.latency_ms));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Output goes to files: a pipe nobody drains would stall the server.
  const std::string out_file = work_dir_ + "/stdout.txt";
  const std::string err_file = work_dir_ + "/stderr.txt";
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("FakeAwsServer: fork failed");
  if (pid_ == 0) {
    // The server must not outlive a test binary that crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int fo = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fe = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fo < 0 || fe < 0) _exit(126);
    dup2(fo, STDOUT_FILENO);
    dup2(fe, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }

  // Wait for "listening on 127.0.0.1:<port>".
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const auto deadline = std::chrono::steady_clock::now() + o.start_timeout;
  bool exited = false;
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string seen = slurp(out_file);
    const auto at = seen.find("listening on 127.0.0.1:");
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = std::atoi(seen.c_str() + at + 23);
      break;
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited = true;
      break;
    }
    usleep(20000);
  }
  if (port_ == 0) {
    if (!exited) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    const std::string err = slurp(err_file);
    std::filesystem::remove_all(work_dir_);
    throw std::runtime_error("fake AWS server did not start: " + err.substr(0, 2000));
  }
}

std::string FakeAwsServer::stderr_text() const {
  std::ifstream in(work_dir_ + "/stderr.txt");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FakeAwsServer::~FakeAwsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(work_dir_, ec);
}

std::vector<std::pair<std::string, std::string>> FakeAwsServer::client_environment(
    const std::string& access_key_id, const std::string& secret_access_key, const std::string& region) const {
  return {
      {"AWS_ENDPOINT_URL", endpoint_url()},
      {"AWS_ACCESS_KEY_ID", access_key_id},
      {"AWS_SECRET_ACCESS_KEY", secret_access_key},
      {"AWS_REGION", region},
      {"AWS_EC2_METADATA_DISABLED", "true"},
      {"AWS_CONFIG_FILE", work_dir_ + "/no-config"},
      {"AWS_SHARED_CREDENTIALS_FILE", work_dir_ + "/no-credentials"},
      {"NO_PROXY", "127.0.0.1,localhost"},
  };
}

std::vector<nlohmann::json> FakeAwsServer::calls() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_file_);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace quillmere::testing
