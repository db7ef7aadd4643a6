/*
 * Runs child processes under a time limit and uses that to turn PDF bytes into text, words, pixels
 * or PNG files with the poppler tools. The PDF functions own a ScratchDir, or go through pdf_text
 * which does; run_on_pdf writes the document into it and run_process starts the tool there and
 * collects its output. The directory has to outlive the run and the reading of what the tool left
 * in it, so the callers hold it rather than run_on_pdf. Failures of a tool surface as
 * std::runtime_error.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillmere::testing {

namespace {

// A file that cannot be opened reads as "", so a child that left nothing behind gives empty output
// and no exception.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string unescape_xml(std::string s) {
  // The ampersand entity has to come last: "&amp;lt;" then ends as the literal "&lt;", whereas
  // decoding it first would go on to turn that into "<".
  static const std::pair<const char*, const char*> kEntities[] = {{"&lt;", "<"},   {"&gt;", ">"},  {"&quot;", "\""},
                                                                  {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    // Searching on from pos + 1 steps over the character just put in, so "&amp;amp;" becomes
    // "&amp;" and is not decoded twice.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + 1)) {
      s.replace(pos, std::strlen(from), to);
    }
  }
  return s;
}

std::string require_tool(const char* name) {
  const std::string tool = find_tool({name});
  if (tool.empty()) throw std::runtime_error(std::string(name) + " is not installed (Debian package poppler-utils)");
  return tool;
}

// Runs a poppler tool on the document written to a scratch file.
ProcessResult run_on_pdf(const std::string& tool, const std::string& pdf_bytes, std::vector<std::string> args,
                         const ScratchDir& dir) {
  const auto input = dir.path / "in.pdf";
  // The stream is a temporary, closed and flushed at the end of this statement, so the tool finds
  // the complete document.
  std::ofstream(input, std::ios::binary) << pdf_bytes;
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), args.begin(), args.end());
  for (auto& a : argv) {
    // The placeholder is replaced only where it is a whole argument, not inside a longer one.
    if (a == "{in}") a = input.string();
  }
  ProcessResult r = run_process(argv, dir.path, 120);
  if (r.timed_out || r.status != 0) throw std::runtime_error(tool + " failed: " + r.err);
  return r;
}

}  // namespace

// Needs a non-empty argv whose first element is a path, because posix_spawn does not search PATH.
// Output goes to files instead of pipes, so a child that writes a lot cannot block on a full pipe
// while the parent is just polling.
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& dir, int timeout_s) {
  ProcessResult r;
  const auto out_path = dir / "stdout.txt", err_path = dir / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // own process group: a timeout kills all of it
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  // The pointers refer into argv's own strings, which stay alive through the spawn; the cast is
  // there because posix_spawn takes char* const[].
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno. On this path status
  // stays -1 and timed_out false, and the reason is in err.
  if (rc != 0) {
    r.err = "spawn failed: " + std::string(strerror(rc));
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  while (true) {
    // WNOHANG gives 0 while the child runs. Asking before looking at the deadline means a child
    // that has just ended counts as finished even if the time is up.
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.timed_out = true;
      // The negative pid addresses the process group, whose id equals the child's pid because of
      // the setpgroup(0) above. The blocking waitpid after it reaps the killed child, so no zombie
      // stays.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

std::string find_tool(const std::vector<std::string>& names) {
  // Names are tried in order of preference: an earlier name found in /bin beats a later one in
  // /usr/bin.
  for (const auto& name : names) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
      const auto p = std::filesystem::path(dir) / name;
      if (access(p.c_str(), X_OK) == 0) return p.string();
    }
  }
  return "";
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so it needs the writable buffer and tmpl then holds
  // the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string pdf_text(const std::string& pdf_bytes, bool layout, int first, int last) {
  ScratchDir dir("qm-pdftext");
  std::vector<std::string> args;
  if (layout) args.push_back("-layout");
  if (first > 0) args.insert(args.end(), {"-f", std::to_string(first)});
  if (last > 0) args.insert(args.end(), {"-l", std::to_string(last)});
  // The final "-" makes pdftotext write to standard output, which run_process captures.
  args.insert(args.end(), {"-enc", "UTF-8", "{in}", "-"});
  return run_on_pdf(require_tool("pdftotext"), pdf_bytes, args, dir).out;
}

std::string pdf_flat_text(const std::string& pdf_bytes) {
  std::string out;
  bool blank = false;
  for (const char c : pdf_text(pdf_bytes, true)) {
    if (c == ' ' || c == '\n' || c == '\f' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    // White space is only remembered and written before the next visible character, so none
    // appears at either end: "  a \n\f b\n" gives "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

int pdf_page_count(const std::string& pdf_bytes) {
  const std::string text = pdf_text(pdf_bytes);
  int n = 0;
  // pdftotext ends each page with a form feed, the last one too, so the count needs no extra one.
  for (const char c : text) n += c == '\f';
  return n;
}

int pdfinfo_page_count(const std::string& pdf_bytes) {
  ScratchDir dir("qm-pdfinfo");
  const std::string info = run_on_pdf(require_tool("pdfinfo"), pdf_bytes, {"{in}"}, dir).out;
  // The first group ties "Pages:" to the start of a line, so the same word inside a title does not
  // match; the number is therefore group 2.
  static const std::regex kPages(R"((^|\n)Pages:\s+([0-9]+))");
  std::smatch m;
  if (!std::regex_search(info, m, kPages)) throw std::runtime_error("pdfinfo gave no page count: " + info);
  return std::stoi(m[2]);
}

std::vector<PdfWord> pdf_words(const std::string& pdf_bytes) {
  ScratchDir dir("qm-pdfbbox");
  const std::string xhtml =
      run_on_pdf(require_tool("pdftotext"), pdf_bytes, {"-bbox", "-enc", "UTF-8", "{in}", "-"}, dir).out;
  std::vector<PdfWord> words;
  static const std::regex kPage(R"(<page\b)");
  // The raw string has its own delimiter because the pattern contains )" itself.
  static const std::regex kWord(
      R"word(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)word");
  int page = 0;
  std::istringstream lines(xhtml);
  std::string line;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, kPage)) ++page;
    std::smatch m;
    if (std::regex_search(line, m, kWord)) {
      words.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), unescape_xml(m[5])});
    }
  }
  return words;
}

std::array<int, 3> PdfRaster::at_mm(double x, double y) const {
  // Millimetres become inches, then pixels, cut to whole ones: at 144 dpi, 10 mm is 56.69 and
  // reads pixel 56.
  const int px = static_cast<int>(x / 25.4 * dpi), py = static_cast<int>(y / 25.4 * dpi);
  if (px < 0 || py < 0 || px >= width || py >= height) throw std::out_of_range("point outside the page");
  const size_t i = (static_cast<size_t>(py) * width + px) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

PdfRaster rasterize_page(const std::string& pdf_bytes, int page, int dpi) {
  ScratchDir dir("qm-pdfraster");
  const std::string p = std::to_string(page);
  run_on_pdf(require_tool("pdftoppm"), pdf_bytes,
             {"-f", p, "-l", p, "-r", std::to_string(dpi), "-singlefile", "{in}", (dir.path / "page").string()}, dir);
  const std::string ppm = slurp(dir.path / "page.ppm");
  // "P6 <width> <height> 255\n" then the pixels.
  std::istringstream head(ppm);
  std::string magic;
  int maxval = 0;
  PdfRaster r;
  head >> magic >> r.width >> r.height >> maxval;
  // Checked before tellg() is used, so a missing or cut-off header throws here instead of giving a
  // bad offset.
  if (magic != "P6" || maxval != 255) throw std::runtime_error("unexpected pdftoppm output");
  // Exactly one byte is skipped after the maximum value, since a pixel byte may itself look like
  // white space. With "P6 2 1 255\n" the read stops at 10, the pixels start at 11 and six bytes
  // must follow.
  const size_t start = static_cast<size_t>(head.tellg()) + 1;
  r.dpi = dpi;
  r.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(start), ppm.end());
  if (r.rgb.size() < static_cast<size_t>(r.width) * r.height * 3) throw std::runtime_error("short pdftoppm output");
  return r;
}

std::vector<std::filesystem::path> pdf_to_png(const std::string& pdf_bytes, const std::filesystem::path& out_prefix,
                                              int dpi) {
  ScratchDir dir("qm-pdfpng");
  std::filesystem::create_directories(out_prefix.parent_path());
  // The images go to out_prefix and not into the scratch directory, so they outlive this call.
  run_on_pdf(require_tool("pdftoppm"), pdf_bytes, {"-png", "-r", std::to_string(dpi), "{in}", out_prefix.string()},
             dir);
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(out_prefix.parent_path())) {
    const std::string name = entry.path().filename().string();
    const std::string stem = out_prefix.filename().string() + "-";
    if (name.rfind(stem, 0) == 0 && entry.path().extension() == ".png") made.push_back(entry.path());
  }
  // Directory order is unspecified. pdftoppm pads page numbers to equal width, so sorting by name
  // gives page order.
  std::sort(made.begin(), made.end());
  return made;
}

}  // namespace quillmere::testing
