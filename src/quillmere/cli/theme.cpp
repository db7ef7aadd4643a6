#include "quillmere/cli/theme.hpp"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "quillmere/util/strings.hpp"

namespace quillmere {

const std::string* Theme::find(const std::string& name) const {
  for (const auto& [n, definition] : styles_) {
    if (n == name) return &definition;
  }
  return nullptr;
}

const Theme& quillmere_theme() {
  static const Theme theme = [] {
    const std::string accent = CHARTREUSE;
    return Theme({
        {"accent", accent},
        {"accent.bold", "bold " + accent},
        {"success", accent},
        {"info", "cyan"},
        {"error", "red"},
        {"warning", "yellow"},
        {"muted", "dim"},
        {"heading", "bold"},
        {"value", "bold"},
        {"value.money", "bold red"},
        {"cta", "bold " + accent},
    });
  }();
  return theme;
}

bool encoding_supports_unicode(const std::string& encoding) {
  if (encoding.empty()) return false;  // iconv would take "" as the locale's own
  const iconv_t cd = iconv_open(encoding.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string probe = "\u2601\u2014";
  char* in = probe.data();
  size_t in_left = probe.size();
  char buf[32];
  char* out = buf;
  size_t out_left = sizeof buf;
  // No //TRANSLIT or //IGNORE: a character the encoding lacks fails the conversion.
  bool ok = iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1) && in_left == 0;
  ok = ok && iconv(cd, nullptr, nullptr, &out, &out_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  return ok;
}

std::string stderr_encoding() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) loc = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return "";
  const char* codeset = nl_langinfo_l(CODESET, loc);
  std::string name = codeset ? codeset : "";
  freelocale(loc);
  return name;
}

bool console_supports_unicode() { return encoding_supports_unicode(stderr_encoding()); }

bool unicode_ok() {
  static const bool ok = console_supports_unicode();
  return ok;
}

namespace {
// Taken at load, so that a later change of the environment changes nothing.
[[maybe_unused]] const bool kUnicodeProbedAtLoad = unicode_ok();
}  // namespace

std::string branded_header(const std::string& version, const std::string& subtitle, bool unicode) {
  const char* first = unicode ? "\u2601  [accent]Brevinor[/accent] [heading]Quillmere v"
                              : "[accent]Brevinor[/accent] [heading]Quillmere v";
  const char* second = unicode ? "[/heading] \u2014 " : "[/heading] - ";
  return first + version + second + subtitle;
}

std::string branded_header(const std::string& version, const std::string& subtitle) {
  return branded_header(version, subtitle, unicode_ok());
}

namespace {

std::mutex& terminal_mutex() {
  static std::mutex m;
  return m;
}

struct LiveLine {
  std::FILE* stream = nullptr;
  std::string line;
};

LiveLine& live_line() {
  static LiveLine live;
  return live;
}

void write_text(std::FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

}  // namespace

void write_around_live_line(std::FILE* stream, const std::function<void()>& write) {
  std::lock_guard<std::mutex> lock(terminal_mutex());
  LiveLine& live = live_line();
  const bool shown = live.stream == stream && !live.line.empty();
  if (shown) {
    write_text(stream, "\r\x1b[2K");
    std::fflush(stream);
  }
  write();
  if (shown) write_text(stream, live.line);
  std::fflush(stream);
}

void set_live_line(std::FILE* stream, const std::string& line) {
  std::lock_guard<std::mutex> lock(terminal_mutex());
  LiveLine& live = live_line();
  if (live.stream && !live.line.empty()) write_text(live.stream, "\r\x1b[2K");
  if (live.stream && live.stream != stream) std::fflush(live.stream);
  live.stream = line.empty() ? nullptr : stream;
  live.line = line;
  write_text(stream, line);
  std::fflush(stream);
}

std::string escape_markup(const std::string& text) {
  const std::string shown = has_control_chars(text) ? escape_control_chars(text) : text;
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    if (c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SGR parameters of one style definition; words we do not know are ignored.
std::string sgr_codes(const std::string& definition) {
  static const std::vector<std::pair<std::string, std::string>> kWords = {
      {"bold", "1"},      {"dim", "2"},      {"italic", "3"},  {"underline", "4"},
      {"black", "30"},    {"red", "31"},     {"green", "32"},  {"yellow", "33"},
      {"blue", "34"},     {"magenta", "35"}, {"cyan", "36"},   {"white", "37"},
  };
  std::string codes;
  std::istringstream words(definition);
  std::string word;
  while (words >> word) {
    std::string code;
    if (word.size() == 7 && word[0] == '#') {
      int rgb[3];
      bool ok = true;
      for (int i = 0; i < 3; ++i) {
        const int hi = hex_digit(word[1 + 2 * i]), lo = hex_digit(word[2 + 2 * i]);
        ok = ok && hi >= 0 && lo >= 0;
        rgb[i] = hi * 16 + lo;
      }
      if (ok) code = "38;2;" + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) + ";" + std::to_string(rgb[2]);
    } else {
      for (const auto& [w, c] : kWords) {
        if (w == word) code = c;
      }
    }
    if (code.empty()) continue;
    if (!codes.empty()) codes += ';';
    codes += code;
  }
  return codes;
}

}  // namespace

std::string Console::render(const std::string& markup, bool color) const {
  struct Open {
    std::string name;
    std::string codes;
  };
  std::vector<Open> open;
  std::string out;
  bool styled = false;

  auto restyle = [&] {
    if (!color) return;
    std::string codes;
    for (const auto& o : open) {
      if (o.codes.empty()) continue;
      if (!codes.empty()) codes += ';';
      codes += o.codes;
    }
    if (styled) out += "\x1b[0m";
    styled = !codes.empty();
    if (styled) out += "\x1b[" + codes + "m";
  };

  // Applies the tag that starts at `at` when it is one; false leaves it as text.
  auto apply_tag = [&](size_t at, size_t& after) {
    const size_t end = markup.find(']', at + 1);
    if (end == std::string::npos) return false;
    const std::string tag = markup.substr(at + 1, end - at - 1);
    if (!tag.empty() && tag[0] == '/') {
      const std::string name = tag.substr(1);
      for (size_t k = open.size(); k-- > 0;) {
        if (name.empty() || open[k].name == name) {
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
          restyle();
          after = end + 1;
          return true;
        }
      }
      return false;  // closes nothing that is open
    }
    const std::string* definition = theme_.find(tag);
    if (!definition) return false;
    open.push_back({tag, sgr_codes(*definition)});
    restyle();
    after = end + 1;
    return true;
  };

  size_t i = 0;
  while (i < markup.size()) {
    const char c = markup[i];
    if (c == '\\' && i + 1 < markup.size() && (markup[i + 1] == '[' || markup[i + 1] == '\\')) {
      out += markup[i + 1];
      i += 2;
    } else if (c == '[' && apply_tag(i, i)) {
      // tag consumed
    } else {
      out += c;
      ++i;
    }
  }
  if (color && styled) out += "\x1b[0m";
  return out;
}

bool Console::color_enabled() const {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  const char* term = std::getenv("TERM");
  if (term && std::string(term) == "dumb") return false;
  return ::isatty(::fileno(stream_)) == 1;
}

void Console::print(const std::string& markup) {
  const std::string line = render(markup, color_enabled()) + "\n";
  write_around_live_line(stream_, [&] { write_text(stream_, line); });
}

}  // namespace quillmere
