#include "quillmere/util/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/utf8.hpp"

namespace quillmere {

namespace {

void write_hex4(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xffffu);
  out += buf;
}

// Printable ASCII other than '"' and '\\': written as it is.
bool plain_char(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

void write_string(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain_char(c)) {
      size_t end = i + 1;
      while (end < s.size() && plain_char(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            write_hex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // A malformed sequence stands for U+FFFD and takes one byte.
    const Utf8Char u = decode_utf8_char(s, i);
    i += u.length;
    const unsigned cp = u.valid ? static_cast<unsigned>(u.code_point) : 0xfffdu;
    if (cp > 0xffff) {
      const unsigned v = cp - 0x10000;
      write_hex4(out, 0xd800 + (v >> 10));
      write_hex4(out, 0xdc00 + (v & 0x3ff));
    } else {
      write_hex4(out, cp);
    }
  }
  out += '"';
}

void write(std::string& out, const nlohmann::ordered_json& v, int indent, int depth) {
  using T = nlohmann::ordered_json::value_t;
  const auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<long long>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<unsigned long long>());
      return;
    case T::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? py_float_str(d) : "null";
      return;
    }
    case T::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        if (indent >= 0) newline(depth + 1);
        write_string(out, it.key());
        out += ": ";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      return;
    }
  }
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
    if (v.type() == T::array) {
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
    if (v.type() == T::string && valid_utf8(v.get_ref<const std::string&>())) {
      write_escaped(v.get_ref<const std::string&>());
      return true;
    }
    if (v.type() != T::object) {
      scalars_.dump(v, false, false, 0);
      return true;
    }
    using Member = std::pair<const std::string*, const nlohmann::ordered_json*>;
    std::vector<Member> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!valid_utf8(it.key())) return false;
      members.emplace_back(&it.key(), &it.value());
    }
    std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return *a.first < *b.first; });
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_ += ',';
      first = false;
      write_escaped(*key);
      out_ += ':';
      if (!write(*value)) return false;
    }
    out_ += '}';
    return true;
  }

 private:
  static bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        continue;
      }
      const Utf8Char c = decode_utf8_char(s, i);
      if (!c.valid) return false;
      i += c.length;
    }
    return true;
  }

  // A valid UTF-8 string as dump() writes one without ensure_ascii: '"',
  // '\\' and control characters escaped (\n..., else \u00xx), the rest as
  // it is.
  void write_escaped(const std::string& s) {
    out_ += '"';
    std::size_t run = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < s.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(s, run, i - run);
      run = i + 1;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out_ += buf;
        }
      }
    }
    out_.append(s, run, s.size() - run);
    out_ += '"';
  }

  std::string& out_;
  nlohmann::detail::serializer<nlohmann::ordered_json> scalars_;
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

}  // namespace quillmere
