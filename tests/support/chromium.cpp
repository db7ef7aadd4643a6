#include "support/chromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "aws/protocol_wire.hpp"
#include "support/process.hpp"

namespace quillmere::testing {

namespace {

constexpr int kCallTimeoutMs = 60000;

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("chromium: the DevTools pipe closed");
    done += static_cast<size_t>(n);
  }
}

std::string text_of(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

}  // namespace

std::string find_chromium() { return find_tool({"chromium", "chromium-browser"}); }

std::vector<std::string> headless_chromium_argv(const std::string& chromium, const std::filesystem::path& profile_dir) {
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "--user-data-dir=" + profile_dir.string()};
  if (geteuid() == 0) argv.push_back("--no-sandbox");  // Chromium refuses its sandbox as root
  return argv;
}

DevToolsPage::DevToolsPage(const std::string& chromium, const std::filesystem::path& scratch)
    : log_(scratch / "chromium.log") {
  std::vector<std::string> argv = headless_chromium_argv(chromium, scratch / "profile");
  argv.push_back("--remote-debugging-pipe");
  argv.push_back("about:blank");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int commands[2], replies[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
    throw std::runtime_error("chromium: no pipes");
  }
  const int log_fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("chromium: fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Out of the way of 3 and 4 first, then onto them (dup2 clears close-on-exec).
    const int in = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
    const int out = ::fcntl(replies[1], F_DUPFD_CLOEXEC, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(log_fd >= 0 ? log_fd : null, 1);
    ::dup2(log_fd >= 0 ? log_fd : null, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(commands[0]);
  ::close(replies[1]);
  if (log_fd >= 0) ::close(log_fd);
  to_browser_ = commands[1];
  from_browser_ = replies[0];

  const auto created = send("Target.createTarget", {{"url", "about:blank"}}, false);
  const auto attached = send("Target.attachToTarget", {{"targetId", created.at("targetId")}, {"flatten", true}}, false);
  session_ = attached.at("sessionId").get<std::string>();
  for (const char* domain : {"Runtime.enable", "Log.enable", "Page.enable"}) call(domain);
  call("Emulation.setDeviceMetricsOverride",
       {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
}

DevToolsPage::~DevToolsPage() {
  if (pid_ > 0) {
    try {
      const std::string msg = nlohmann::json{{"id", next_id_++}, {"method", "Browser.close"}}.dump();
      write_all(to_browser_, msg + std::string(1, '\0'));
    } catch (const std::exception&) {
    }
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, WNOHANG);
  }
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
}

void DevToolsPage::read_messages(int timeout_ms) {
  pollfd p{from_browser_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return;
  char buf[65536];
  const ssize_t n = ::read(from_browser_, buf, sizeof buf);
  if (n <= 0) throw std::runtime_error("chromium: the DevTools pipe closed\n" + chromium_log());
  buffer_.append(buf, static_cast<size_t>(n));
  for (size_t end = buffer_.find('\0'); end != std::string::npos; end = buffer_.find('\0')) {
    auto message = nlohmann::json::parse(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
    (message.contains("id") ? replies_ : events_).push_back(std::move(message));
  }
}

nlohmann::json DevToolsPage::send(const std::string& method, const nlohmann::json& params, bool to_page) {
  const long long id = next_id_++;
  nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params}};
  if (to_page) msg["sessionId"] = session_;
  write_all(to_browser_, msg.dump() + std::string(1, '\0'));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->at("id") != id) continue;
      const nlohmann::json reply = *it;
      replies_.erase(it);
      if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
      return reply.value("result", nlohmann::json::object());
    }
    read_messages(100);
  }
  throw std::runtime_error(method + ": no answer from chromium\n" + chromium_log());
}

nlohmann::json DevToolsPage::call(const std::string& method, const nlohmann::json& params) {
  return send(method, params, true);
}

void DevToolsPage::navigate(const std::string& url) {
  const size_t seen = events_.size();
  const auto nav = call("Page.navigate", {{"url", url}});
  if (nav.contains("errorText")) throw std::runtime_error("navigate " + url + ": " + text_of(nav["errorText"]));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    for (size_t i = seen; i < events_.size(); ++i) {
      if (events_[i].value("method", "") == "Page.loadEventFired") return;
    }
    read_messages(100);
  }
  throw std::runtime_error("navigate " + url + ": no load event\n" + chromium_log());
}

nlohmann::json DevToolsPage::evaluate(const std::string& expression) {
  const auto r = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (r.contains("exceptionDetails")) {
    const auto& d = r["exceptionDetails"];
    std::string what = d.contains("exception") ? text_of(d["exception"].value("description", d["exception"].dump()))
                                               : text_of(d.value("text", nlohmann::json("exception")));
    throw std::runtime_error("script failed: " + what + "\nin: " + expression);
  }
  return r.at("result").value("value", nlohmann::json());
}

std::vector<std::string> DevToolsPage::errors() const {
  std::vector<std::string> out;
  for (const auto& e : events_) {
    const std::string method = e.value("method", "");
    const auto& p = e.contains("params") ? e["params"] : nlohmann::json::object();
    if (method == "Runtime.consoleAPICalled") {
      const std::string type = p.value("type", "");
      if (type == "error" || type == "assert") out.push_back("console." + type + ": " + p.value("args", nlohmann::json()).dump());
    } else if (method == "Runtime.exceptionThrown") {
      out.push_back("uncaught: " + p.value("exceptionDetails", nlohmann::json()).dump());
    } else if (method == "Log.entryAdded") {
      const auto& entry = p.value("entry", nlohmann::json::object());
      if (entry.value("level", "") == "error") out.push_back("log: " + entry.dump());
    }
  }
  return out;
}

std::string DevToolsPage::screenshot_png() {
  const auto shot = call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
  const auto png = aws::wire::base64_decode(shot.at("data").get<std::string>());
  if (!png) throw std::runtime_error("screenshot: not base64");
  return *png;
}

std::string DevToolsPage::chromium_log() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quillmere::testing
