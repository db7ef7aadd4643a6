// Request serialisation for the five protocols. Members are always written
// in the model's member order, so a request does not depend on the order
// of the caller's JSON keys.
#include <openssl/evp.h>

#include <charconv>
#include <cmath>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "aws/protocol_codec.hpp"
#include "aws/protocol_wire.hpp"
#include "aws/text.hpp"

namespace aws::detail {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Signed and unsigned integers share one name because they differ only in how the library stores
// them. The default catches binary and discarded values.
std::string json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "binary";
  }
}

// Invalid UTF-8 is replaced here rather than thrown on, so a bad string can still be quoted in the
// message that reports it. The size counts bytes: a 61-byte text becomes its first 57 bytes plus
// three dots, 60 in all.
std::string short_value(const Json& v) {
  std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

bool is_integer_type(const std::string& t) {
  return t == "integer" || t == "long" || t == "byte" || t == "short" || t == "biginteger";
}
bool is_float_type(const std::string& t) { return t == "float" || t == "double" || t == "bigdecimal"; }

// ---------------------------------------------------------------- validation

// Where a value sits in the params ("input", "Filters[0].Name"), spelt out
// only when there is a problem to report.
struct ParamPath {
  enum class Kind { root, member, index, key };
  // Points at the caller's path node, which lives on the stack of the recursive check. A node must
  // therefore not be kept after the check that made it returns.
  const ParamPath* parent = nullptr;
  Kind kind = Kind::root;
  // A view into the model's member name or the JSON object's key. Both must outlive the node.
  std::string_view name;  // member: its name; key: the map key
  std::size_t index = 0;

  // Builds the text from the root down by asking the parent first. The word "input" stands only
  // for the root itself and is dropped before a first member, so the steps input, Filters, 0, Name
  // give "Filters[0].Name" and not "input.Filters[0].Name".
  std::string text() const {
    if (kind == Kind::root) return "input";
    const std::string up = parent->text();
    switch (kind) {
      case Kind::member: return up == "input" ? std::string(name) : up + "." + std::string(name);
      case Kind::index: return up + "[" + std::to_string(index) + "]";
      default: return up + "." + std::string(name);
    }
  }
};

// Walks a value and its shape side by side and collects every problem instead of stopping at the
// first, so the caller sees them all in one error. Nothing is thrown here; validate_params reads
// problems() at the end and decides.
class Validator {
 public:
  void check(const Json& v, const ShapeRef& ref, const ParamPath& path) {
    const Shape& s = *ref.shape;
    if (s.is_document) return;
    switch (s.kind) {
      case ShapeKind::structure: return check_structure(v, s, path);
      case ShapeKind::list: {
        if (!v.is_array()) return bad_type(v, path, "array");
        for (std::size_t i = 0; i < v.size(); ++i) {
          const ParamPath p{&path, ParamPath::Kind::index, {}, i};
          // A null list element is an error, while a null structure member counts as left out. A
          // list has no way to skip a position, so null can't mean "absent" here.
          if (v[i].is_null()) {
            bad_type(v[i], p, s.member.type());
            continue;
          }
          check(v[i], s.member, p);
        }
        return;
      }
      case ShapeKind::map: {
        if (!v.is_object()) return bad_type(v, path, "object");
        for (auto it = v.begin(); it != v.end(); ++it) {
          const ParamPath p{&path, ParamPath::Kind::key, it.key(), 0};
          if (it->is_null()) {
            bad_type(*it, p, s.value.type());
            continue;
          }
          check(*it, s.value, p);
        }
        return;
      }
      case ShapeKind::text:
        if (ref.jsonvalue) return;  // any JSON value; text is taken as JSON already
        if (!v.is_string()) bad_type(v, path, "string");
        return;
      case ShapeKind::integer:
        // True for signed and unsigned integers alike, but a JSON number stored as floating point
        // is refused even when it is whole, such as 3.0.
        if (!v.is_number_integer()) bad_type(v, path, "integer");
        return;
      case ShapeKind::floating:
        // scalar_text uses the same function to write numbers, so a value accepted here has a text
        // form when the request is built.
        if (!wire::number_text(v)) bad_type(v, path, "number");
        return;
      case ShapeKind::boolean:
        if (!v.is_boolean()) bad_type(v, path, "boolean");
        return;
      case ShapeKind::timestamp:
        if (!wire::timestamp_param(v)) bad_type(v, path, "timestamp (ISO 8601 text or epoch seconds)");
        return;
      case ShapeKind::blob:
        // The string holds the raw bytes. Encoding is left to the serialiser, since a blob payload
        // goes out unencoded while other blobs become base64.
        if (!v.is_string()) bad_type(v, path, "string (the bytes)");
        return;
    }
  }

  // Public because validate_params also calls it directly, for an operation that has no input
  // shape to check against.
  void bad_type(const Json& v, const ParamPath& path, const std::string& valid) {
    problems_.push_back("Invalid type for parameter " + path.text() + ", value: " + short_value(v) +
                        ", type: " + json_type_name(v) + ", valid types: " + valid);
  }

  const std::vector<std::string>& problems() const { return problems_; }

 private:
  static std::string member_names(const Shape& s) {
    std::string names;
    for (const auto& m : s.members) names += (names.empty() ? "" : ", ") + m.name;
    return names;
  }

  // Makes two passes. The first goes over the caller's keys to find unknown names and count those
  // set; the second goes over the model's members to find missing ones and descend into the rest.
  // Neither pass alone would see both kinds of mistake.
  void check_structure(const Json& v, const Shape& s, const ParamPath& path) {
    if (!v.is_object()) return bad_type(v, path, "object");
    std::size_t set = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!s.find_member(it.key())) {
        problems_.push_back("Unknown parameter in " + path.text() + ": \"" + it.key() +
                            "\", must be one of: " + member_names(s));
      } else if (!it->is_null()) {
        ++set;
      }
    }
    for (const auto& m : s.members) {
      auto it = v.find(m.name);
      if (it == v.end() || it->is_null()) {
        if (m.required) problems_.push_back("Missing required parameter in " + path.text() + ": \"" + m.name + "\"");
        continue;
      }
      // The temporary path node lives until the end of this full expression, so it stays valid
      // through the whole nested check.
      check(*it, m.ref, ParamPath{&path, ParamPath::Kind::member, m.name, 0});
    }
    // Only known members with a non-null value were counted, so {"A": 1, "B": null} counts as one
    // and passes. A union with nothing set is not reported here.
    if (s.is_union && set > 1)
      problems_.push_back("Invalid number of parameters set for tagged union structure " + path.text() +
                          ". Can only set one of the following keys: " + member_names(s));
  }

  std::vector<std::string> problems_;
};

// ------------------------------------------------------------ scalar texts

wire::Timestamp timestamp_of(const Json& v) {
  auto t = wire::timestamp_param(v);
  if (!t) throw std::invalid_argument("not a timestamp: " + short_value(v));
  return *t;
}

// The text of a scalar in a query string, URI label or form body.
std::string scalar_text(const Json& v, const ShapeRef& ref, const std::string& default_ts_format) {
  const std::string& t = ref.type();
  // The caller supplies the default format because it depends on where the value goes: the query
  // string, URI and form code passes iso8601, and header code passes rfc822.
  if (t == "timestamp") return wire::format_timestamp(timestamp_of(v), ref.timestamp_format, default_ts_format);
  if (t == "blob") return wire::base64_encode(v.get_ref<const std::string&>());
  if (t == "boolean") return v.get<bool>() ? "true" : "false";
  if (is_integer_type(t) || is_float_type(t)) {
    if (auto n = wire::number_text(v)) return *n;
  }
  // Taken as it is, because dump() would put JSON quotes around it: abc would be sent as "abc"
  // with the quotes.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Treats a null member the same as a missing one, matching how the validator counts members.
bool present(const Json& obj, const std::string& key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// ------------------------------------------------------------ query and ec2

// Writes a form body ("Name=value&..."), names and values percent-encoded.
// A parameter's name is built in one buffer that grows and shrinks with
// the nesting.
class FormWriter {
 public:
  // Keeps a reference to the output, so the string must outlive the writer. In serialize it is the
  // request body itself.
  FormWriter(bool ec2, std::string& out) : ec2_(ec2), out_(out) {}

  void add(std::string_view name, std::string_view value) {
    // The separator depends on what is already in the buffer, so the first pair gets none and
    // later calls need no flag.
    if (!out_.empty()) out_ += '&';
    wire::append_percent_encoded(out_, name);
    out_ += '=';
    wire::append_percent_encoded(out_, value);
  }

  // `name` is the value's name ("" for the input itself); it is left as it was.
  void write(const Json& v, const ShapeRef& ref, std::string& name) {
    const Shape& s = *ref.shape;
    if (s.kind == ShapeKind::structure) {
      // The length is zero only at the input itself, which is how top-level members avoid a
      // leading dot. Each member is appended after this length and cut off again, so "Filters"
      // becomes "Filters.1.Name" for a nested EC2 value and returns to "Filters" afterwards.
      const std::size_t base = name.size();
      for (const auto& m : s.members) {
        const auto it = v.find(m.name);
        if (it == v.end() || it->is_null()) continue;
        if (base) name += '.';
        append_member_name(name, m);
        write(*it, m.ref, name);
        name.resize(base);
      }
    } else if (s.kind == ShapeKind::list) {
      write_list(v, ref, name);
    } else if (s.kind == ShapeKind::map) {
      write_map(v, ref, name);
    } else if (s.kind == ShapeKind::text && v.is_string()) {
      add(name, v.get_ref<const std::string&>());
    } else {
      add(name, scalar_text(v, ref, "iso8601"));
    }
  }

 private:
  void append_member_name(std::string& out, const Member& m) const {
    const std::string& name = m.ref.location_name.empty() ? m.name : m.ref.location_name;
    if (!ec2_) {
      out += name;
      return;
    }
    // EC2: queryName, else the locationName capitalised, else the member name capitalised.
    if (!m.ref.query_name.empty()) {
      out += m.ref.query_name;
      return;
    }
    // The buffer already holds the outer path, so this marks where the new segment starts and only
    // that segment is capitalised: "Filter.1." plus "name" gives "Filter.1.Name". Letters outside
    // a to z are left alone.
    const std::size_t first = out.size();
    out += name;
    if (!name.empty() && out[first] >= 'a' && out[first] <= 'z') out[first] = static_cast<char>(out[first] - 'a' + 'A');
  }

  static void append_number(std::string& out, std::size_t n) {
    // A 64-bit count needs at most 20 digits, so the conversion can't run out of room and its
    // error code is not looked at.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
  }

  // The elements of a list, numbered from 1 after `name`.
  void write_elements(const Json& v, const ShapeRef& member, std::string& name) {
    const std::size_t base = name.size();
    for (std::size_t i = 0; i < v.size(); ++i) {
      name += '.';
      append_number(name, i + 1);
      write(v[i], member, name);
      name.resize(base);
    }
  }

  void write_list(const Json& v, const ShapeRef& ref, std::string& name) {
    const Shape& s = *ref.shape;
    if (ec2_) {
      // EC2 numbers list elements right after the name and omits empty lists.
      write_elements(v, s.member, name);
      return;
    }
    // An empty list is written as its name with an empty value, which keeps it distinct from a
    // list the caller left out.
    if (v.empty()) {
      add(name, "");
      return;
    }
    // A full copy is kept, not just a length, because the flattened case may replace the last
    // segment. Resizing to the old length would not bring the original text back.
    const std::string given = name;
    if (ref.flattened) {
      // With flattening, the element's own name replaces the last segment of the path:
      // "Group.Items" with element name "Item" numbers as "Group.Item.1". Without a dot the whole
      // name is replaced. If the element has no name, the list's name stays, as in
      // "Group.Items.1".
      if (!s.member.location_name.empty()) {
        const auto dot = name.rfind('.');
        name.resize(dot == std::string::npos ? 0 : dot + 1);
        name += s.member.location_name;
      }
    } else {
      name += '.';
      // A list that is not flattened gets one more level, so "Items" numbers as "Items.member.1"
      // unless the element shape names itself.
      name += s.member.location_name.empty() ? "member" : s.member.location_name;
    }
    write_elements(v, s.member, name);
    name = given;
  }

  // Writes two parameters for each scalar entry: "Tags.entry.1.key" and "Tags.entry.1.value", or
  // "Tags.1.key" and "Tags.1.value" when flattened. Three saved lengths undo the name step by
  // step: `entry` swaps key for value, `full` drops the number, and `base` restores the caller's
  // name. An empty map writes nothing.
  void write_map(const Json& v, const ShapeRef& ref, std::string& name) {
    const Shape& s = *ref.shape;
    const std::size_t base = name.size();
    if (!ref.flattened) name += ".entry";
    const std::size_t full = name.size();
    const std::string& key_name = s.key.location_name.empty() ? kKey : s.key.location_name;
    const std::string& value_name = s.value.location_name.empty() ? kValue : s.value.location_name;
    std::size_t i = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      name += '.';
      append_number(name, ++i);
      name += '.';
      const std::size_t entry = name.size();
      name += key_name;
      // The key is wrapped as a JSON value so that it takes the same route as other values.
      write(Json(it.key()), s.key, name);
      name.resize(entry);
      name += value_name;
      write(*it, s.value, name);
      name.resize(full);
    }
    name.resize(base);
  }

  // Stored as strings so that write_map can bind a reference to either the default or the model's
  // name without copying.
  static inline const std::string kKey = "key";
  static inline const std::string kValue = "value";

  bool ec2_;
  std::string& out_;
};

// ------------------------------------------------------------------- json

std::string dump_json(const Json& body) {
  // dump() throws on invalid UTF-8 by default. That is wanted here, unlike in short_value, because
  // replacing bytes would silently send something other than what the caller gave. The library's
  // error is turned into the invalid_argument used for bad parameters elsewhere.
  try {
    return body.dump();
  } catch (const Json::type_error& e) {
    throw std::invalid_argument(std::string("request text is not valid UTF-8: ") + e.what());
  }
}


// Declared early because structures and values call each other.
Json json_value(const Json& v, const ShapeRef& ref);

// Members bound to the URI, query string or headers never go in the body.
Json json_structure(const Json& v, const Shape& s) {
  Json out = Json::object();
  for (const auto& m : s.members) {
    if (!present(v, m.name) || !m.ref.location.empty()) continue;
    out[m.ref.location_name.empty() ? m.name : m.ref.location_name] = json_value(v.at(m.name), m.ref);
  }
  return out;
}

Json json_value(const Json& v, const ShapeRef& ref) {
  const Shape& s = *ref.shape;
  // A document has no modelled members, so it is passed through untouched, nulls included.
  if (s.is_document) return v;
  if (s.type == "structure") return json_structure(v, s);
  if (s.type == "list") {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(json_value(e, s.member));
    return out;
  }
  if (s.type == "map") {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = json_value(*it, s.value);
    return out;
  }
  if (s.type == "timestamp") {
    const wire::Timestamp t = timestamp_of(v);
    // When no format is given the conditional yields a temporary string, and binding it to a const
    // reference keeps it alive to the end of the block.
    const std::string& f = ref.timestamp_format.empty() ? std::string("unixTimestamp") : ref.timestamp_format;
    if (f == "unixTimestamp") {
      // Whole seconds are sent as an integer so that no ".0" appears. Otherwise the fraction is
      // added: 10 seconds and 500000 microseconds give 10.5.
      if (t.micros == 0) return Json(t.seconds);
      return Json(static_cast<double>(t.seconds) + t.micros / 1e6);
    }
    return Json(wire::format_timestamp(t, f, "iso8601"));
  }
  if (s.type == "blob") return Json(wire::base64_encode(v.get_ref<const std::string&>()));
  // The value travels as a string that contains JSON, so {"a":1} is dumped to text first. A string
  // is taken to be JSON text already and falls through to be returned unchanged.
  if (ref.jsonvalue && !v.is_string()) return Json(dump_json(v));
  // JSON has no literal for NaN or the infinities, and the library would write null for them. They
  // are sent as strings instead.
  if (is_float_type(s.type) && v.is_number_float() && !std::isfinite(v.get<double>()))
    return Json(*wire::number_text(v));
  return v;
}

// ------------------------------------------------------------------- xml

void xml_add_namespace(pugi::xml_node node, const ShapeRef& ref) {
  if (!ref.has_xml_namespace) return;
  const std::string attr = ref.xml_namespace_prefix.empty() ? "xmlns" : "xmlns:" + ref.xml_namespace_prefix;
  node.append_attribute(attr.c_str()).set_value(ref.xml_namespace_uri.c_str());
}

// Appends the value under `parent`, using `name` for the element. Most shapes add one element, but
// a flattened list or map adds one for each item, and none when it is empty.
void xml_value(pugi::xml_node parent, const Json& v, const ShapeRef& ref, const std::string& name) {
  const Shape& s = *ref.shape;
  if (s.type == "structure") {
    pugi::xml_node node = parent.append_child(name.c_str());
    xml_add_namespace(node, ref);
    for (const auto& m : s.members) {
      if (!present(v, m.name) || !m.ref.location.empty()) continue;
      const std::string member_name = m.ref.location_name.empty() ? m.name : m.ref.location_name;
      // An attribute belongs on the structure's own start tag, so it is set on `node` and does not
      // become a child element.
      if (m.ref.xml_attribute) {
        node.append_attribute(member_name.c_str()).set_value(scalar_text(v.at(m.name), m.ref, "iso8601").c_str());
        continue;
      }
      xml_value(node, v.at(m.name), m.ref, member_name);
    }
  } else if (s.type == "list") {
    // A flattened list puts its elements straight under the parent and gives each the list's own
    // name: <Items>a</Items><Items>b</Items>. Otherwise there is one wrapper,
    // <Items><member>a</member><member>b</member></Items>, which is written even for an empty
    // list.
    pugi::xml_node list_node = parent;
    std::string element = name;
    if (!ref.flattened) {
      list_node = parent.append_child(name.c_str());
      xml_add_namespace(list_node, ref);
      element = s.member.location_name.empty() ? "member" : s.member.location_name;
    }
    for (const auto& e : v) xml_value(list_node, e, s.member, element);
  } else if (s.type == "map") {
    const std::string key_name = s.key.location_name.empty() ? "key" : s.key.location_name;
    const std::string value_name = s.value.location_name.empty() ? "value" : s.value.location_name;
    pugi::xml_node map_node;
    if (!ref.flattened) {
      map_node = parent.append_child(name.c_str());
      xml_add_namespace(map_node, ref);
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Without a wrapper each entry repeats the map's name; with one, each is called "entry". The
      // namespace follows the same split: it goes on each flattened entry, or once on the wrapper.
      pugi::xml_node entry = ref.flattened ? parent.append_child(name.c_str()) : map_node.append_child("entry");
      if (ref.flattened) xml_add_namespace(entry, ref);
      xml_value(entry, Json(it.key()), s.key, key_name);
      xml_value(entry, *it, s.value, value_name);
    }
  } else {
    pugi::xml_node node = parent.append_child(name.c_str());
    xml_add_namespace(node, ref);
    node.text().set(scalar_text(v, ref, "iso8601").c_str());
  }
}

// The root element of an XML payload: the member's locationName (S3 names
// its payloads so, as <LifecycleConfiguration> for shape
// BucketLifecycleConfiguration), else the shape's own, else the shape name.
std::string xml_payload_root(const ShapeRef& member) {
  if (!member.location_name.empty()) return member.location_name;
  if (!member.shape->self.location_name.empty()) return member.shape->self.location_name;
  return member.shape->name;
}

// The root element of a body made of the input's members: the input
// shape's own locationName, else the operation's, else the shape name.
std::string xml_body_root(const ShapeRef& input) {
  if (!input.shape->self.location_name.empty()) return input.shape->self.location_name;
  if (!input.location_name.empty()) return input.location_name;
  return input.shape->name;
}

std::string xml_document(const Json& v, const ShapeRef& ref, const std::string& root_name) {
  // The document owns the nodes that xml_value adds, so it has to live until save() has written
  // them out.
  pugi::xml_document doc;
  xml_value(doc, v, ref, root_name);
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, and the flag is needed to keep pugixml from
  // writing an XML declaration of its own.
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

// ------------------------------------------------------------------- rest

void check_header_value(const std::string& name, const std::string& value) {
  // A line break inside a value would end the header early and let the rest be read as another
  // header. The NUL needs its own search because the set of characters is a C string, which a NUL
  // would end.
  if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos)
    throw std::invalid_argument("header " + name + " must not contain line breaks");
}

std::string header_text(const Json& v, const ShapeRef& ref) {
  const std::string& t = ref.type();
  if (t == "timestamp") return wire::format_timestamp(timestamp_of(v), ref.timestamp_format, "rfc822");
  // JSON in a header is sent as base64, which keeps quotes, line breaks and non-ASCII text out of
  // the header line.
  if (ref.jsonvalue) return wire::base64_encode(v.is_string() ? v.get<std::string>() : dump_json(v));
  return scalar_text(v, ref, "rfc822");
}

// A list header: elements joined by ", ", quoting those holding a comma or
// a double quote (timestamps excepted: HTTP dates carry commas by design).
std::string list_header_text(const Json& v, const ShapeRef& ref) {
  const ShapeRef& member = ref.shape->member;
  std::string out;
  for (const auto& e : v) {
    std::string text = header_text(e, member);
    // For example, the elements a,b and c become "a,b", c, so the comma inside the first is not
    // read as a separator. Within the quotes, double quotes and backslashes are escaped with a
    // backslash; text that needs no quoting is left unescaped.
    if (member.type() != "timestamp" && text.find_first_of(",\"") != std::string::npos) {
      std::string quoted = "\"";
      for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      text = quoted + "\"";
    }
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

std::string md5_base64(const std::string& body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(body.data(), body.size(), digest, &len, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 is not available");
  // The header takes the base64 of the raw 16 digest bytes, not of their hex text.
  return wire::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Pairs parse_fixed_query(const std::string& text) {
  Pairs out;
  std::size_t start = 0;
  // The bound includes the end of the text so that a trailing '&' gives one last empty part, which
  // is skipped. As an example, "acl&type=2&x=a=b" gives (acl, ""), (type, "2") and (x, "a=b"),
  // since only the first '=' splits.
  while (start <= text.size()) {
    const auto amp = text.find('&', start);
    const std::string part = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string::npos) {
        out.emplace_back(part, "");
      } else {
        out.emplace_back(part.substr(0, eq), part.substr(eq + 1));
      }
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Works in a fixed order: split the template, sort the members by where they are bound, join the
// query, fill the path, then build the body. The body comes after the headers so that a content
// type or checksum bound by the caller is already there and is not overwritten.
void serialize_rest(const ServiceModel& model, const Operation& op, const Json& params, HttpRequest& req) {
  const bool xml = model.protocol() == "rest-xml";
  std::string path_template = op.request_uri;
  // A template may carry fixed query parameters: "/{Bucket}?acl" leaves "/{Bucket}" as the path
  // and puts acl first in the query.
  if (const auto q = path_template.find('?'); q != std::string::npos) {
    req.query = parse_fixed_query(path_template.substr(q + 1));
    path_template.resize(q);
  }

  std::map<std::string, std::string> labels;  // label name -> value text
  Pairs named_query;
  // Maps are set aside until the named parameters are known, because those take precedence
  // whatever the member order. The pointers refer to the model's members.
  std::vector<const Member*> query_maps;
  // Says whether the model has such members, not whether the caller set them. A JSON request
  // therefore sends "{}" even when none are given.
  bool has_body_members = false;
  const Shape* input = op.input.shape;

  if (input) {
    for (const auto& m : input->members) {
      const std::string& loc = m.ref.location;
      // A prefix-headers map without locationName takes every header.
      const std::string wire_name =
          m.ref.location_name.empty() && loc != "headers" ? m.name : m.ref.location_name;
      if (loc.empty()) {
        if (m.name != input->payload) has_body_members = true;
        continue;
      }
      // A missing URI label is not reported here. It stays out of `labels`, and the path loop
      // below throws when it meets the placeholder.
      if (!present(params, m.name)) continue;
      const Json& v = params.at(m.name);
      if (loc == "uri") {
        labels[wire_name] = scalar_text(v, m.ref, "iso8601");
      } else if (loc == "querystring") {
        if (m.ref.type() == "map") {
          query_maps.push_back(&m);
        } else if (m.ref.type() == "list") {
          // A list repeats the parameter, so id with the values 1 and 2 is sent as id=1 and id=2.
          for (const auto& e : v) named_query.emplace_back(wire_name, scalar_text(e, m.ref.shape->member, "iso8601"));
        } else {
          named_query.emplace_back(wire_name, scalar_text(v, m.ref, "iso8601"));
        }
      } else if (loc == "header") {
        const std::string text = m.ref.type() == "list" ? list_header_text(v, m.ref) : header_text(v, m.ref);
        check_header_value(wire_name, text);
        // Header names are stored in lower case, the spelling that the content-type and
        // content-md5 lookups further down rely on.
        req.headers[text::to_lower(wire_name)] = text;
      } else if (loc == "headers") {
        for (auto it = v.begin(); it != v.end(); ++it) {
          const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
          check_header_value(wire_name + it.key(), text);
          // Here the caller chooses part of the header name as well, so the key gets the same
          // check as the value.
          check_header_value(wire_name + it.key(), it.key());
          req.headers[text::to_lower(wire_name + it.key())] = text;
        }
      }
    }
  }

  // A member bound by name wins over an entry of the same name in a map.
  std::set<std::string> named;
  // The names must be collected before the next line moves the pairs away, which would leave these
  // strings unspecified.
  for (const auto& [k, v] : named_query) named.insert(k);
  for (auto& p : named_query) req.query.push_back(std::move(p));
  for (const Member* m : query_maps) {
    const Json& v = params.at(m->name);
    const ShapeRef& value_ref = m->ref.shape->value;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (named.count(it.key())) continue;
      if (value_ref.type() == "list") {
        for (const auto& e : *it) req.query.emplace_back(it.key(), scalar_text(e, value_ref.shape->member, "iso8601"));
      } else {
        req.query.emplace_back(it.key(), scalar_text(*it, value_ref, "iso8601"));
      }
    }
  }

  // The path: {Name} labels encode every reserved character, {Name+} keeps '/'.
  std::string path;
  for (std::size_t i = 0; i < path_template.size();) {
    if (path_template[i] != '{') {
      path += path_template[i++];
      continue;
    }
    const auto close = path_template.find('}', i);
    if (close == std::string::npos) throw std::invalid_argument("bad requestUri template " + op.request_uri);
    std::string label = path_template.substr(i + 1, close - i - 1);
    // The plus sign marks the label as greedy but is not part of its name, so it is removed before
    // the lookup.
    const bool greedy = !label.empty() && label.back() == '+';
    if (greedy) label.pop_back();
    auto it = labels.find(label);
    if (it == labels.end())
      throw std::invalid_argument("Missing required parameter in input: \"" + label + "\" (part of the request path)");
    // An empty label would change which resource the path addresses: "/{Bucket}/{Key}" would turn
    // into "/{Bucket}/", the path of the container.
    if (it->second.empty())
      throw std::invalid_argument("Invalid length for parameter " + label + ", value: 0, valid min length: 1");
    path += wire::percent_encode(it->second, greedy);
    i = close + 1;
  }
  req.path = path.empty() ? "/" : path;

  // The body.
  if (input && !input->payload.empty()) {
    const Member* payload = input->find_member(input->payload);
    if (!payload) throw std::invalid_argument("payload member " + input->payload + " is not a member of " + input->name);
    const std::string& pt = payload->ref.type();
    const bool has_value = present(params, payload->name);
    if (pt == "blob" || pt == "string") {
      if (has_value) {
        // The string's bytes become the body as they are, without the base64 or quoting that a
        // blob or string inside a JSON body gets.
        req.body = params.at(payload->name).get<std::string>();
        if (!req.headers.count("content-type")) {
          if (pt == "string") {
            req.headers["content-type"] = "text/plain";
          } else if (!xml) {
            req.headers["content-type"] = "application/octet-stream";
          }
        }
      }
    } else if (has_value) {
      const Json& v = params.at(payload->name);
      if (xml) {
        req.body = xml_document(v, payload->ref, xml_payload_root(payload->ref));
      } else {
        req.body = dump_json(json_value(v, payload->ref));
      }
    } else if (!xml && !payload->ref.shape->is_union) {
      // For the JSON protocol an absent payload still goes out as an empty object. A union is left
      // out because it has no valid empty form, and an absent XML payload leaves the body empty.
      req.body = "{}";
    }
  } else if (input && has_body_members) {
    if (xml) {
      // An XML body is made only if at least one body member is set. Otherwise the request would
      // carry an empty root element.
      bool any = false;
      for (const auto& m : input->members)
        if (m.ref.location.empty() && present(params, m.name)) any = true;
      if (any) {
        req.body = xml_document(params, op.input, xml_body_root(op.input));
      }
    } else {
      req.body = dump_json(json_structure(params, *input));
    }
  }
  if (!req.body.empty() && !req.headers.count("content-type"))
    req.headers["content-type"] = xml ? "application/xml" : "application/json";
  // Runs last because the digest must cover the finished body, which may be empty. A checksum the
  // caller bound to the header is kept.
  if (op.http_checksum_required && !req.headers.count("content-md5")) req.headers["content-md5"] = md5_base64(req.body);
}

// Host prefixes become part of a host name: only letters, digits, '-' and '.'.
std::string expand_host_prefix(const Operation& op, const Json& params) {
  std::string out;
  const std::string& tpl = op.host_prefix;
  for (std::size_t i = 0; i < tpl.size();) {
    if (tpl[i] != '{') {
      out += tpl[i++];
      continue;
    }
    const auto close = tpl.find('}', i);
    if (close == std::string::npos) throw std::invalid_argument("bad hostPrefix " + tpl);
    const std::string label = tpl.substr(i + 1, close - i - 1);
    // The label is looked up by member name, not by wire name. Only a non-empty string will do,
    // since an empty one would leave a hole in the host name.
    if (!present(params, label) || !params.at(label).is_string() || params.at(label).get<std::string>().empty())
      throw std::invalid_argument("Missing required parameter in input: \"" + label + "\" (part of the host name)");
    out += params.at(label).get<std::string>();
    i = close + 1;
  }
  // The whole result is checked, fixed parts included. A label value such as "a/b" or "a:1" is
  // refused because it would end the host name early and change where the request goes.
  for (char c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) throw std::invalid_argument("invalid host prefix \"" + out + "\": only letters, digits, '-' and '.'");
  }
  return out;
}

// Kept apart from the filling so that the parameters are copied only when a token is really
// missing.
bool lacks_idempotency_token(const Operation& op, const Json& params) {
  if (!op.input) return false;
  for (const auto& m : op.input.shape->members)
    if (m.ref.idempotency_token && !present(params, m.name)) return true;
  return false;
}

// Fills idempotency tokens the caller left out, as the SDKs do.
Json with_idempotency_tokens(const Operation& op, const Json& params) {
  // Needs an operation with an input shape; serialize ensures this by calling it only after
  // lacks_idempotency_token returned true. The caller's object stays unchanged, so serialising the
  // same parameters again generates another token. A retry meant to repeat the same request has to
  // resend the first one.
  Json out = params;
  for (const auto& m : op.input.shape->members)
    if (m.ref.idempotency_token && !present(out, m.name)) out[m.name] = wire::uuid4();
  return out;
}

const Json& no_params() {
  // A static object lets callers bind a reference to "no parameters" that remains valid after the
  // function returns.
  static const Json kNone = Json::object();
  return kNone;
}

}  // namespace

void validate_params(const Operation& op, const Json& params) {
  if (!params.is_object() && !params.is_null())
    throw std::invalid_argument("Parameters of " + op.name + " must be a JSON object, not " + json_type_name(params));
  Validator v;
  const ParamPath input;
  if (op.input) {
    // Null is checked as an empty object, so required members are still reported as missing.
    v.check(params.is_null() ? no_params() : params, op.input, input);
  } else if (params.is_object() && !params.empty()) {
    v.bad_type(params, input, "no parameters (" + op.name + " takes none)");
  }
  if (v.problems().empty()) return;
  std::string text = "Parameter validation failed for " + op.name + ": ";
  for (std::size_t i = 0; i < v.problems().size(); ++i) text += (i ? "; " : "") + v.problems()[i];
  throw std::invalid_argument(text);
}

HttpRequest serialize(const ServiceModel& model, const Operation& op, const Json& raw_params) {
  // Both sides are const references, so no copy is made. This path does not validate:
  // validate_params is a separate call, and some conversions below assume values that match their
  // shapes.
  const Json& given = raw_params.is_null() ? no_params() : raw_params;
  const bool fill = lacks_idempotency_token(op, given);
  // Holds the filled copy for the rest of the function, because `params` refers to it whenever a
  // token was added.
  const Json filled = fill ? with_idempotency_tokens(op, given) : Json();
  const Json& params = fill ? filled : given;
  HttpRequest req;
  req.method = op.http_method;
  req.host_prefix = op.host_prefix.empty() ? std::string() : expand_host_prefix(op, params);
  const std::string& protocol = model.protocol();
  const ServiceInfo& info = model.info();

  if (protocol == "query" || protocol == "ec2") {
    FormWriter form(protocol == "ec2", req.body);
    form.add("Action", op.name);
    form.add("Version", info.api_version);
    if (op.input) {
      // The shared name buffer starts empty, which tells the writer that it is at the top level.
      std::string name;
      form.write(params, op.input, name);
    }
    req.method = "POST";
    req.path = "/";
    req.headers["content-type"] = "application/x-www-form-urlencoded; charset=utf-8";
  } else if (protocol == "json") {
    req.method = "POST";
    req.path = "/";
    req.body = op.input ? dump_json(json_value(params, op.input)) : "{}";
    req.headers["content-type"] = "application/x-amz-json-" + (info.json_version.empty() ? "1.0" : info.json_version);
    req.headers["x-amz-target"] = info.target_prefix + "." + op.name;
  } else {
    // Every other protocol name ends up here, and there anything but "rest-xml" is written as
    // JSON.
    serialize_rest(model, op, params, req);
  }
  return req;
}

}  // namespace aws::detail
