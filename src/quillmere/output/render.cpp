#include "quillmere/output/render.hpp"

#include <stdexcept>

#include "quillmere/output/formatters.hpp"

namespace quillmere {

std::string render_envelope(const ScanEnvelope& envelope, const std::string& format) {
  std::string lower = format;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "html") throw std::invalid_argument("the HTML report is not available in this build");
  return get_formatter(format)->format(envelope);
}

}  // namespace quillmere
