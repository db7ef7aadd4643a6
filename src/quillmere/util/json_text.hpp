// JSON text as the scan files are written: members in map order, pure ASCII
// (\u escapes, surrogate pairs above U+FFFF), floats in their shortest
// round-trip form ("12.0", "1e-05"), ", " and ": " separators. Non-finite
// numbers are written as null so that every file stays valid JSON, and each
// malformed UTF-8 byte is written as U+FFFD. The scan files and the dry-run
// plan are both written by it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quillmere {

// indent < 0: one line ({"a": 1, "b": [1, 2]}); indent >= 0: that many
// spaces per level, one member or element per line.
std::string to_json_text(const nlohmann::ordered_json& value, int indent = -1);

// to_json_text(value) appended to `out`.
void append_json_text(std::string& out, const nlohmann::ordered_json& value);

// The text to_json_text(object, indent) gives for an object, written member
// by member at the end of `out`, so that a big array member can be written
// an element at a time instead of being held as one tree:
//   JsonObjectText o(out, 2);
//   o.member("a", 1);
//   o.begin_array("items"); o.element(x); o.element(y); o.end_array();
//   o.finish();
class JsonObjectText {
 public:
  JsonObjectText(std::string& out, int indent);
  void member(const std::string& name, const nlohmann::ordered_json& value);
  void begin_array(const std::string& name);
  void element(const nlohmann::ordered_json& value);
  void end_array();
  void finish();

 private:
  std::string& out_;
  int indent_;
  bool first_member_ = true;
  bool first_element_ = true;
};

// The canonical text of a value, as the integrity checksum hashes it:
// nlohmann::json's compact dump (no spaces, strings as UTF-8, malformed
// UTF-8 as U+FFFD) with every object's members sorted by name, the text
// that dumping the value, parsing it as a sorted nlohmann::json and dumping
// that would give, written in one pass. Appended to `out`.
void append_canonical_json_text(std::string& out, const nlohmann::ordered_json& value);

}  // namespace quillmere
