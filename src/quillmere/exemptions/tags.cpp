#include "quillmere/exemptions/tags.hpp"

#include <cwctype>
#include <locale.h>
#include <stdexcept>
#include <wctype.h>

#include "quillmere/util/utf8.hpp"

namespace quillmere {
namespace {

// An entry quoted in an error text; bytes that are not UTF-8 must not turn
// the clear error into a JSON encoding one.
std::string quoted(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string entry_field(const nlohmann::json& entry, const char* upper, const char* lower,
                        MissingTagField missing) {
  const nlohmann::json* v = nullptr;
  if (auto it = entry.find(std::string_view(upper)); it != entry.end()) {
    v = &*it;
  } else if (auto it2 = entry.find(std::string_view(lower)); it2 != entry.end()) {
    v = &*it2;
  }
  if (v == nullptr || v->is_null()) {
    if (missing == MissingTagField::AS_EMPTY) return "";
    throw std::invalid_argument(std::string("tag entry without \"") + upper + "\": " + quoted(entry));
  }
  if (!v->is_string()) throw std::invalid_argument(std::string("tag ") + upper + " is not text: " + quoted(entry));
  return v->get<std::string>();
}

// White space as Python's str.isspace() sees it.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// A locale object of our own: the process's global locale stays untouched.
locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t fallback_lower(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;      // Latin-1
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;   // Greek capitals
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;                  // Cyrillic
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp == 0x212A) return 'k';   // KELVIN SIGN
  if (cp == 0x212B) return 0xE5;  // ANGSTROM SIGN
  return cp;
}

char32_t lower_code_point(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 0x20 : cp;
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return fallback_lower(cp);
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

TagMap tags_from_aws(const nlohmann::json& tag_list, MissingTagField missing) {
  TagMap out;
  if (tag_list.is_null()) return out;
  if (tag_list.is_object()) {
    for (const auto& [k, v] : tag_list.items()) {
      if (v.is_null() && missing == MissingTagField::AS_EMPTY) {
        out[k] = "";
        continue;
      }
      if (!v.is_string()) throw std::invalid_argument("tag value of \"" + k + "\" is not text");
      out[k] = v.get<std::string>();
    }
    return out;
  }
  if (!tag_list.is_array()) throw std::invalid_argument("tag list is neither a list nor a map: " + quoted(tag_list));
  for (const auto& entry : tag_list) {
    if (!entry.is_object()) throw std::invalid_argument("tag entry is not a map: " + quoted(entry));
    std::string key = entry_field(entry, "Key", "key", missing);
    out[std::move(key)] = entry_field(entry, "Value", "value", missing);
  }
  return out;
}

const std::vector<std::string>& owner_tag_keys() {
  static const std::vector<std::string> keys{"Owner", "owner", "Team", "team"};
  return keys;
}

const std::vector<std::string>& owner_or_creator_tag_keys() {
  static const std::vector<std::string> keys{"Owner", "owner", "Team", "team", "CreatedBy", "created-by"};
  return keys;
}

bool has_owner_tag(const TagMap& tags, const std::vector<std::string>& keys, OwnerTagTest test) {
  for (const auto& key : keys) {
    const auto it = tags.find(key);
    if (it == tags.end()) continue;
    switch (test) {
      case OwnerTagTest::KEY_PRESENT: return true;
      case OwnerTagTest::NON_EMPTY_VALUE:
        if (!it->second.empty()) return true;
        break;
      case OwnerTagTest::NON_BLANK_VALUE:
        if (!strip_whitespace(it->second).empty()) return true;
        break;
    }
  }
  return false;
}

OwnershipSignal determine_ownership(const TagMap& tags, const std::vector<std::string>& keys, OwnerTagTest test) {
  return has_owner_tag(tags, keys, test) ? OwnershipSignal::OWNED : OwnershipSignal::UNOWNED;
}

OwnershipSignal determine_ownership_non_blank(const TagMap& tags) {
  return determine_ownership(tags, owner_or_creator_tag_keys(), OwnerTagTest::NON_BLANK_VALUE);
}

std::string strip_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decode_utf8_char(text, begin);
    if (!c.valid || !is_unicode_space(c.code_point)) break;
    begin += c.length;
  }
  size_t end = begin;  // end of the last non-space character seen
  for (size_t i = begin; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    i += c.length;
    if (!c.valid || !is_unicode_space(c.code_point)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string lower_case(std::string_view text) {
  std::string out;
  // Tag keys and values are nearly always ASCII: then a plain byte loop.
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    }
    return out;
  }
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    if (!c.valid) {
      out.push_back(text[i]);
    } else if (c.code_point == 0x130) {
      out += "i\u0307";  // LATIN CAPITAL LETTER I WITH DOT ABOVE: full mapping
    } else {
      append_utf8(lower_code_point(c.code_point), out);
    }
    i += c.length;
  }
  return out;
}

}  // namespace quillmere
