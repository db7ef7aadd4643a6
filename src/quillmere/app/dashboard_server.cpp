#include "quillmere/app/dashboard_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "quillmere/app/console.hpp"
#include "quillmere/app/version.hpp"
#include "quillmere/store/scan_archive.hpp"
#include "quillmere/util/paths.hpp"

namespace quillmere::app {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// The staged directory goes however the command ends.
class StagedDir {
 public:
  StagedDir() {
    std::string tmpl = (fs::temp_directory_path() / "quillmere-browser-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = tmpl;
  }
  ~StagedDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagedDir(const StagedDir&) = delete;
  StagedDir& operator=(const StagedDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string content_type(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  return "application/octet-stream";
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The regular file the request path names inside root, or empty. A path
// with a ".." segment, or one that leads outside root through a link, names
// nothing.
fs::path served_file(const fs::path& root, const std::string& request_path) {
  fs::path rel = fs::path(request_path).relative_path();
  for (const auto& part : rel) {
    if (part == "..") return {};
  }
  std::error_code ec;
  const fs::path real = fs::canonical(root / rel, ec);
  if (ec) return {};
  const std::string r = root.string() + "/";
  if (real.string().rfind(r, 0) != 0) return {};
  if (!fs::is_regular_file(real, ec)) return {};
  return real;
}

bool has_dotdot(const std::string& path) {
  for (const auto& part : fs::path(path)) {
    if (part == "..") return true;
  }
  return false;
}

void open_browser(const std::string& url) {
  // No shell: the address goes to xdg-open as one argument.
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

}  // namespace

int find_available_port(int start, int max_attempts) {
  for (int p = start; p < start + max_attempts; ++p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    if (rc == 0) return p;
  }
  throw std::system_error(std::make_error_code(std::errc::address_in_use),
                          "No available port in range " + std::to_string(start) + "-" +
                              std::to_string(start + max_attempts - 1));
}

int run_browser(const std::string& input_file, int port, bool no_open) {
  Console& console = app_console();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(input_file, ec))) {
    console.print("[error]Error:[/error] File not found: " + escape_markup(input_file));
    return 1;
  }
  try {
    const auto parsed = nlohmann::json::parse(read_all(input_file));  // only the syntax is checked
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    console.print("[error]Error:[/error] Invalid JSON in " + escape_markup(input_file) + ": " + escape_markup(e.what()));
    return 1;
  }
  const fs::path dist = dashboard_dist();
  if (!fs::is_regular_file(dist / "index.html", ec)) {
    console.print("[error]Error:[/error] Dashboard assets not found.");
    console.print("[muted]Run scripts/bundle_dashboard.sh to build and bundle the dashboard.[/muted]");
    return 1;
  }

  StagedDir staged;
  fs::copy(dist, staged.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy_file(input_file, staged.path() / "demo_output.json", fs::copy_options::overwrite_existing);
  const fs::path root = fs::canonical(staged.path());

  int found = 0;
  try {
    found = find_available_port(port);
  } catch (const std::system_error& e) {
    console.print("[error]Error:[/error] " + escape_markup(e.what()));
    return 1;
  }
  if (found != DEFAULT_PORT) {
    console.print("[warning]Warning:[/warning] Port " + std::to_string(DEFAULT_PORT) + " is occupied, using " +
                  std::to_string(found) + ". Dashboard localStorage history from port " +
                  std::to_string(DEFAULT_PORT) + " will not be available.");
  }

  httplib::Server server;
  const std::string port_text = std::to_string(found);
  // Only our own origin: a page elsewhere that rebinds its name to
  // 127.0.0.1 sends its own Host and is refused.
  server.set_pre_routing_handler([port_text](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) {
      res.status = 403;
      res.set_content("Forbidden\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Get(".*", [root](const httplib::Request& req, httplib::Response& res) {
    if (has_dotdot(req.path)) {
      res.status = 404;
      res.set_content("Not Found\n", "text/plain");
      return;
    }
    fs::path file = served_file(root, req.path);
    if (file.empty()) file = served_file(root, "/index.html");  // the app routes the rest itself
    if (file.empty()) {
      res.status = 404;
      res.set_content("Not Found\n", "text/plain");
      return;
    }
    res.set_content(read_all(file), content_type(file));
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
  });
  if (!server.bind_to_port("127.0.0.1", found)) {
    console.print("[error]Error:[/error] could not listen on 127.0.0.1:" + port_text);
    return 1;
  }

  g_interrupted.store(false);
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_int {}, old_term {};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);

  std::thread serving([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 100 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const std::string name = fs::path(input_file).filename().string();
  const std::string url = "http://127.0.0.1:" + port_text + "?embedded=1&name=" + percent_encode_all(name);
  console.print(branded_header(QUILLMERE_VERSION, "dashboard browser"));
  console.print("Serving [info]" + escape_markup(input_file) + "[/info] at [heading]" + escape_markup(url) +
                "[/heading]");
  console.print("[muted]Press Ctrl+C to stop[/muted]");
  if (!no_open) open_browser(url);

  while (!g_interrupted.load() && server.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  if (g_interrupted.load()) console.print("\n[muted]Shutting down...[/muted]");
  server.stop();
  serving.join();
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  return 0;
}

}  // namespace quillmere::app
