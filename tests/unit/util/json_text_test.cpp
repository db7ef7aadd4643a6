#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmere/util/json_text.hpp"

using namespace quillmere;
using OJ = nlohmann::ordered_json;

namespace {

// What the checksum hashed before the one-pass writer: the compact dump,
// parsed as a sorted nlohmann::json and dumped again.
std::string round_trip(const OJ& v) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  return nlohmann::json::parse(v.dump(-1, ' ', false, kReplace)).dump(-1, ' ', false, kReplace);
}

}  // namespace

TEST(CanonicalJsonText, IsTheSortedRoundTripOfTheDump) {
  OJ names = OJ::object();  // insertion order unlike byte order
  for (const char* k : {"z", "B", "a", "\xc3\xa9", "A", "", "a b", "a\x01", "\x7f", "aa", "_"}) names[k] = k;

  const struct Case {
    const char* name;
    OJ value;
  } cases[] = {
      {"member names in byte order", names},
      {"nested", OJ::parse(R"({"y": {"b": [1, {"d": null, "c": true}], "a": {}}, "x": [], "w": [[]]})")},
      {"escapes", OJ{{"s", "quote \" backslash \\ \b\f\n\r\t \x01\x1f \x7f / \xe2\x80\x94 \xf0\x9f\x98\x80"}}},
      {"malformed UTF-8 in values", OJ{{"s", "a\xc3(b\xff\xe2\x80"}, {"t", OJ::array({"\xed\xa0\x80", "\x80"})}}},
      {"integers", OJ::array({0, -1, 42, std::numeric_limits<long long>::min(),
                              std::numeric_limits<unsigned long long>::max()})},
      {"floats", OJ::array({0.1, 5.0, -0.0, 1e-05, 0.0001, 1e15, 1e16, 1e17, 123456789.125, 1.5e300, 5e-324,
                            2.0 / 3.0})},
      {"non-finite", OJ::array({std::nan(""), std::numeric_limits<double>::infinity()})},
      {"scalars at the top", OJ("text")},
      {"empty object", OJ::object()},
      {"malformed UTF-8 in a name", OJ{{"b\xff", 1}, {"a", 2}}},
      {"names that malformed UTF-8 makes one", OJ{{"k\xff", 1}, {"k\xfe", 2}, {"j", OJ{{"\xc0", 3}}}}},
  };
  for (const auto& c : cases) {
    std::string out = "prefix:";
    append_canonical_json_text(out, c.value);
    EXPECT_EQ(out, "prefix:" + round_trip(c.value)) << c.name;
  }
}

// Each awkward byte or character, alone and with plain text around it on
// either side, so that it falls at every place within and across the
// eight-byte steps in which plain runs are skipped.
TEST(JsonText, EscapesEveryCharacterWhereverItFalls) {
  const struct Case {
    std::string text;
    const char* ascii;  // how the scan files write it
  } cases[] = {
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\b", "\\b"},
      {"\f", "\\f"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\x7f", "\\u007f"},
      {" /~", " /~"},
      {"\xc3\xa9", "\\u00e9"},
      {"\xe2\x80\x94", "\\u2014"},
      {"\xef\xbf\xbf", "\\uffff"},
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},  // above U+FFFF: a surrogate pair
      {"\xf4\x8f\xbf\xbf", "\\udbff\\udfff"},
      {"\xff", "\\ufffd"},
      {"\x80", "\\ufffd"},
      {"\xc3", "\\ufffd"},                                   // cut short
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // a surrogate's own bytes
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    for (size_t before = 0; before <= 9; ++before) {
      for (size_t after : {0, 1, 6, 7, 8, 9, 17}) {
        const std::string pre(before, 'a'), post(after, 'b');
        const std::string text = pre + c.text + post;
        const std::string where = "before " + std::to_string(before) + ", after " + std::to_string(after);
        EXPECT_EQ(to_json_text(OJ(text)), "\"" + pre + c.ascii + post + "\"") << c.ascii << ", " << where;

        std::string canonical;
        append_canonical_json_text(canonical, OJ(text));
        EXPECT_EQ(canonical, round_trip(OJ(text))) << c.ascii << ", " << where;

        // Member names take the same escapes (a name that is not UTF-8 takes the long way round).
        const OJ object = {{text, 1}, {"z", 2}};
        EXPECT_EQ(to_json_text(object), "{\"" + pre + c.ascii + post + "\": 1, \"z\": 2}") << c.ascii << ", " << where;
        canonical.clear();
        append_canonical_json_text(canonical, object);
        EXPECT_EQ(canonical, round_trip(object)) << c.ascii << ", " << where;
      }
    }
  }
}

TEST(JsonText, ShapesAndNumbers) {
  const struct Case {
    OJ value;
    int indent;
    const char* text;
  } cases[] = {
      {OJ::object(), -1, "{}"},
      {OJ::array(), -1, "[]"},
      {OJ::object(), 2, "{}"},
      {OJ::array(), 2, "[]"},
      {OJ::parse(R"({"a": {}, "b": [], "c": [{}, []], "d": {"e": [1, {"f": null}]}})"), -1,
       R"({"a": {}, "b": [], "c": [{}, []], "d": {"e": [1, {"f": null}]}})"},
      {OJ::parse(R"({"a": {}, "b": [], "c": [{}, []], "d": {"e": [1, {"f": null}]}})"), 2,
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    {},\n    []\n  ],\n  \"d\": {\n    \"e\": [\n      1,\n"
       "      {\n        \"f\": null\n      }\n    ]\n  }\n}"},
      {OJ::parse(R"([[1], {"k": "v"}])"), 0, "[\n[\n1\n],\n{\n\"k\": \"v\"\n}\n]"},
      {OJ::array({nullptr, true, false}), -1, "[null, true, false]"},
      {OJ::array({0, -1, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(),
                  std::numeric_limits<unsigned long long>::max()}),
       -1, "[0, -1, -9223372036854775808, 9223372036854775807, 18446744073709551615]"},
      {OJ::array({0.0, -0.0, 12.0, 0.1, 1e-05, 0.0001, 1e15, 1e16, 123456789.125, 5e-324, 1.5e300}), -1,
       "[0.0, -0.0, 12.0, 0.1, 1e-05, 0.0001, 1000000000000000.0, 1e+16, 123456789.125, 5e-324, 1.5e+300]"},
      {OJ::array({std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}), -1,
       "[null, null, null]"},
      {OJ(nullptr), 2, "null"},
      {OJ(""), -1, "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value, c.indent), c.text) << c.text;
}

TEST(JsonObjectText, WritesWhatToJsonTextWritesForTheWholeObject) {
  const OJ scalars = OJ::parse(R"({"a": 1, "b": "t\u00e9", "c": {"d": []}})");
  const std::vector<std::vector<OJ>> arrays = {{}, {OJ(1)}, {OJ::parse(R"({"x": [1, {}]})"), OJ::object(), OJ("s")}};
  for (int indent : {-1, 0, 2, 4}) {
    for (const auto& elements : arrays) {
      for (size_t at = 0; at <= scalars.size(); ++at) {  // where the streamed member comes
        OJ whole = OJ::object();
        std::string out = "prefix:";
        JsonObjectText text(out, indent);
        size_t i = 0;
        for (auto it = scalars.begin(); it != scalars.end(); ++it, ++i) {
          if (i == at) {
            whole["items"] = elements;
            text.begin_array("items");
            for (const auto& e : elements) text.element(e);
            text.end_array();
          }
          whole[it.key()] = it.value();
          text.member(it.key(), it.value());
        }
        if (at == scalars.size()) {
          whole["items"] = elements;
          text.begin_array("items");
          for (const auto& e : elements) text.element(e);
          text.end_array();
        }
        text.finish();
        EXPECT_EQ(out, "prefix:" + to_json_text(whole, indent)) << "indent " << indent << ", at " << at;
      }
    }
  }
  for (int indent : {-1, 2}) {
    std::string out;
    JsonObjectText(out, indent).finish();
    EXPECT_EQ(out, "{}");
  }
}

TEST(JsonText, AppendsTheOneLineForm) {
  std::string out = "x";
  append_json_text(out, OJ::parse(R"({"a": [1, 2], "b": "\u00e9"})"));
  EXPECT_EQ(out, "x{\"a\": [1, 2], \"b\": \"\\u00e9\"}");
}
