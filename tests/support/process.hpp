// Running a tool from a test: argv run directly (no shell), standard output
// and error captured through files in a scratch directory, a time limit
// that kills the tool's whole process group. And the PDF tools the report
// tests read documents with (poppler's pdftotext, pdfinfo and pdftoppm).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace quillmere::testing {

struct ProcessResult {
  int status = -1;  // exit status; -1 when killed or not started
  bool timed_out = false;
  std::string out, err;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& scratch_dir,
                          int timeout_s);

// The first executable of that name in /usr/bin, /usr/local/bin or /bin; "" when none.
std::string find_tool(const std::vector<std::string>& names);

// A directory removed with everything in it when the object goes.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const std::string& prefix = "qm-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// The text of a PDF document (all pages, or pages first..last counted from
// 1), pages separated by form feeds; `layout` keeps the columns. Throws
// std::runtime_error when pdftotext fails or is missing.
std::string pdf_text(const std::string& pdf_bytes, bool layout = false, int first = 0, int last = 0);

// pdf_text(pdf_bytes, true) with every run of white space (page breaks
// included) as one blank: the text as laid out, line after line.
std::string pdf_flat_text(const std::string& pdf_bytes);

// The number of pages, from the text's form feeds.
int pdf_page_count(const std::string& pdf_bytes);

// The number of pages the document declares, as pdfinfo reads it. Throws
// std::runtime_error when pdfinfo fails, is missing or gives no count.
int pdfinfo_page_count(const std::string& pdf_bytes);

// One word of a page as pdftotext -bbox places it, in points from the
// page's top-left corner.
struct PdfWord {
  int page;  // from 1
  double x_min, y_min, x_max, y_max;
  std::string text;
};
std::vector<PdfWord> pdf_words(const std::string& pdf_bytes);

// One page rendered to pixels (pdftoppm's PPM), for checking colours.
struct PdfRaster {
  int width = 0, height = 0;
  double dpi = 0;
  std::vector<unsigned char> rgb;  // row by row, three bytes a pixel
  // The colour at a point in mm from the page's top-left corner.
  std::array<int, 3> at_mm(double x, double y) const;
};
PdfRaster rasterize_page(const std::string& pdf_bytes, int page, int dpi = 144);

// Renders every page to <out_prefix>-<n>.png at `dpi`; returns the files made.
std::vector<std::filesystem::path> pdf_to_png(const std::string& pdf_bytes, const std::filesystem::path& out_prefix,
                                              int dpi = 72);

}  // namespace quillmere::testing
