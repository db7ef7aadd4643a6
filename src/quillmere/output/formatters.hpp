// Machine-readable renderings of a finished scan: the envelope as indented
// JSON, NDJSON (metadata line, one line per finding, summary line) and a
// flat CSV table. Formatters hold no state; writing the text is the caller's.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillmere/model/manifest.hpp"

namespace quillmere {

class BaseFormatter {
 public:
  virtual ~BaseFormatter() = default;
  virtual std::string format(const ScanEnvelope& envelope) const = 0;
};

class JsonFormatter : public BaseFormatter {
 public:
  std::string format(const ScanEnvelope& envelope) const override;
};

class NdjsonFormatter : public BaseFormatter {
 public:
  std::string format(const ScanEnvelope& envelope) const override;
};

class CsvFormatter : public BaseFormatter {
 public:
  static const std::vector<std::string>& COLUMNS();
  std::string format(const ScanEnvelope& envelope) const override;

 protected:
  virtual const std::vector<std::string>& columns() const { return COLUMNS(); }
};

// "json", "csv" or "ndjson", in any letter case; otherwise std::invalid_argument
// "Unknown format: <name>. Choose from: json, csv, ndjson".
std::unique_ptr<BaseFormatter> get_formatter(const std::string& format_name);

// One CSV cell's text for a value of a finding's dictionary form.
std::string csv_cell_text(const nlohmann::ordered_json& value);

}  // namespace quillmere
