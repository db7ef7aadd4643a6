// Reply parsing for the five protocols, shaped as the SDK for Python shapes
// parsed replies. A successful status whose body is not the operation's
// reply (empty where the output has members, an HTML page, another root
// element, XML that is not well-formed XML 1.0, invalid UTF-8, JSON that is
// no object) or does not match its model (a list where a string belongs, a
// number that is no number) is refused with a MalformedResponse
// ServiceError, which is retried like a 5xx, rather than passed on
// half-read or read as an empty result.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <experimental/simd>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "aws/errors.hpp"
#include "aws/log.hpp"
#include "aws/protocol_codec.hpp"
#include "aws/protocol_wire.hpp"
#include "aws/text.hpp"

namespace aws::detail {

namespace {

// Thrown inside the parser; turned into aws::Error naming the operation.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a value sits in a reply ("DescribeVolumes.Volumes[].Size"), for
// error texts only. Each level points at its parent's frame, so a reply
// that parses builds no path text at all.
class Where {
 public:
  explicit Where(std::string_view root) : piece_(root) {}
  Where member(std::string_view name) const { return Where(this, name, false); }
  Where item() const { return Where(this, {}, true); }

  std::string str() const {
    std::vector<const Where*> chain;
    for (const Where* w = this; w; w = w->parent_) chain.push_back(w);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Where& w = **it;
      if (w.item_) {
        out += "[]";
      } else {
        if (w.parent_) out += '.';
        out += w.piece_;
      }
    }
    return out;
  }

 private:
  Where(const Where* parent, std::string_view piece, bool item) : parent_(parent), piece_(piece), item_(item) {}

  const Where* parent_ = nullptr;
  std::string_view piece_;
  bool item_ = false;
};

// In a reply only these bindings live outside the body ("uri" and
// "querystring" mean nothing there).
bool bound_outside_body(const ShapeRef& ref) {
  return ref.location == "header" || ref.location == "headers" || ref.location == "statusCode";
}

bool is_aggregate(ShapeKind k) { return k == ShapeKind::structure || k == ShapeKind::list || k == ShapeKind::map; }

std::string trim(std::string_view s) { return std::string(wire::trimmed(s)); }

// Whether a body holds nothing but whitespace; looks without copying it.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r") == std::string_view::npos; }

// Whether `s` contains `lower_word` (in lower case), ignoring ASCII case.
bool contains_folded(std::string_view s, std::string_view lower_word) {
  for (std::size_t at = 0; at + lower_word.size() <= s.size(); ++at) {
    std::size_t k = 0;
    while (k < lower_word.size() && text::to_lower(s[at + k]) == lower_word[k]) ++k;
    if (k == lower_word.size()) return true;
  }
  return false;
}

bool starts_with_folded(std::string_view s, std::string_view lower_word) {
  return s.size() >= lower_word.size() && contains_folded(s.substr(0, lower_word.size()), lower_word);
}

// The whole of `text` as a decimal integer, as strtoll reads it (which
// also takes a '+' sign and leading whitespace other than the trimmed).
std::optional<long long> integer_text(std::string_view text) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec == std::errc() && end == text.data() + text.size()) return n;
  const std::string v(text);
  char* stop = nullptr;
  errno = 0;
  n = std::strtoll(v.c_str(), &stop, 10);
  if (v.empty() || *stop != '\0' || errno == ERANGE) return std::nullopt;
  return n;
}

// The whole of `text` as a finite number, as strtod reads it. from_chars
// reads the usual forms to the same correctly rounded value; strtod takes
// the rest (a '+' sign, hexadecimal, leading whitespace).
std::optional<double> number_text(std::string_view text) {
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) return d;
  const std::string v(text);
  char* stop = nullptr;
  d = std::strtod(v.c_str(), &stop);
  if (v.empty() || *stop != '\0' || !std::isfinite(d)) return std::nullopt;
  return d;
}

// A reply's values are built in the reverse of the order in which
// nlohmann::json frees them: a list's items and a structure's members (in
// the order of their names) before the array or object holding them, a
// string's object before its bytes. Freeing a large reply, and the
// allocator's merging of what was freed, then walk memory in address order
// instead of all over it.

Json string_value(std::string_view text) {
  Json out = std::string();
  std::string bytes(text);
  out.get_ref<std::string&>() = std::move(bytes);
  return out;
}

// A scalar from its text form (XML element text or a header value).
Json scalar_from_text(std::string_view text, const ShapeRef& ref, const Where& where) {
  const auto refused = [&](const char* what) {
    return Malformed(where.str() + ": \"" + std::string(text) + "\" is not " + what);
  };
  switch (ref.kind()) {
    case ShapeKind::boolean: {
      const std::string_view v = wire::trimmed(text);
      if (v == "true") return true;
      if (v == "false") return false;
      throw refused("a boolean");
    }
    case ShapeKind::integer: {
      if (auto n = integer_text(wire::trimmed(text))) return *n;
      throw refused("an integer");
    }
    case ShapeKind::floating: {
      const std::string_view v = wire::trimmed(text);
      if (v == "NaN" || v == "Infinity" || v == "-Infinity") return std::string(v);
      if (auto d = number_text(v)) return *d;
      throw refused("a number");
    }
    case ShapeKind::timestamp: {
      auto ts = wire::parse_timestamp(text);
      if (!ts) throw refused("a timestamp");
      Json out = std::string();  // the string's object before its bytes (see string_value)
      out.get_ref<std::string&>() = wire::format_reply_timestamp(*ts);
      return out;
    }
    case ShapeKind::blob: {
      auto bytes = wire::base64_decode(text);
      if (!bytes) throw Malformed(where.str() + ": not base64 text");
      return wire::base64_encode(*bytes);
    }
    default:
      return string_value(text);
  }
}

// --------------------------------------------------------------------- XML

// An element name without its namespace prefix, and a hash (FNV-1a) of
// that, read in one pass over the name.
struct HashedName {
  std::string_view name;
  std::uint32_t hash;
};

constexpr std::uint32_t kFnvBasis = 2166136261u, kFnvPrime = 16777619u;

HashedName hashed_local_name(const char* name) {
  const char* start = name;
  std::uint32_t hash = kFnvBasis;
  const char* p = name;
  for (; *p != '\0'; ++p) {
    if (*p == ':') {
      start = p + 1;
      hash = kFnvBasis;
    } else {
      hash = (hash ^ static_cast<unsigned char>(*p)) * kFnvPrime;
    }
  }
  return {std::string_view(start, static_cast<std::size_t>(p - start)), hash};
}

// An element or attribute name without its namespace prefix, not copied.
std::string_view local_name(const char* name) { return hashed_local_name(name).name; }

bool is_text(pugi::xml_node node) {
  const pugi::xml_node_type t = node.type();
  return t == pugi::node_pcdata || t == pugi::node_cdata;
}

// An element's text: its character data and CDATA sections, joined. The
// document is read with parse_embed_pcdata, so a text piece that comes
// before any child node is the element's own value; the other pieces are
// child nodes. Most elements hold one piece or none, which is read in
// place; `joined` holds the text of any other.
std::string_view xml_text(pugi::xml_node node, std::string& joined) {
  const std::string_view own = node.value();
  pugi::xml_node first;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (!is_text(c)) continue;
    if (!first && own.empty()) {
      first = c;
      continue;
    }
    joined = own;
    if (first) joined += first.value();
    for (; c; c = c.next_sibling())
      if (is_text(c)) joined += c.value();
    return joined;
  }
  return first ? std::string_view(first.value()) : own;
}

std::string xml_text(pugi::xml_node node) {
  std::string joined;
  const std::string_view text = xml_text(node, joined);
  if (text.data() == joined.data()) return joined;
  return std::string(text);
}

bool has_element_children(pugi::xml_node node) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return true;
  return false;
}

pugi::xml_node child_named(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

// The element name a member is found under: a flattened list with a named
// member repeats that name; otherwise the member's locationName or name.
const std::string& xml_member_key(const Member& m) {
  if (m.ref.kind() == ShapeKind::list && m.ref.flattened && !m.ref.shape->member.location_name.empty())
    return m.ref.shape->member.location_name;
  return m.ref.location_name.empty() ? m.name : m.ref.location_name;
}

std::uint32_t name_hash(std::string_view name) {
  std::uint32_t hash = kFnvBasis;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * kFnvPrime;
  return hash;
}

// What reading a structure needs of its members, worked out once per shape.
const XmlMemberIndex& xml_member_index(const Shape& s) {
  std::call_once(s.xml_index_once, [&s] {
    XmlMemberIndex& index = s.xml_index;
    for (std::uint32_t i = 0; i < s.members.size(); ++i) {
      const Member& m = s.members[i];
      if (bound_outside_body(m.ref)) continue;  // read from the headers and status
      const std::string& key = xml_member_key(m);
      index.names.push_back({key, i, false});
      if (m.ref.kind() == ShapeKind::list && m.ref.flattened) {
        // Flattened lists repeat the list member's name in AWS's models;
        // some services repeat the structure member's name instead.
        const std::string& outer = m.ref.location_name.empty() ? m.name : m.ref.location_name;
        if (outer != key) index.names.push_back({outer, i, true});
      }
    }
    std::stable_sort(index.names.begin(), index.names.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    std::size_t size = 1;
    while (size <= 2 * index.names.size()) size *= 2;
    index.table.assign(size, {});
    for (std::uint32_t i = 0; i < index.names.size(); ++i) {
      if (i > 0 && index.names[i].name == index.names[i - 1].name) continue;
      const std::uint32_t hash = name_hash(index.names[i].name);
      std::size_t at = hash & (size - 1);
      while (index.table[at].count != 0) at = (at + 1) & (size - 1);
      std::uint32_t count = 1;
      while (i + count < index.names.size() && index.names[i + count].name == index.names[i].name) ++count;
      index.table[at] = {hash, i, count};
    }
    for (std::uint32_t i = 0; i < s.members.size(); ++i)
      if (!bound_outside_body(s.members[i].ref)) index.by_name.push_back(i);
    std::sort(index.by_name.begin(), index.by_name.end(),
              [&s](std::uint32_t a, std::uint32_t b) { return s.members[a].name < s.members[b].name; });
  });
  return s.xml_index;
}

// A frame on a thread's stack of T: the values of the structures and lists
// being read on a thread (nested as the reply is) share one buffer, so that
// after the first reply reading them allocates nothing for it.
template <typename T>
class ThreadFrame {
 public:
  explicit ThreadFrame(std::size_t size = 0) : base_(all().size()) { all().resize(base_ + size); }

  ~ThreadFrame() {
    std::vector<T>& stack = all();
    stack.resize(base_);
    // Let a thread that once read a deeply nested reply give the memory back.
    if (base_ == 0 && stack.capacity() > kKeptCapacity) std::vector<T>().swap(stack);
  }

  ThreadFrame(const ThreadFrame&) = delete;
  ThreadFrame& operator=(const ThreadFrame&) = delete;

  // Valid until a nested frame is opened; look it up again after.
  T& operator[](std::size_t i) { return all()[base_ + i]; }
  std::size_t size() const { return all().size() - base_; }
  // Only while no nested frame is open.
  void push_back(T&& value) { all().push_back(std::move(value)); }

 private:
  static constexpr std::size_t kKeptCapacity = 1 << 10;

  static std::vector<T>& all() {
    thread_local std::vector<T> stack;
    return stack;
  }

  std::size_t base_;
};

// Where a member is in a structure's element, and its value once read.
struct MemberSlot {
  pugi::xml_node first;     // the first element under the member's own name
  std::uint32_t count = 0;  // how many there are
  pugi::xml_node first_fallback;
  std::uint32_t count_fallback = 0;
  bool read = false;
  bool has_value = false;
  Json value;
};

Json xml_value(pugi::xml_node node, const ShapeRef& ref, const Where& where);

// The items read, in order, as an array allocated after them.
Json array_of(ThreadFrame<Json>& items) {
  Json out = Json::array();
  Json::array_t& array = out.get_ref<Json::array_t&>();
  array.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) array.push_back(std::move(items[i]));
  return out;
}

void xml_map_entry_into(Json::object_t& out, pugi::xml_node entry, const Shape& s, const Where& where) {
  static const std::string kKey = "key", kValue = "value";
  const std::string& key_name = s.key.location_name.empty() ? kKey : s.key.location_name;
  const std::string& value_name = s.value.location_name.empty() ? kValue : s.value.location_name;
  pugi::xml_node k = child_named(entry, key_name);
  pugi::xml_node v = child_named(entry, value_name);
  if (!k) throw Malformed(where.str() + ": map entry without <" + key_name + ">");
  std::string key = xml_text(k);
  if (v) {
    Json value = xml_value(v, s.value, where.member(key));
    out.insert_or_assign(std::move(key), std::move(value));  // a repeated key: the last counts
  }
}

// The `count` elements from `first` on that are named `name`, in document order.
template <typename Each>
void each_named(pugi::xml_node first, std::uint32_t count, std::string_view name, Each each) {
  for (pugi::xml_node c = first; c && count > 0; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) {
      each(c);
      --count;
    }
  }
}

// A member found under one or more same-named elements: a flattened list
// or map takes each of them as one item or entry; anything else is read
// from the first.
Json xml_member_value(pugi::xml_node first, std::uint32_t count, const ShapeRef& ref, const Where& where) {
  const ShapeKind kind = ref.kind();
  if (ref.flattened && kind == ShapeKind::list) {
    ThreadFrame<Json> items;
    const Where item = where.item();
    each_named(first, count, local_name(first.name()), [&](pugi::xml_node c) {
      Json value = xml_value(c, ref.shape->member, item);
      items.push_back(std::move(value));
    });
    return array_of(items);
  }
  if (ref.flattened && kind == ShapeKind::map) {
    Json out = Json::object();
    Json::object_t& entries = out.get_ref<Json::object_t&>();
    each_named(first, count, local_name(first.name()),
               [&](pugi::xml_node c) { xml_map_entry_into(entries, c, *ref.shape, where); });
    return out;
  }
  return xml_value(first, ref, where);
}

Json xml_structure(pugi::xml_node node, const Shape& s, const Where& where) {
  const XmlMemberIndex& index = xml_member_index(s);
  ThreadFrame<MemberSlot> slots(s.members.size());
  const std::size_t mask = index.table.size() - 1;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const HashedName name = hashed_local_name(c.name());
    for (std::size_t at = name.hash & mask; index.table[at].count != 0; at = (at + 1) & mask) {
      const XmlMemberIndex::Slot& entry = index.table[at];
      if (entry.hash != name.hash || index.names[entry.first].name != name.name) continue;
      for (std::uint32_t k = entry.first; k < entry.first + entry.count; ++k) {
        const XmlMemberIndex::Name& it = index.names[k];
        MemberSlot& slot = slots[it.member];
        pugi::xml_node& first = it.fallback ? slot.first_fallback : slot.first;
        std::uint32_t& count = it.fallback ? slot.count_fallback : slot.count;
        if (count++ == 0) first = c;
      }
      break;
    }
  }
  const auto read_member = [&](std::uint32_t i) {
    const Member& m = s.members[i];
    slots[i].read = true;
    const MemberSlot& slot = slots[i];
    const bool own_name = slot.count > 0;
    const std::uint32_t count = own_name ? slot.count : slot.count_fallback;
    if (count > 0) {
      Json value = xml_member_value(own_name ? slot.first : slot.first_fallback, count, m.ref, where.member(m.name));
      slots[i].value = std::move(value);
      slots[i].has_value = true;
    } else if (m.ref.xml_attribute) {
      const std::string& attr_name = m.ref.location_name.empty() ? m.name : m.ref.location_name;
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        if (attr_name == a.name() || local_name(attr_name.c_str()) == local_name(a.name())) {
          slots[i].value = scalar_from_text(a.value(), m.ref, where.member(m.name));
          slots[i].has_value = true;
          break;
        }
      }
    }
  };
  // Members in the order of their names (see string_value). Of two
  // unreadable ones the model's first is named: after a failure, the
  // members before the failed one in model order that were not read yet
  // are read in that order, and the first of them to fail is named. (Read
  // ones were readable; none is read twice, however deep the failure.)
  std::size_t next = 0;
  try {
    for (; next < index.by_name.size(); ++next) read_member(index.by_name[next]);
  } catch (const Malformed&) {
    const std::uint32_t failed = index.by_name[next];
    for (std::uint32_t i = 0; i < failed; ++i)
      if (!slots[i].read && !bound_outside_body(s.members[i].ref)) read_member(i);
    throw;
  }
  Json out = Json::object();
  Json::object_t& members = out.get_ref<Json::object_t&>();
  for (const std::uint32_t i : index.by_name) {
    MemberSlot& slot = slots[i];
    if (slot.has_value) members.emplace_hint(members.end(), s.members[i].name, std::move(slot.value));
  }
  return out;
}

// One element read as `ref`. A flattened list or map given one element
// takes it as its only item or entry.
Json xml_value(pugi::xml_node node, const ShapeRef& ref, const Where& where) {
  const Shape& s = *ref.shape;
  switch (s.kind) {
    case ShapeKind::list: {
      ThreadFrame<Json> items;
      const Where item = where.item();
      if (ref.flattened) {
        items.push_back(xml_value(node, s.member, item));
      } else {
        // Every element child is a list member, whatever its name ("member",
        // "item", or a per-shape one), as the SDKs read them.
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
          if (c.type() != pugi::node_element) continue;
          Json value = xml_value(c, s.member, item);
          items.push_back(std::move(value));
        }
      }
      return array_of(items);
    }
    case ShapeKind::map: {
      Json out = Json::object();
      Json::object_t& entries = out.get_ref<Json::object_t&>();
      if (ref.flattened) {
        xml_map_entry_into(entries, node, s, where);
      } else {
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
          if (c.type() == pugi::node_element) xml_map_entry_into(entries, c, s, where);
      }
      return out;
    }
    case ShapeKind::structure:
      return xml_structure(node, s, where);
    default: {
      std::string joined;
      return scalar_from_text(xml_text(node, joined), ref, where);
    }
  }
}

// ------------------------------------------------------------ well-formedness

// Reads the UTF-8 sequence at s[i] (not ASCII): its code point, and i moved
// past it. Overlong forms, surrogates and values past U+10FFFF are refused.
char32_t next_utf8(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(s[at]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    throw Malformed("invalid UTF-8 at offset " + std::to_string(i));
  }
  if (i + len > s.size()) throw Malformed("invalid UTF-8 at offset " + std::to_string(i) + " (cut short)");
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) throw Malformed("invalid UTF-8 at offset " + std::to_string(i));
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    throw Malformed("invalid UTF-8 at offset " + std::to_string(i));
  i += len;
  return cp;
}

void check_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80)
      ++i;
    else
      next_utf8(s, i);
  }
}

// XML 1.0's Char production.
bool xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

std::string code_point_text(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// Checks that s[from, to) holds only characters XML 1.0 allows.
void check_xml_chars(std::string_view s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to;) {
    const std::size_t at = i;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const char32_t c = b < 0x80 ? (++i, char32_t{b}) : next_utf8(s, i);
    if (!xml_char(c))
      throw Malformed("not well-formed XML: character " + code_point_text(c) + " at offset " + std::to_string(at));
  }
}

// Checks the reference starting at s[i] == '&' and returns the offset past it.
std::size_t check_xml_reference(std::string_view s, std::size_t i) {
  const std::size_t semi = s.find(';', i);
  const auto bad = [&](const std::string& why) {
    return Malformed("not well-formed XML: " + why + " at offset " + std::to_string(i));
  };
  if (semi == std::string_view::npos || semi - i > 32) throw bad("a bare '&'");
  const std::string_view ref = s.substr(i + 1, semi - i - 1);
  if (!ref.empty() && ref[0] == '#') {
    const bool hex = ref.size() > 1 && ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
      throw bad("the character reference &" + std::string(ref) + ";");
    if (!xml_char(value)) throw bad("&" + std::string(ref) + "; refers to a character XML 1.0 does not allow");
  } else if (ref != "amp" && ref != "lt" && ref != "gt" && ref != "quot" && ref != "apos") {
    throw bad("the undefined entity &" + std::string(ref) + ";");
  }
  return semi + 1;
}

bool at(std::string_view s, std::size_t i, std::string_view what) { return s.compare(i, what.size(), what) == 0; }

// ASCII characters that XML allows, other than '&' and '<'.
constexpr auto kPlainXmlByte = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[static_cast<std::size_t>(b)] = b != '&' && b != '<';
  plain['\t'] = plain['\n'] = plain['\r'] = true;
  return plain;
}();

// A block of bytes looked at at once (16 with SSE2 or NEON).
using ByteBlock = std::experimental::native_simd<signed char>;

// Whether the block at `p` holds only printable ASCII other than '&', '!'
// and '?': bytes that need no look of their own, except a '<' that a '!'
// or '?' follows. (Bytes from 0x80 on are negative here.)
bool plain_block(const char* p) {
  const ByteBlock b(reinterpret_cast<const signed char*>(p), std::experimental::element_aligned);
  return std::experimental::none_of((b < 0x20) | (b == '&') | (b == '!') | (b == '?'));
}

// What pugixml lets through but XML 1.0 does not: characters outside
// XML's Char (raw or as references such as &#0;), invalid UTF-8, undefined
// entities, bare '&'. A document type declaration is refused too: AWS
// replies never carry one.
void check_xml_text(std::string_view s) {
  std::size_t i = at(s, 0, "\xEF\xBB\xBF") ? 3 : 0;
  const auto skip_to = [&](std::size_t from, std::string_view end, const char* what) {
    const std::size_t e = s.find(end, from);
    if (e == std::string_view::npos) throw Malformed(std::string("not well-formed XML: unclosed ") + what);
    check_xml_chars(s, from, e);
    return e + end.size();
  };
  while (i < s.size()) {
    // Most of a reply, a block at a time; a block that is not plain (or
    // ends in a '<', whose next byte counts) is looked at byte by byte.
    constexpr std::size_t kBlock = ByteBlock::size();
    if (i + kBlock <= s.size() && plain_block(s.data() + i) && s[i + kBlock - 1] != '<') {
      i += kBlock;
      continue;
    }
    for (const std::size_t block_end = std::min(s.size(), i + kBlock); i < block_end;) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      // ASCII that XML allows, and tags other than <! and <?.
      if (kPlainXmlByte[b] || (b == '<' && i + 1 < s.size() && s[i + 1] != '!' && s[i + 1] != '?')) {
        ++i;
      } else if (b >= 0x80) {
        const std::size_t start = i;
        const char32_t c = next_utf8(s, i);
        if (!xml_char(c))
          throw Malformed("not well-formed XML: character " + code_point_text(c) + " at offset " +
                          std::to_string(start));
      } else if (b == '&') {
        i = check_xml_reference(s, i);
      } else if (b == '<' && at(s, i, "<![CDATA[")) {
        i = skip_to(i + 9, "]]>", "CDATA section");
      } else if (b == '<' && at(s, i, "<!--")) {
        i = skip_to(i + 4, "-->", "comment");
      } else if (b == '<' && at(s, i, "<?")) {
        i = skip_to(i + 2, "?>", "processing instruction");
      } else if (b == '<' && at(s, i, "<!")) {
        throw Malformed("a document type declaration, which AWS replies never carry");
      } else {
        if (!xml_char(b))
          throw Malformed("not well-formed XML: character " + code_point_text(b) + " at offset " + std::to_string(i));
        ++i;
      }
    }
  }
}

// Whitespace-only text is text (a string member of " " is " "); an
// element's first text piece is kept in the element itself, which halves
// the nodes of a typical reply (see xml_text).
constexpr unsigned kXmlParseOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_embed_pcdata;

// A reply's XML document. pugixml's load_buffer copies the text into a
// new allocation for every reply; the text is copied instead into a buffer
// the thread keeps and read there in place, so that neither a small
// reply's allocation nor a large page's fresh memory (its page faults) is
// paid each time. A document read while another is open on the thread
// gets a copy of its own.
class XmlDocument {
 public:
  XmlDocument() = default;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  ~XmlDocument() {
    if (!holds_buffer_) return;
    doc_.reset();
    ThreadBuffer& b = thread_buffer();
    b.in_use = false;
    // Let a thread that once read a very large reply give the memory back.
    if (b.text.capacity() > kKeptCapacity) std::string().swap(b.text);
  }

  pugi::xml_parse_result load(const std::string& body) {
    ThreadBuffer& b = thread_buffer();
    if (b.in_use || body.empty()) return doc_.load_buffer(body.data(), body.size(), kXmlParseOptions, pugi::encoding_utf8);
    b.in_use = holds_buffer_ = true;
    b.text.assign(body);
    return doc_.load_buffer_inplace(b.text.data(), b.text.size(), kXmlParseOptions, pugi::encoding_utf8);
  }

  pugi::xml_node first_child() const { return doc_.first_child(); }

 private:
  static constexpr std::size_t kKeptCapacity = std::size_t{16} << 20;

  struct ThreadBuffer {
    std::string text;
    bool in_use = false;
  };

  static ThreadBuffer& thread_buffer() {
    thread_local ThreadBuffer buffer;
    return buffer;
  }

  pugi::xml_document doc_;
  bool holds_buffer_ = false;
};

pugi::xml_node parse_xml(XmlDocument& doc, const std::string& body) {
  check_xml_text(body);
  const pugi::xml_parse_result r = doc.load(body);
  if (!r) throw Malformed(std::string("invalid XML (") + r.description() + " at offset " + std::to_string(r.offset) + ")");
  // pugixml drops text around the root element without a word.
  const std::size_t first = body.find_first_not_of(" \t\r\n", at(body, 0, "\xEF\xBB\xBF") ? 3 : 0);
  const std::size_t last = body.find_last_not_of(" \t\r\n");
  if (first != std::string::npos && (body[first] != '<' || body[last] != '>'))
    throw Malformed("not well-formed XML: text outside the root element");
  pugi::xml_node root;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      if (root) throw Malformed(std::string("not well-formed XML: a second root element <") + n.name() + ">");
      root = n;
    } else if ((n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) && !blank(n.value())) {
      throw Malformed("not well-formed XML: text outside the root element");
    }
  }
  if (!root) throw Malformed("the XML document has no root element");
  return root;
}

// -------------------------------------------------------------------- JSON

Json json_shape(const Json& v, const ShapeRef& ref, const Where& where);

Json json_structure(const Json& v, const Shape& s, const Where& where) {
  if (s.is_document) return v;
  if (!v.is_object()) throw Malformed(where.str() + ": expected an object, got " + std::string(v.type_name()));
  Json out = Json::object();
  for (const auto& m : s.members) {
    if (bound_outside_body(m.ref)) continue;
    auto it = v.find(m.ref.location_name.empty() ? m.name : m.ref.location_name);
    if (it == v.end() || it->is_null()) continue;
    out[m.name] = json_shape(*it, m.ref, where.member(m.name));
  }
  if (s.is_union && out.empty()) {
    // A member this model does not know: say so rather than return nothing.
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() != "__type" && !it->is_null()) return Json{{"SDK_UNKNOWN_MEMBER", {{"name", it.key()}}}};
  }
  return out;
}

Json json_shape(const Json& v, const ShapeRef& ref, const Where& where) {
  const Shape& s = *ref.shape;
  switch (s.kind) {
    case ShapeKind::structure:
      return json_structure(v, s, where);
    case ShapeKind::list: {
      if (!v.is_array()) throw Malformed(where.str() + ": expected a list, got " + std::string(v.type_name()));
      Json out = Json::array();
      const Where item = where.item();
      for (const auto& e : v)
        if (!e.is_null()) out.push_back(json_shape(e, s.member, item));
      return out;
    }
    case ShapeKind::map: {
      if (!v.is_object()) throw Malformed(where.str() + ": expected a map, got " + std::string(v.type_name()));
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!it->is_null()) out[it.key()] = json_shape(*it, s.value, where.member(it.key()));
      return out;
    }
    case ShapeKind::timestamp: {
      std::optional<wire::Timestamp> ts;
      if (v.is_number() || v.is_string()) ts = wire::timestamp_param(v);
      if (!ts) throw Malformed(where.str() + ": " + v.dump() + " is not a timestamp");
      return wire::format_reply_timestamp(*ts);
    }
    case ShapeKind::blob:
      if (!v.is_string()) throw Malformed(where.str() + ": expected base64 text");
      return scalar_from_text(v.get_ref<const std::string&>(), ref, where);
    case ShapeKind::boolean:
      if (!v.is_boolean()) throw Malformed(where.str() + ": " + v.dump() + " is not a boolean");
      return v;
    case ShapeKind::integer:
      if (!v.is_number_integer()) throw Malformed(where.str() + ": " + v.dump() + " is not an integer");
      return v;
    case ShapeKind::floating:
      if (v.is_number()) return v;
      if (v.is_string()) return scalar_from_text(v.get_ref<const std::string&>(), ref, where);
      throw Malformed(where.str() + ": " + v.dump() + " is not a number");
    default:
      return v;
  }
}

Json parse_json_body(const std::string& body) {
  if (blank(body)) return Json::object();
  check_utf8(body);
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    // A syntax error, or a number no double holds (1e400): nlohmann throws
    // out_of_range for the latter, which is as malformed to us.
    throw Malformed(std::string("invalid JSON (") + e.what() + ")");
  }
}

// ------------------------------------------------------------------ headers

const std::string* header(const HttpResponse& r, const std::string& name) {
  auto it = r.headers.find(text::to_lower(name));
  return it == r.headers.end() ? nullptr : &it->second;
}

// Splits a list header: elements are comma separated, optionally quoted
// with backslash escapes; HTTP dates carry one comma of their own.
std::vector<std::string> split_header_list(const std::string& text, bool http_dates) {
  std::vector<std::string> out;
  if (http_dates) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const auto comma = text.find(',', start);
      parts.push_back(trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    for (std::size_t i = 0; i < parts.size(); i += 2)
      out.push_back(i + 1 < parts.size() ? parts[i] + ", " + parts[i + 1] : parts[i]);
    return out;
  }
  std::size_t i = 0;
  while (i <= text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string item;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        item += text[i++];
      }
      ++i;  // closing quote
      while (i < text.size() && text[i] != ',') ++i;
    } else {
      const auto comma = text.find(',', i);
      item = trim(text.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
      i = comma == std::string::npos ? text.size() : comma;
    }
    out.push_back(item);
    if (i >= text.size()) break;
    ++i;  // the comma
  }
  return out;
}

Json header_value(const std::string& text, const ShapeRef& ref, const Where& where) {
  if (ref.kind() == ShapeKind::list) {
    const ShapeRef& member = ref.shape->member;
    Json out = Json::array();
    const Where item = where.item();
    for (const auto& text_item : split_header_list(text, member.kind() == ShapeKind::timestamp))
      out.push_back(scalar_from_text(text_item, member, item));
    return out;
  }
  if (ref.jsonvalue) {
    // A JSON document in a header travels base64-encoded; it is handed on
    // as its JSON text, the form params take too.
    auto decoded = wire::base64_decode(text);
    if (!decoded) throw Malformed(where.str() + ": not base64 text");
    return *decoded;
  }
  if (ref.type() == "string") return text;
  return scalar_from_text(text, ref, where);
}

// Members bound to headers and the status code, for the REST protocols.
void parse_rest_bindings(const Shape& s, const HttpResponse& r, Json& out) {
  for (const auto& m : s.members) {
    const std::string& loc = m.ref.location;
    const std::string name = m.ref.location_name.empty() && loc != "headers" ? m.name : m.ref.location_name;
    if (loc == "header") {
      const std::string* v = header(r, name);
      if (!v) continue;
      try {
        out[m.name] = header_value(*v, m.ref, Where(m.name));
      } catch (const Malformed&) {
        // Headers carry caller-set values too (S3's Expires is any text);
        // an unreadable one is left out rather than failing the reply.
        logger("aws.protocol")->debug("Ignoring the unreadable {} header of a {} reply", name, s.name);
      }
    } else if (loc == "headers") {
      const std::string prefix = text::to_lower(name);
      Json map = Json::object();
      for (const auto& [k, v] : r.headers)
        if (k.size() >= prefix.size() && k.compare(0, prefix.size(), prefix) == 0)
          map[k.substr(prefix.size())] = header_value(v, m.ref.shape->value, Where(m.name));
      out[m.name] = map;
    } else if (loc == "statusCode") {
      out[m.name] = r.status;
    }
  }
}

// ------------------------------------------------------------------- errors

std::string reason_phrase(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// "aws.protocoltests#FooError:http://internal..." -> "FooError"
std::string clean_error_code(std::string code) {
  if (const auto colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (const auto hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return trim(code);
}

std::string header_request_id(const HttpResponse& r) {
  for (const char* name : {"x-amzn-requestid", "x-amz-request-id", "x-amzn-request-id"})
    if (const std::string* v = header(r, name); v && !v->empty()) return *v;
  return {};
}

bool looks_like_html(std::string_view body) {
  const std::string_view head = wire::trimmed(body.substr(0, 64));
  return starts_with_folded(head, "<html") || starts_with_folded(head, "<!doctype html");
}

struct ErrorInfo {
  std::string code, message, request_id;
};

void xml_error(const std::string& body, ErrorInfo& e) {
  XmlDocument doc;
  pugi::xml_node root = parse_xml(doc, body);
  pugi::xml_node err;
  if (local_name(root.name()) == "Error") {
    err = root;  // S3
  } else if (pugi::xml_node errors = child_named(root, "Errors")) {
    err = child_named(errors, "Error");  // EC2: <Response><Errors><Error>
  } else {
    err = child_named(root, "Error");  // <ErrorResponse><Error>
  }
  if (err) {
    e.code = trim(xml_text(child_named(err, "Code")));
    e.message = xml_text(child_named(err, "Message"));
  }
  for (pugi::xml_node where : {root, err}) {
    if (!where || !e.request_id.empty()) continue;
    for (const char* name : {"RequestId", "RequestID", "requestId"})
      if (pugi::xml_node id = child_named(where, name); id && e.request_id.empty()) e.request_id = trim(xml_text(id));
  }
}

void json_error(const std::string& body, const HttpResponse& r, ErrorInfo& e) {
  const Json j = parse_json_body(body);
  if (const std::string* t = header(r, "x-amzn-errortype"); t && !t->empty()) e.code = clean_error_code(*t);
  if (j.is_object()) {
    for (const char* key : {"__type", "code", "Code"}) {
      auto it = j.find(key);
      if (e.code.empty() && it != j.end() && it->is_string()) e.code = clean_error_code(it->get<std::string>());
    }
    for (const char* key : {"message", "Message", "errorMessage"}) {
      auto it = j.find(key);
      if (e.message.empty() && it != j.end() && it->is_string()) e.message = it->get<std::string>();
    }
  }
}

[[noreturn]] void throw_service_error(const ServiceModel& model, const Operation& op, const HttpResponse& r) {
  ErrorInfo e;
  e.request_id = header_request_id(r);
  const std::string& protocol = model.protocol();
  if (!blank(r.body) && !looks_like_html(r.body)) {
    // An unreadable error body still leaves the status, which says enough.
    try {
      if (protocol == "json" || protocol == "rest-json") {
        json_error(r.body, r, e);
      } else {
        xml_error(r.body, e);
      }
    } catch (const Malformed&) {
      e.code.clear();
      e.message.clear();
    }
  } else if (protocol == "json" || protocol == "rest-json") {
    if (const std::string* t = header(r, "x-amzn-errortype"); t && !t->empty()) e.code = clean_error_code(*t);
  }
  if (e.code.empty()) {
    e.code = std::to_string(r.status);
    if (e.message.empty()) e.message = reason_phrase(r.status);
  }
  throw ServiceError(e.code, e.message, op.name, r.status, e.request_id);
}

// -------------------------------------------------------------- per protocol

// Members that travel in the body (not in headers, the status or the URI).
bool has_body_members(const ShapeRef& output) {
  if (!output) return false;
  for (const auto& m : output.shape->members)
    if (m.ref.location.empty()) return true;
  return false;
}

bool html_content_type(const HttpResponse& r) {
  const std::string* t = header(r, "content-type");
  return t && contains_folded(*t, "text/html");
}

// What no reply of a structured body may be: nothing where the output has
// body members (a 204 says there is none), or an HTML page, such as a
// proxy's or a captive portal's.
void check_structured_body(const Operation& op, const HttpResponse& r, bool expects_members) {
  if (blank(r.body)) {
    if (expects_members && r.status != 204 && op.response_code != 204)
      throw Malformed("the body is empty, but the reply has members");
    return;
  }
  if (looks_like_html(r.body) || html_content_type(r))
    throw Malformed("the body is an HTML page, not the service's reply (a proxy's page?)");
}

Json parse_json_object(const std::string& body) {
  Json j = parse_json_body(body);
  if (!j.is_object()) throw Malformed("the body is a JSON " + std::string(j.type_name()) + ", not an object");
  return j;
}

std::string root_text(pugi::xml_node root) { return std::string("<") + root.name() + ">"; }

Json parse_query(const ServiceModel& model, const Operation& op, const HttpResponse& r, std::string& request_id) {
  Json out = Json::object();
  const bool members = has_body_members(op.output);
  check_structured_body(op, r, members);
  if (blank(r.body)) return out;
  XmlDocument doc;
  pugi::xml_node root = parse_xml(doc, r.body);
  const std::string_view root_name = local_name(root.name());
  constexpr std::string_view kResponse = "Response";
  if (root_name.size() != op.name.size() + kResponse.size() || root_name.substr(0, op.name.size()) != op.name ||
      root_name.substr(op.name.size()) != kResponse)
    throw Malformed("the root element is " + root_text(root) + ", not <" + op.name + "Response>");
  const bool ec2 = model.protocol() == "ec2";
  std::string joined;
  if (ec2) {
    if (pugi::xml_node id = child_named(root, "requestId")) request_id = wire::trimmed(xml_text(id, joined));
  } else if (pugi::xml_node meta = child_named(root, "ResponseMetadata")) {
    if (pugi::xml_node id = child_named(meta, "RequestId")) request_id = wire::trimmed(xml_text(id, joined));
  }
  if (!op.output) return out;
  pugi::xml_node start = root;
  if (!ec2) {
    // Query replies wrap the result in <OperationResult>; the model names
    // the wrapper, and a model that does not gets the usual name.
    const std::string wrapper = op.output.result_wrapper.empty() ? op.name + "Result" : op.output.result_wrapper;
    if (pugi::xml_node w = child_named(root, wrapper)) {
      start = w;
    } else if (!op.output.result_wrapper.empty()) {
      if (members) throw Malformed("the reply has no <" + wrapper + "> element");
      return out;
    }
  }
  return xml_structure(start, *op.output.shape, Where(op.name));
}

Json parse_json_protocol(const Operation& op, const HttpResponse& r) {
  check_structured_body(op, r, has_body_members(op.output));
  if (blank(r.body)) return Json::object();
  const Json body = parse_json_object(r.body);
  if (!op.output) return Json::object();
  return json_structure(body, *op.output.shape, Where(op.name));
}

// The root of a rest-xml body. The models do not name every root element
// (S3's <ListBucketResult>), so a root is checked against the name where
// the model gives one, and is never an error document or a page.
pugi::xml_node rest_xml_root(XmlDocument& doc, const HttpResponse& r, const std::string& expected) {
  pugi::xml_node root = parse_xml(doc, r.body);
  const std::string_view name = local_name(root.name());
  if (name == "Error") {
    const std::string code = trim(xml_text(child_named(root, "Code")));
    throw Malformed("the body is an error document" + (code.empty() ? std::string() : " (" + code + ")"));
  }
  if (text::to_lower(name) == "html") throw Malformed("the body is an HTML page, not the service's reply");
  if (!expected.empty() && name != expected)
    throw Malformed("the root element is " + root_text(root) + ", not <" + expected + ">");
  return root;
}

Json parse_rest(const ServiceModel& model, const Operation& op, const HttpResponse& r) {
  Json out = Json::object();
  const bool xml = model.protocol() == "rest-xml";
  if (!op.output) {
    check_structured_body(op, r, false);
    if (!blank(r.body)) {
      if (xml) {
        XmlDocument doc;
        rest_xml_root(doc, r, "");
      } else {
        parse_json_object(r.body);
      }
    }
    return out;
  }
  const Shape& s = *op.output.shape;
  parse_rest_bindings(s, r, out);

  if (!s.payload.empty()) {
    const Member* payload = s.find_member(s.payload);
    if (!payload) throw Malformed("payload member " + s.payload + " is not a member of " + s.name);
    const std::string& pt = payload->ref.type();
    if (pt == "blob" || pt == "string") {
      // The whole body, as received (a document, an object's bytes...); a
      // stream is there even when empty, other payloads only with a body.
      // Text must be text: a JSON string cannot hold invalid UTF-8.
      if (pt == "string") check_utf8(r.body);
      if (payload->ref.streaming || !r.body.empty()) out[payload->name] = r.body;
      return out;
    }
    // A union or document payload may be absent; a structure is the reply.
    const bool optional = payload->ref.shape->is_union || payload->ref.shape->is_document;
    check_structured_body(op, r, !optional);
    if (!blank(r.body)) {
      if (xml) {
        // Suites and models name payload roots differently; only the kind of
        // document is checked.
        XmlDocument doc;
        pugi::xml_node root = rest_xml_root(doc, r, "");
        out[payload->name] = xml_value(root, payload->ref, Where(op.name).member(payload->name));
      } else {
        out[payload->name] = json_shape(parse_json_body(r.body), payload->ref, Where(op.name).member(payload->name));
      }
    }
    return out;
  }

  check_structured_body(op, r, has_body_members(op.output));
  if (blank(r.body)) return out;
  if (xml) {
    XmlDocument doc;
    pugi::xml_node root = rest_xml_root(doc, r, s.self.location_name);
    Json body = xml_structure(root, s, Where(op.name));
    // A body whose root element is itself the one member (S3's
    // <LocationConstraint>eu-west-1</LocationConstraint>): read the root.
    if (body.empty() && !has_element_children(root)) {
      for (const auto& m : s.members) {
        if (bound_outside_body(m.ref) || xml_member_key(m) != local_name(root.name())) continue;
        std::string text = xml_text(root);
        if (m.ref.type() == "string" && text.empty()) {
          body[m.name] = nullptr;  // as the SDK for Python reports an empty one
        } else if (!is_aggregate(m.ref.kind())) {
          body[m.name] = scalar_from_text(text, m.ref, Where(op.name).member(m.name));
        }
      }
    }
    out.update(body);
  } else {
    out.update(json_structure(parse_json_object(r.body), s, Where(op.name)));
  }
  return out;
}

}  // namespace

Json parse(const ServiceModel& model, const Operation& op, const HttpResponse& r) {
  if (r.status >= 300) throw_service_error(model, op, r);
  const std::string& protocol = model.protocol();
  std::string request_id;
  Json out;
  try {
    if (protocol == "query" || protocol == "ec2") {
      out = parse_query(model, op, r, request_id);
    } else if (protocol == "json") {
      out = parse_json_protocol(op, r);
    } else {
      out = parse_rest(model, op, r);
    }
  } catch (const Malformed& e) {
    throw ServiceError(std::string(kMalformedResponse),
                       "The " + model.info().service + " " + op.name + " reply could not be parsed: " + e.what(),
                       op.name, r.status, request_id.empty() ? header_request_id(r) : request_id);
  }
  if (request_id.empty()) request_id = header_request_id(r);
  Json meta = Json::object();
  if (!request_id.empty()) meta["RequestId"] = std::move(request_id);
  meta["HTTPStatusCode"] = r.status;
  out["ResponseMetadata"] = std::move(meta);
  return out;
}

}  // namespace aws::detail
