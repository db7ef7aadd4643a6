// The table of output renderers the front end offers: each has a name (the
// --format value), the file name it is written under by default, and a
// function from the finished scan to its text or bytes. A new output is one
// more row.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quillmere/model/manifest.hpp"
#include "quillmere/output/narrative.hpp"

namespace quillmere {

struct Renderer {
  std::string name;       // "json"
  std::string file_name;  // "scan.json"
  // Text, or bytes for binary formats; throws on a rendering failure.
  std::function<std::string(const ScanEnvelope&)> render;
  bool binary = false;  // bytes (a PDF), not text: written exactly as rendered
  // Set for outputs that show an executive narrative: renders with the one given.
  std::function<std::string(const ScanEnvelope&, const ExecutiveNarrative&)> render_with_narrative{};
};

// Every renderer, in the order help texts list them.
const std::vector<Renderer>& RENDERERS();

// The names of RENDERERS(), in order.
std::vector<std::string> renderer_names();

// The renderer of that name, in any letter case. Throws std::invalid_argument
// "Unknown format: <name>. Choose from: json, ndjson, csv, html, pdf, briefing, summary".
const Renderer& find_renderer(const std::string& name);

// find_renderer(format).render(envelope); with a narrative, outputs that
// show one use it instead of writing the fixed-logic one.
std::string render_envelope(const ScanEnvelope& envelope, const std::string& format,
                            const ExecutiveNarrative* narrative = nullptr);

}  // namespace quillmere
