#include "quillmere/util/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/utf8.hpp"

namespace quillmere {

namespace {

using ByteSet = std::array<bool, 256>;

// Bytes the ASCII text writes as they are: printable ASCII but '"' and '\\'.
constexpr ByteSet kAsciiPlain = [] {
  ByteSet set{};
  for (int c = 0x20; c < 0x7f; ++c) set[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return set;
}();

// ASCII bytes the canonical text writes as they are: from the space up, DEL
// too (as dump() writes it), but '"' and '\\'.
constexpr ByteSet kCanonicalPlain = [] {
  ByteSet set{};
  for (int c = 0x20; c < 0x80; ++c) set[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return set;
}();

// Eight bytes at a time, the test that skips long plain runs: whether any
// byte of `w` may need more than being copied, i.e. is a control character,
// '"', '\\', DEL (unless `del_plain`) or part of a multibyte character. It
// never misses one: the lowest such byte always sets its top bit, since no
// borrow reaches it from the plain bytes below.
bool may_need_escape(std::uint64_t w, bool del_plain) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kTops = 0x8080808080808080u;
  const auto has_byte_below = [&](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kTops; };
  const auto has_byte = [&](unsigned char c) { return has_byte_below(w ^ (kOnes * c), 1); };
  std::uint64_t found = (w & kTops) | has_byte_below(w, 0x20) | has_byte('"') | has_byte('\\');
  if (!del_plain) found |= has_byte(0x7f);
  return found != 0;
}

// The first byte at or after `i` that `plain` does not hold.
std::size_t skip_plain(std::string_view s, std::size_t i, const ByteSet& plain) {
  const bool del_plain = plain[0x7f];  // DEL is plain in the canonical text only
  for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (may_need_escape(w, del_plain)) break;
  }
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void append_u_escape(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char text[6] = {'\\', 'u', kHex[(v >> 12) & 0xf], kHex[(v >> 8) & 0xf], kHex[(v >> 4) & 0xf], kHex[v & 0xf]};
  out.append(text, sizeof text);
}

// An ASCII character that is not written as it is: '"', '\\', a control character or DEL.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); break;
    case '\\': out.append("\\\\", 2); break;
    case '\b': out.append("\\b", 2); break;
    case '\f': out.append("\\f", 2); break;
    case '\n': out.append("\\n", 2); break;
    case '\r': out.append("\\r", 2); break;
    case '\t': out.append("\\t", 2); break;
    default: append_u_escape(out, c);
  }
}

// Plain runs are appended whole; the rest is escaped, characters above
// U+FFFF as surrogate pairs.
void write_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = skip_plain(s, 0, kAsciiPlain); i < s.size(); i = skip_plain(s, i, kAsciiPlain)) {
    const auto c = static_cast<unsigned char>(s[i]);
    out.append(s.data() + run, i - run);
    if (c < 0x80) {
      append_escape(out, c);
      ++i;
    } else {
      // A malformed sequence stands for U+FFFD and takes one byte.
      const Utf8Char u = decode_utf8_char(s, i);
      i += u.length;
      const unsigned cp = u.valid ? static_cast<unsigned>(u.code_point) : 0xfffdu;
      if (cp > 0xffff) {
        const unsigned v = cp - 0x10000;
        append_u_escape(out, 0xd800 + (v >> 10));
        append_u_escape(out, 0xdc00 + (v & 0x3ff));
      } else {
        append_u_escape(out, cp);
      }
    }
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

template <typename Integer>
void append_integer(std::string& out, Integer v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Before a member or element: the separator after the previous one and,
// with an indent, a line of its own at `depth`.
void start_item(std::string& out, bool first, int indent, int depth) {
  if (indent < 0) {
    if (!first) out.append(", ", 2);
    return;
  }
  if (!first) out += ',';
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// With an indent, the closing bracket goes on a line of its own at `depth`.
void end_items(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write(std::string& out, const nlohmann::ordered_json& v, int indent, int depth) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary: out.append("null", 4); return;
    case T::boolean:
      if (v.get<bool>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case T::number_integer: append_integer(out, v.get<long long>()); return;
    case T::number_unsigned: append_integer(out, v.get<unsigned long long>()); return;
    case T::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d)) {
        out += py_float_str(d);
      } else {
        out.append("null", 4);
      }
      return;
    }
    case T::string: write_string(out, v.get_ref<const std::string&>()); return;
    case T::array: {
      if (v.empty()) {
        out.append("[]", 2);
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        start_item(out, first, indent, depth + 1);
        first = false;
        write(out, e, indent, depth + 1);
      }
      end_items(out, indent, depth);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out.append("{}", 2);
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        start_item(out, first, indent, depth + 1);
        first = false;
        write_string(out, it.key());
        out.append(": ", 2);
        write(out, it.value(), indent, depth + 1);
      }
      end_items(out, indent, depth);
      out += '}';
      return;
    }
  }
}

// A string as dump() writes one without ensure_ascii: '"', '\\' and control
// characters escaped (\n..., else \u00xx), the rest as it is. False, with
// part of it written, when `s` is not valid UTF-8.
bool write_canonical_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = skip_plain(s, 0, kCanonicalPlain); i < s.size(); i = skip_plain(s, i, kCanonicalPlain)) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {  // written as it is once known to be valid
      const Utf8Char u = decode_utf8_char(s, i);
      if (!u.valid) return false;
      i += u.length;
      continue;
    }
    out.append(s.data() + run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

// Numbers, and strings that are not valid UTF-8, go through nlohmann's own
// serializer (what dump() uses, with the same settings), so that they come
// out as dump() writes them; valid strings are escaped here the same way.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(std::string& out)
      : out_(out),
        scalars_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                 nlohmann::ordered_json::error_handler_t::replace) {}

  // False, with nothing promised about `out`, when a member name is not
  // valid UTF-8: a sorted parse would order it by its U+FFFD form, and two
  // such names could become one.
  bool write(const nlohmann::ordered_json& v) {
    using T = nlohmann::ordered_json::value_t;
    switch (v.type()) {
      case T::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_ += ',';
          first = false;
          if (!write(e)) return false;
        }
        out_ += ']';
        return true;
      }
      case T::string: {
        const std::size_t start = out_.size();
        if (!write_canonical_string(out_, v.get_ref<const std::string&>())) {
          out_.resize(start);
          scalars_.dump(v, false, false, 0);
        }
        return true;
      }
      case T::object: return write_object(v);
      default: scalars_.dump(v, false, false, 0); return true;
    }
  }

 private:
  using Member = std::pair<const std::string*, const nlohmann::ordered_json*>;

  // Members sorted by name. The sorted lists of the objects being written
  // are stacked in one vector, so that nested objects allocate nothing.
  bool write_object(const nlohmann::ordered_json& v) {
    const std::size_t base = sorted_.size();
    for (auto it = v.begin(); it != v.end(); ++it) sorted_.emplace_back(&it.key(), &it.value());
    std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(base), sorted_.end(),
              [](const Member& a, const Member& b) { return *a.first < *b.first; });
    out_ += '{';
    bool ok = true;
    for (std::size_t i = base; ok && i < base + v.size(); ++i) {
      if (i != base) out_ += ',';
      const Member m = sorted_[i];  // a copy: writing the value may grow the stack
      ok = write_canonical_string(out_, *m.first);
      if (ok) {
        out_ += ':';
        ok = write(*m.second);
      }
    }
    sorted_.resize(base);
    out_ += '}';
    return ok;
  }

  std::string& out_;
  nlohmann::detail::serializer<nlohmann::ordered_json> scalars_;
  std::vector<Member> sorted_;
};

}  // namespace

void append_canonical_json_text(std::string& out, const nlohmann::ordered_json& value) {
  const std::size_t start = out.size();
  if (CanonicalWriter(out).write(value)) return;
  // A member name that is not UTF-8 (rare: tag keys from outside): the
  // long way round, which settles its order and any names it merges.
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  out.resize(start);
  out += nlohmann::json::parse(value.dump(-1, ' ', false, kReplace)).dump(-1, ' ', false, kReplace);
}

std::string to_json_text(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value) { write(out, value, -1, 0); }

JsonObjectText::JsonObjectText(std::string& out, int indent) : out_(out), indent_(indent) { out_ += '{'; }

void JsonObjectText::member(const std::string& name, const nlohmann::ordered_json& value) {
  start_item(out_, first_member_, indent_, 1);
  first_member_ = false;
  write_string(out_, name);
  out_.append(": ", 2);
  write(out_, value, indent_, 1);
}

void JsonObjectText::begin_array(const std::string& name) {
  start_item(out_, first_member_, indent_, 1);
  first_member_ = false;
  write_string(out_, name);
  out_.append(": [", 3);
  first_element_ = true;
}

void JsonObjectText::element(const nlohmann::ordered_json& value) {
  start_item(out_, first_element_, indent_, 2);
  first_element_ = false;
  write(out_, value, indent_, 2);
}

void JsonObjectText::end_array() {
  if (!first_element_) end_items(out_, indent_, 1);
  out_ += ']';
}

void JsonObjectText::finish() {
  if (!first_member_) end_items(out_, indent_, 0);
  out_ += '}';
}

}  // namespace quillmere
