#include "quillmere/cli/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere {

namespace {

// Beyond this many seconds the numbers stop meaning anything; it also keeps
// the conversions to integers defined.
constexpr double kLongestShown = 1e9;

size_t code_points(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string first_code_points(const std::string& text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == n) return text.substr(0, i);
  }
  return text;
}

std::string styled(const StyledText& t) {
  if (t.text.empty()) return "";
  if (!t.style) return escape_markup(t.text);
  return "[" + *t.style + "]" + escape_markup(t.text) + "[/" + *t.style + "]";
}

std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

}  // namespace

StyledText SafeTimeRemainingColumn::render(const ProgressTask& task) const {
  const bool has_remaining = task.time_remaining && std::isfinite(*task.time_remaining);
  const double remaining = has_remaining ? *task.time_remaining : 0.0;
  const bool show_elapsed = !task.total || task.completed < *task.total * 0.2 || !has_remaining;
  long long m = 0, s = 0;
  if (show_elapsed) {
    if (!task.elapsed || !std::isfinite(*task.elapsed)) return {"", std::nullopt};
    const long long whole = static_cast<long long>(std::clamp(*task.elapsed, -kLongestShown, kLongestShown));
    m = whole / 60;
    s = whole % 60;
    if (m > 0) return {std::to_string(m) + "m " + std::to_string(s) + "s elapsed", "muted"};
    return {std::to_string(s) + "s elapsed", "muted"};
  }
  long long rounded = 30 * static_cast<long long>(std::ceil(std::min(remaining, kLongestShown) / 30.0));
  rounded = std::max(rounded, 30LL);
  m = rounded / 60;
  s = rounded % 60;
  if (m > 0 && s > 0) return {"~" + std::to_string(m) + "m " + std::to_string(s) + "s remaining", "muted"};
  if (m > 0) return {"~" + std::to_string(m) + "m remaining", "muted"};
  return {"~" + std::to_string(s) + "s remaining", "muted"};
}

bool ProgressDisplay::can_draw(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  if (term && std::string(term) == "dumb") return false;
  return ::isatty(::fileno(stream)) == 1;
}

ProgressDisplay::ProgressDisplay(const Console& console, std::string description, std::optional<double> total)
    : console_(console),
      description_(std::move(description)),
      total_(total),
      started_(std::chrono::steady_clock::now()),
      drawing_(can_draw(console.stream())) {
  columns_.push_back(std::make_unique<SafeTimeRemainingColumn>());
  if (!drawing_) return;
  redraw();
  // The time columns move while a slow rule runs, too.
  ticker_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return finished_; })) {
      lock.unlock();
      redraw();
      lock.lock();
    }
  });
}

ProgressDisplay::~ProgressDisplay() { finish(); }

void ProgressDisplay::advance(double amount) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    completed_ += amount;
  }
  redraw();
}

void ProgressDisplay::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return;
    finished_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (drawing_) set_live_line(console_.stream(), "");
}

ProgressTask ProgressDisplay::task() const {
  ProgressTask t;
  t.total = total_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    t.completed = completed_;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  t.elapsed = elapsed;
  if (t.total && t.completed > 0) t.time_remaining = std::max(0.0, elapsed * (*t.total - t.completed) / t.completed);
  return t;
}

std::string ProgressDisplay::line(const ProgressTask& task, int width, bool color) const {
  const bool unicode = unicode_ok();
  std::string count;
  std::string bar_markup;
  size_t bar_cells = 0;
  constexpr int kBar = 24;
  if (task.total) {
    count = std::to_string(static_cast<long long>(task.completed)) + "/" +
            std::to_string(static_cast<long long>(*task.total));
    const double part = *task.total > 0 ? std::clamp(task.completed / *task.total, 0.0, 1.0) : 1.0;
    const int done = static_cast<int>(std::lround(part * kBar));
    if (done > 0) bar_markup = "[accent]" + repeat(unicode ? "\u2588" : "#", done) + "[/accent]";
    if (done < kBar) bar_markup += "[muted]" + repeat(unicode ? "\u2591" : "-", kBar - done) + "[/muted]";
    bar_cells = kBar;
  } else {
    count = std::to_string(static_cast<long long>(task.completed)) + " done";
  }
  std::string cells;
  size_t cell_points = 0;
  for (const auto& c : columns_) {
    const StyledText t = c->render(task);
    if (t.text.empty()) continue;
    cells += " " + styled(t);
    cell_points += 1 + code_points(t.text);
  }
  // Wider than the terminal would wrap, and the next redraw would erase
  // only the last row: drop the bar first, then shorten the description.
  const size_t room = width > 1 ? static_cast<size_t>(width - 1) : 0;
  size_t fixed = 1 + code_points(count) + cell_points;
  if (bar_cells && code_points(description_) + 1 + bar_cells + fixed > room) {
    bar_markup.clear();
    bar_cells = 0;
  }
  if (bar_cells) fixed += 1 + bar_cells;
  const size_t keep = room > fixed ? room - fixed : 0;
  std::string description = description_;
  if (code_points(description) > keep) description = first_code_points(description, keep);
  std::string markup = "[heading]" + escape_markup(description) + "[/heading]";
  if (bar_cells) markup += " " + bar_markup;
  markup += " " + escape_markup(count) + cells;
  return console_.render(markup, color);
}

int ProgressDisplay::terminal_width() const {
  winsize ws{};
  if (::ioctl(::fileno(console_.stream()), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void ProgressDisplay::redraw() {
  if (!drawing_) return;
  const ProgressTask t = task();
  std::lock_guard<std::mutex> lock(mu_);
  if (finished_) return;
  set_live_line(console_.stream(), line(t, terminal_width(), console_.color_enabled()));
}

}  // namespace quillmere
