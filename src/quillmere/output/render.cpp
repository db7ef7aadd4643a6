#include "quillmere/output/render.hpp"

#include <stdexcept>

#include "aws/text.hpp"
#include "quillmere/output/formatters.hpp"
#include "quillmere/output/web_report.hpp"

namespace quillmere {

std::string render_envelope(const ScanEnvelope& envelope, const std::string& format) {
  if (aws::text::to_lower(format) == "html") return HtmlReportGenerator().generate(envelope);
  return get_formatter(format)->format(envelope);
}

}  // namespace quillmere
