#include "quillmere/output/render.hpp"

#include <stdexcept>

#include "quillmere/output/formatters.hpp"
#include "quillmere/output/web_report.hpp"

namespace quillmere {

std::string render_envelope(const ScanEnvelope& envelope, const std::string& format) {
  std::string lower = format;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "html") return HtmlReportGenerator().generate(envelope);
  return get_formatter(format)->format(envelope);
}

}  // namespace quillmere
