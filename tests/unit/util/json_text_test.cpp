#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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
