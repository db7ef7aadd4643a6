// Progress display for the terminal: one live line at the bottom of
// standard error (description, bar, count and time columns), redrawn as
// work advances and twice a second, with every console line written above
// it. It draws only on a terminal whose TERM is not "dumb"; anywhere else it
// does nothing, so piped and logged output stays line by line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/cli/theme.hpp"

namespace quillmere {

// What a column reads of one task; seconds throughout.
struct ProgressTask {
  std::optional<double> total;  // none: the amount of work is not known
  double completed = 0;
  std::optional<double> elapsed;         // none before the task starts
  std::optional<double> time_remaining;  // none while there is no estimate
};

// One cell: its text and the name of a theme style, or none.
struct StyledText {
  std::string text;
  std::optional<std::string> style;
  bool operator==(const StyledText&) const = default;
};

class ProgressColumn {
 public:
  virtual ~ProgressColumn() = default;
  virtual StyledText render(const ProgressTask& task) const = 0;
};

// The time elapsed until a fifth of the work is done, and only then the
// time left, rounded up to whole half-minutes (never below 30 s): early
// estimates swing too much to show.
class SafeTimeRemainingColumn : public ProgressColumn {
 public:
  StyledText render(const ProgressTask& task) const override;
};

class ProgressDisplay {
 public:
  // Starts showing at once where it can draw (see above).
  ProgressDisplay(const Console& console, std::string description, std::optional<double> total);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Whether the display draws on `stream`.
  static bool can_draw(std::FILE* stream);

  // Safe from several threads.
  void advance(double amount = 1);
  // Removes the line; later calls draw nothing.
  void finish();

  bool drawing() const { return drawing_; }
  // The task as the columns see it now.
  ProgressTask task() const;
  // The line for this task, fitted to `width` columns; with colour codes when `color`.
  std::string line(const ProgressTask& task, int width, bool color) const;

 private:
  void redraw();
  int terminal_width() const;

  const Console& console_;
  std::string description_;
  std::optional<double> total_;
  std::vector<std::unique_ptr<ProgressColumn>> columns_;
  std::chrono::steady_clock::time_point started_;
  bool drawing_ = false;

  mutable std::mutex mu_;
  double completed_ = 0;
  bool finished_ = false;
  std::condition_variable wake_;
  std::thread ticker_;
};

}  // namespace quillmere
