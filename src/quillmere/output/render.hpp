// One entry point for the front end: the envelope rendered in a named
// format ("json", "ndjson", "csv" or "html").
#pragma once

#include <string>

#include "quillmere/model/manifest.hpp"

namespace quillmere {

// Throws std::invalid_argument for an unknown format.
std::string render_envelope(const ScanEnvelope& envelope, const std::string& format);

}  // namespace quillmere
