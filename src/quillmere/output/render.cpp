/*
 * Keeps one static table of renderers and picks from it by name. The lookup, the name list and the
 * error text for an unknown name all walk that table, so a new row reaches all three.
 */
#include "quillmere/output/render.hpp"

#include <stdexcept>

#include "quillmere/output/briefing_pdf.hpp"
#include "quillmere/output/formatters.hpp"
#include "quillmere/output/one_page_summary.hpp"
#include "quillmere/output/web_report.hpp"
#include "quillmere/util/strings.hpp"

namespace quillmere {

namespace {

// The lambda copies the name because it outlives this call, and it asks for the formatter at each
// render, not while the table is built.
Renderer formatter_row(const std::string& name) {
  return Renderer{name, "scan." + name, [name](const ScanEnvelope& e) { return get_formatter(name)->format(e); }};
}

}  // namespace

const std::vector<Renderer>& RENDERERS() {
  // Built on the first call and kept until the program ends, so references handed out by
  // find_renderer stay valid.
  static const std::vector<Renderer> table = {
      formatter_row("json"),
      formatter_row("ndjson"),
      formatter_row("csv"),
      // The findings report always writes the fixed-logic narrative, whatever narrative the scan was given.
      Renderer{"html", "report.html", [](const ScanEnvelope& e) { return HtmlReportGenerator().generate(e); }},
      Renderer{"pdf", "board.pdf", [](const ScanEnvelope& e) { return generate_executive_pdf(e); }, true,
               [](const ScanEnvelope& e, const ExecutiveNarrative& n) { return generate_executive_pdf(e, n); }},
      Renderer{"briefing", "briefing.html", [](const ScanEnvelope& e) { return generate_executive_html(e); }, false,
               [](const ScanEnvelope& e, const ExecutiveNarrative& n) { return generate_executive_html(e, n); }},
      Renderer{"summary", "summary.pdf", [](const ScanEnvelope& e) { return generate_one_page_summary(e); }, true},
  };
  return table;
}

std::vector<std::string> renderer_names() {
  std::vector<std::string> names;
  for (const auto& r : RENDERERS()) names.push_back(r.name);
  return names;
}

const Renderer& find_renderer(const std::string& name) {
  // Only the input is lowered, so table names must be lower case: "CSV" finds "csv".
  const std::string lower = to_lower(name);
  for (const auto& r : RENDERERS()) {
    if (r.name == lower) return r;
  }
  throw std::invalid_argument("Unknown format: " + name + ". Choose from: " + join(renderer_names(), ", "));
}

std::string render_envelope(const ScanEnvelope& envelope, const std::string& format,
                            const ExecutiveNarrative* narrative) {
  const Renderer& r = find_renderer(format);
  // Rows without a narrative function, such as csv, ignore a given narrative and render as usual.
  if (narrative && r.render_with_narrative) return r.render_with_narrative(envelope, *narrative);
  return r.render(envelope);
}

}  // namespace quillmere
