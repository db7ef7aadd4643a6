// Headless Chromium for the browser tests: the flags every test starts it
// with, and a page driven through the DevTools protocol over a pipe
// (--remote-debugging-pipe: commands on fd 3, replies and events on fd 4,
// each a JSON text ended by a NUL byte), for tests that click, type and
// take screenshots.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmere::testing {

// The installed Chromium, or "" (the browser tests then skip).
std::string find_chromium();

// chromium and the flags of a quiet, isolated headless run with its profile
// in `profile_dir`; the caller appends what to do.
std::vector<std::string> headless_chromium_argv(const std::string& chromium, const std::filesystem::path& profile_dir);

class DevToolsPage {
 public:
  // Starts Chromium and opens one blank page; throws std::runtime_error
  // when it does not answer. Chromium's own log goes to `scratch`/chromium.log.
  DevToolsPage(const std::string& chromium, const std::filesystem::path& scratch);
  ~DevToolsPage();
  DevToolsPage(const DevToolsPage&) = delete;
  DevToolsPage& operator=(const DevToolsPage&) = delete;

  // One command to the page; its result, or std::runtime_error with the
  // protocol's error.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object());

  // Loads the address and waits for the load event.
  void navigate(const std::string& url);

  // The value of a script run in the page (promises awaited); a thrown
  // error becomes std::runtime_error with its text.
  nlohmann::json evaluate(const std::string& expression);

  // Console calls of type error or assert, uncaught exceptions and browser
  // log entries at level error (blocked or failed loads, CSP violations),
  // one text each, since the page was opened.
  std::vector<std::string> errors() const;

  // A PNG of the whole page.
  std::string screenshot_png();

  std::string chromium_log() const;

 private:
  nlohmann::json send(const std::string& method, const nlohmann::json& params, bool to_page);
  void read_messages(int timeout_ms);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::filesystem::path log_;
  std::string session_;
  std::string buffer_;
  long long next_id_ = 1;
  std::vector<nlohmann::json> replies_;
  std::vector<nlohmann::json> events_;
};

}  // namespace quillmere::testing
