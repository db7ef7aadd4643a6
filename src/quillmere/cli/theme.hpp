// The terminal look of every message: the named styles of the theme and a
// console on standard error that reads inline markup ("[accent]...[/accent]").
// Colour (24-bit) is used only when the stream is a terminal and NO_COLOR is
// not set; otherwise the tags are dropped and plain text is written. Also
// the brand banner, and the one live line a progress display may keep at
// the bottom of a terminal, which every console line is written above.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// The accent colour; the four accent styles are built from it.
inline constexpr const char* CHARTREUSE = "#ACE849";

// Style names mapped to definitions: words separated by spaces, each an
// attribute ("bold", "dim"), a colour name ("red") or a hex colour ("#ACE849").
class Theme {
 public:
  explicit Theme(std::vector<std::pair<std::string, std::string>> styles) : styles_(std::move(styles)) {}

  // The definition of a style, or nullptr when the theme has no such name.
  const std::string* find(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& styles() const { return styles_; }

 private:
  std::vector<std::pair<std::string, std::string>> styles_;
};

// The system's theme: accent, accent.bold, success, info, error, warning,
// muted, heading, value, value.money, cta.
const Theme& quillmere_theme();

// Whether text in the named encoding can hold the banner's cloud glyph and
// em dash ("\u2601\u2014"). False for an empty name and for a name no
// encoding has.
bool encoding_supports_unicode(const std::string& encoding);

// The encoding of standard error: the character set of the locale that the
// environment names for LC_CTYPE (LC_ALL, LC_CTYPE, LANG); that of the "C"
// locale (ASCII) when it names none or one that does not exist.
std::string stderr_encoding();

// The probe of stderr_encoding(). unicode_ok() is its answer, taken once
// when the program loads and never changed after.
bool console_supports_unicode();
bool unicode_ok();

// The one-line banner, as console markup without a line end:
// "\u2601  [accent]Brevinor[/accent] [heading]Quillmere v<version>[/heading] \u2014 <subtitle>",
// or with no cloud and a hyphen in place of the em dash when `unicode` is
// false. The arguments go in unescaped. The two-argument form takes
// unicode_ok() at each call.
std::string branded_header(const std::string& version, const std::string& subtitle, bool unicode);
std::string branded_header(const std::string& version, const std::string& subtitle);

// Runs `write`, which writes whole lines to `stream`, with the live line (if
// one shows on that stream) erased first and drawn again after. Every
// console and log line goes through here, under one lock, so lines from
// several threads and the live line never interleave.
void write_around_live_line(std::FILE* stream, const std::function<void()>& write);

// Shows `line` (rendered, no line end) as the live line on `stream`,
// replacing the one before; an empty line removes it.
void set_live_line(std::FILE* stream, const std::string& line);

// Text that prints literally through a Console: brackets and backslashes in
// it are never read as markup, and control characters (ESC, newlines, ...)
// are shown as escapes ("\x1b", "\n") instead of reaching the terminal.
std::string escape_markup(const std::string& text);

// Markup: "[name]" opens a style of the theme, "[/name]" closes it, "[/]"
// closes the innermost; "\[" is a literal bracket and "\\" a literal
// backslash. Anything else in brackets is ordinary text.
class Console {
 public:
  explicit Console(const Theme& theme, std::FILE* stream = stderr) : theme_(theme), stream_(stream) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Renders the markup and writes it as one line; safe from several threads.
  void print(const std::string& markup);

  // The rendered text, with escape sequences when `color` is set.
  std::string render(const std::string& markup, bool color) const;

  // Whether print() would use colour right now.
  bool color_enabled() const;

  std::FILE* stream() const { return stream_; }

 private:
  const Theme& theme_;
  std::FILE* stream_;
};

}  // namespace quillmere
