#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "quillmere/cli/progress.hpp"
#include "quillmere/cli/theme.hpp"

using namespace quillmere;

namespace {

TEST(UnicodeProbe, FollowsWhatTheEncodingCanHold) {
  struct Case {
    const char* encoding;
    bool ok;
  } cases[] = {{"UTF-8", true},   {"utf-8", true},          {"UTF-16", true},  {"CP1252", false},
               {"ASCII", false},  {"ANSI_X3.4-1968", false}, {"", false},       {"no-such-encoding-x", false},
               {"ISO-8859-1", false}};
  for (const auto& c : cases) EXPECT_EQ(encoding_supports_unicode(c.encoding), c.ok) << c.encoding;
}

TEST(UnicodeProbe, ReadsTheLocaleOfTheEnvironment) {
  const char* saved = std::getenv("LC_ALL");
  const std::string keep = saved ? saved : "";
  ::setenv("LC_ALL", "C", 1);
  EXPECT_FALSE(console_supports_unicode()) << stderr_encoding();
  ::setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_TRUE(console_supports_unicode()) << stderr_encoding();
  ::setenv("LC_ALL", "xx_NOWHERE.nothing", 1);  // no such locale: the "C" locale's ASCII
  EXPECT_FALSE(console_supports_unicode()) << stderr_encoding();
  if (saved) ::setenv("LC_ALL", keep.c_str(), 1); else ::unsetenv("LC_ALL");
  // Taken once: a changed environment does not change it.
  const bool first = unicode_ok();
  ::setenv("LC_ALL", first ? "C" : "C.UTF-8", 1);
  EXPECT_EQ(unicode_ok(), first);
  if (saved) ::setenv("LC_ALL", keep.c_str(), 1); else ::unsetenv("LC_ALL");
}

TEST(Banner, BothFormsExactlyAndMarkupInArgumentsKept) {
  EXPECT_EQ(branded_header("2.0.1", "dashboard browser", true),
            "\u2601  [accent]Brevinor[/accent] [heading]Quillmere v2.0.1[/heading] \u2014 dashboard browser");
  EXPECT_EQ(branded_header("2.0.1", "dashboard browser", false),
            "[accent]Brevinor[/accent] [heading]Quillmere v2.0.1[/heading] - dashboard browser");
  EXPECT_EQ(branded_header("1", "[error]x[/error]", false),
            "[accent]Brevinor[/accent] [heading]Quillmere v1[/heading] - [error]x[/error]");
  EXPECT_EQ(branded_header("1", "s"), branded_header("1", "s", unicode_ok()));
  // On the console, the subtitle's tag is read as markup.
  Console console(quillmere_theme());
  EXPECT_EQ(console.render(branded_header("1", "[error]x[/error]", false), false), "Brevinor Quillmere v1 - x");
}

TEST(SafeTimeRemainingColumn, ElapsedUntilAFifthThenRoundedUpEstimate) {
  const auto none = std::optional<double>();
  struct Case {
    std::optional<double> total;
    double completed;
    std::optional<double> remaining, elapsed;
    const char* shown;
  } cases[] = {
      {none, 5, 40, 75.9, "1m 15s elapsed"},
      {100, 19.9, 600, 42, "42s elapsed"},
      {100, 10, 600, none, ""},
      {100, 50, none, 120, "2m 0s elapsed"},
      {100, 20, 0, none, "~30s remaining"},
      {100, 50, 30, none, "~30s remaining"},
      {100, 50, 30.5, none, "~1m remaining"},
      {100, 50, 61, none, "~1m 30s remaining"},
      {100, 50, 3600, none, "~60m remaining"},
      {100, 50, 3601, none, "~60m 30s remaining"},
      {0, 0, 45, none, "~1m remaining"},
      {3, 0.6, 100, 7, "7s elapsed"},  // 3 * 0.2 is a little above 0.6
      {100, 5, 10, 59.99, "59s elapsed"},
      // Values no clock gives are shown as the nearest sensible cell, never a crash.
      {100, 50, std::numeric_limits<double>::infinity(), 3, "3s elapsed"},
      {100, 50, std::nan(""), std::nan(""), ""},
  };
  const SafeTimeRemainingColumn column;
  for (const auto& c : cases) {
    const StyledText cell = column.render(ProgressTask{c.total, c.completed, c.elapsed, c.remaining});
    EXPECT_EQ(cell.text, c.shown) << c.completed << "/" << c.total.value_or(-1);
    EXPECT_EQ(cell.style, *c.shown ? std::optional<std::string>("muted") : std::nullopt) << c.shown;
  }
}

TEST(ProgressDisplay, LineFitsTheTerminalAndDrawsNothingOffATerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Console to_file(quillmere_theme(), file);
  {
    ProgressDisplay display(to_file, "Scanning", 10);
    EXPECT_FALSE(display.drawing());
    display.advance(4);
    EXPECT_EQ(display.task().completed, 4);
  }
  EXPECT_EQ(std::ftell(file), 0L) << "a file gets no progress line";
  std::fclose(file);

  ProgressDisplay d(to_file, "Scanning", 10);
  const ProgressTask half{10, 5, 12, 12};
  const std::string wide = d.line(half, 120, false);
  EXPECT_EQ(wide.rfind("Scanning ", 0), 0u) << wide;
  EXPECT_NE(wide.find(" 5/10 ~30s remaining"), std::string::npos) << wide;
  // Narrow: the bar goes, then the description shortens; never wider than the terminal.
  const std::string narrow = d.line(half, 30, false);
  EXPECT_EQ(narrow, "Scanning 5/10 ~30s remaining") << narrow;
  EXPECT_EQ(d.line(half, 26, false), "Scann 5/10 ~30s remaining");
  ProgressDisplay unknown(to_file, "Scanning", std::nullopt);
  EXPECT_EQ(unknown.line(ProgressTask{std::nullopt, 7, 65, std::nullopt}, 80, false), "Scanning 7 done 1m 5s elapsed");
}

// Reads what the display wrote to a pseudo-terminal so far.
std::string drain(int master) {
  std::string out;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(ProgressDisplay, ConsoleLinesGoAboveTheLiveLine) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  std::FILE* tty = std::fopen(::ptsname(master), "w");
  ASSERT_NE(tty, nullptr);
  const char* saved_term = std::getenv("TERM");
  const std::string term = saved_term ? saved_term : "";
  const char* saved_no_color = std::getenv("NO_COLOR");
  const std::string no_color = saved_no_color ? saved_no_color : "";
  ::setenv("TERM", "xterm", 1);
  ::setenv("NO_COLOR", "1", 1);
  {
    Console console(quillmere_theme(), tty);
    ProgressDisplay display(console, "Scanning", 4);
    ASSERT_TRUE(display.drawing());
    display.advance();
    console.print("[warning]Warning:[/warning] a line");
    display.finish();
    const std::string out = drain(master);
    // The live line is erased, the message written, the live line drawn again.
    const size_t msg = out.find("\r\x1b[2KWarning: a line\r\n");
    ASSERT_NE(msg, std::string::npos) << out;
    EXPECT_NE(out.find("Scanning ", msg), std::string::npos) << out;
    EXPECT_NE(out.find(" 1/4 "), std::string::npos) << out;
    // Finishing leaves the line erased.
    EXPECT_EQ(out.substr(out.size() - 5), "\r\x1b[2K") << out;
    ::setenv("TERM", "dumb", 1);
    EXPECT_FALSE(ProgressDisplay::can_draw(tty));
  }
  if (saved_no_color) ::setenv("NO_COLOR", no_color.c_str(), 1); else ::unsetenv("NO_COLOR");
  if (saved_term) ::setenv("TERM", term.c_str(), 1); else ::unsetenv("TERM");
  std::fclose(tty);
  ::close(master);
}

}  // namespace
