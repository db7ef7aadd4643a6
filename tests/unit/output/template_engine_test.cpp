/*
 * Checks the template engine by rendering short sources and comparing the resulting text or the
 * error. The tests go through render, which builds a new Environment for each source, so they
 * share no state and can run in any order. Cases that should fail mostly look for a fragment of
 * the TemplateError message, which leaves the rest of its wording free to change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "quillmere/output/template_engine.hpp"

using quillmere::templating::Environment;
using quillmere::templating::TemplateError;
using quillmere::templating::Value;

namespace {
// The name t.j2 is what error messages cite, so the error cases depend on it. The commafy here
// just puts C before the value's JSON, turning 3 into C3, which shows that a filter added by the
// caller is reached.
std::string render(const std::string& src, const Value& ctx = Value::object()) {
  Environment env(".");
  env.add_filter("commafy", [](const Value& v, const std::vector<Value>&) { return Value("C" + v.dump()); });
  return env.render_string(src, ctx, "t.j2");
}
}  // namespace

TEST(TemplateEngine, RendersExpressionsAndFilters) {
  const Value ctx = {{"name", "Ada"},
                     {"n", 3},
                     {"x", 2.5},
                     {"xs", {1, 2, 3}},
                     {"m", {{"a", 1}, {"b", 2}}},
                     {"f", {{"waste", 12.345}}},
                     {"empty", Value::array()}};
  // Expected texts follow Python's rules. With n = 3, n / 2 gives 1.5 and n // 2 gives 1; 2.5 * 2
  // stays a float and prints 5.0; true prints True. An undefined name prints as nothing, and so
  // does a member read from it.
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"Hi {{ name }}!", "Hi Ada!"},
      {"{{ n + 1 }} {{ n / 2 }} {{ n // 2 }} {{ n % 2 }} {{ x * 2 }}", "4 1.5 1 1 5.0"},
      {"{{ f.waste|round(2) }} {{ f['waste']|round }}", "12.35 12.0"},
      {"{{ xs|length }} {{ xs|join(', ') }} {{ xs|first }}-{{ xs|last }} {{ xs|sum }}", "3 1, 2, 3 1-3 6"},
      {"{{ missing }}|{{ missing|default('none') }}|{{ missing.deeper }}", "|none|"},
      {"{{ 'a' ~ n ~ 'b' }} {{ name|upper }} {{ 'hello world'|title }}", "a3b ADA Hello World"},
      {"{{ '%.1f'|format(x) }} {{ '%d%%'|format(x) }}", "2.5 2%"},
      {"{{ 'yes' if n > 2 else 'no' }} {{ 'a' in name|lower }} {{ 4 not in xs }}", "yes True True"},
      {"{{ none }} {{ true }} {{ missing is defined }} {{ name is not none }}", "None True False True"},
      {"{{ n|commafy }}", "C3"},
      {"{{ m.get('a') }} {{ m.get('z', 9) }}", "1 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.src, ctx), c.want) << c.src;
}

TEST(TemplateEngine, ControlFlowAndLoops) {
  const Value ctx = {{"xs", {"a", "b", "c"}}, {"m", {{"k1", 1}, {"k2", 2}}}, {"n", 5}, {"empty", Value::array()}};
  EXPECT_EQ(render("{% for x in xs %}{{ loop.index }}{{ x }}{% if not loop.last %},{% endif %}{% endfor %}", ctx),
            "1a,2b,3c");
  EXPECT_EQ(render("{% for k, v in m.items() %}{{ k }}={{ v }};{% endfor %}", ctx), "k1=1;k2=2;");
  EXPECT_EQ(render("{% for x in empty %}x{% else %}none{% endfor %}", ctx), "none");
  // The condition applies before the loop data is set: dropping b leaves two items, so loop.length
  // reads 2, not 3.
  EXPECT_EQ(render("{% for x in xs if x != 'b' %}{{ x }}{{ loop.length }}{% endfor %}", ctx), "a2c2");
  EXPECT_EQ(render("{% if n > 9 %}big{% elif n > 4 %}mid{% else %}small{% endif %}", ctx), "mid");
  EXPECT_EQ(render("{% set total = n * 2 %}{{ total }}", ctx), "10");
  // A dash trims whitespace on its side of the tag, newlines included. Both sides of the comment
  // and the text before the if are trimmed, while the space in front of c stays.
  EXPECT_EQ(render("a {#- comment -#} b\n  {%- if true %} c{% endif %}"), "ab c");
}

TEST(TemplateEngine, AutoescapesUnlessSafe) {
  const Value ctx = {{"tag", "<script>alert('x')&\"</script>"}};
  EXPECT_EQ(render("{{ tag }}", ctx), "&lt;script&gt;alert(&#39;x&#39;)&amp;&#34;&lt;/script&gt;");
  EXPECT_EQ(render("{{ tag|safe }}", ctx), "<script>alert('x')&\"</script>");
  EXPECT_EQ(render("{{ tag|upper }}", ctx).find('<'), std::string::npos);
}

TEST(TemplateEngine, PrintedValuesCarryNoNulOrBrokenUtf8) {
  // U+FFFD in UTF-8. Each bad byte becomes one of these, so the two-byte overlong form gives two
  // and the three-byte surrogate three. Replacement applies with safe as well, since safe turns
  // off just the escaping.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* name;
    std::string value;
    std::string escaped;
    std::string safe;
  } cases[] = {
      {"NUL", std::string("a\0b", 3), "a" + fffd + "b", "a" + fffd + "b"},
      {"invalid byte next to markup", "\xff<b>", fffd + "&lt;b&gt;", fffd + "<b>"},
      {"truncated sequence", "x\xe2\x80", "x" + fffd + fffd, "x" + fffd + fffd},
      {"overlong form", "\xc0\xbc", fffd + fffd, fffd + fffd},
      {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd, fffd + fffd + fffd},
      {"valid text kept", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    const Value ctx = {{"v", c.value}};
    EXPECT_EQ(render("{{ v }}", ctx), c.escaped) << c.name;
    EXPECT_EQ(render("{{ v|safe }}", ctx), c.safe) << c.name;
    EXPECT_EQ(quillmere::templating::escape_html(c.value), c.escaped) << c.name;
  }
  // tojson of broken text renders instead of failing.
  EXPECT_EQ(render("{{ v|tojson }}", Value{{"v", "a\xff"}}), "&#34;a" + fffd + "&#34;");
}

// The name and line are part of what is checked: in the second case two newlines come before the
// broken expression, hence t.j2:3. Running out of input inside an open block is reported without a
// line.
TEST(TemplateEngine, ErrorsNameTemplateAndLine) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"line1\n{% if x %}\nno end", "t.j2: unexpected end of template"},
      {"a\nb\n{{ 1 + }}", "t.j2:3:"},
      {"{% frobnicate %}", "t.j2:1: unknown tag 'frobnicate'"},
      {"x\n{{ 1 |nosuch }}", "t.j2:2: unknown filter 'nosuch'"},
      {"{{ 'abc' ", "unclosed"},
      {"\n\n{{ 1 / 0 }}", "t.j2:3: division by zero"},
  };
  for (const auto& c : cases) {
    try {
      render(c.src);
      ADD_FAILURE() << "no error for " << c.src;
    } catch (const TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
}

// Nesting deep enough to overflow the stack (a corrupt or hostile template)
// is an error, not a crash; nesting of a sensible depth still renders.
TEST(TemplateEngine, DeepNestingIsAnErrorNotACrash) {
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::ifstream found(QM_SOURCE_DIR "/tests/fixtures/fuzz/template_nested_subscripts.j2");
  // Stops the test if the file is missing, since an empty source would render without an error.
  ASSERT_TRUE(found);
  std::stringstream fuzz_input;  // what the fuzzer found: ~1600 bytes of unclosed subscripts
  fuzz_input << found.rdbuf();
  // After the fuzz input, each source repeats one construct 5000 times. Several are left unclosed,
  // so the depth limit has to trigger before the parser gets to the missing bracket.
  const std::string deep[] = {
      fuzz_input.str(),
      "{{ x" + repeat("[", 5000) + " }}",
      "{{ " + repeat("(", 5000) + "1" + repeat(")", 5000) + " }}",
      "{{ " + repeat("{'a': [", 5000) + " }}",
      "{{ x.f(" + repeat("x.y(", 5000) + " }}",
      "{{ " + repeat("not ", 5000) + "x }}",
      "{{ " + repeat("- ", 5000) + "1 }}",
      "{{ 1" + repeat(" if 1 else 1", 5000) + " }}",
      // Chains deepen the tree without recursing in the parser.
      "{{ 1" + repeat(" + 1", 5000) + " }}",
      "{{ x" + repeat(".a", 5000) + " }}",
      "{{ x" + repeat("|string", 5000) + " }}",
      "{{ x" + repeat(" is defined", 5000) + " }}",
      repeat("{% if 1 %}", 5000) + repeat("{% endif %}", 5000),
      repeat("{% for i in [1] %}", 5000) + repeat("{% endfor %}", 5000),
  };
  for (const auto& src : deep) {
    try {
      render(src);
      ADD_FAILURE() << "no error for " << src.substr(0, 60);
    } catch (const TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
    }
  }
  // The limit must stay above ordinary use: 40 levels still render, and 1 plus forty more ones
  // gives 41.
  EXPECT_EQ(render("{{ " + repeat("(", 40) + "1" + repeat(")", 40) + " }}"), "1");
  EXPECT_EQ(render("{{ 1" + repeat(" + 1", 40) + " }}"), "41");
  EXPECT_EQ(render(repeat("{% if 1 %}", 40) + "x" + repeat("{% endif %}", 40)), "x");
}

// Whole-number arithmetic is exact or an error, never a wrapped number.
TEST(TemplateEngine, IntegerArithmeticNeverWraps) {
  const Value ctx = {{"max", std::numeric_limits<long long>::max()}, {"min", std::numeric_limits<long long>::min()}};
  const char* overflowing[] = {
      "{{ 111111111111111111*111111111111111}}",  // found by fuzzing
      "{{ max + 1 }}",
      "{{ min - 1 }}",
      "{{ -min }}",
      "{{ min // -1 }}",
      "{{ 99999999999999999999 }}",
  };
  for (const char* src : overflowing) {
    try {
      render(src, ctx);
      ADD_FAILURE() << "no error for " << src;
    } catch (const TemplateError& e) {
      EXPECT_TRUE(std::string(e.what()).find("overflow") != std::string::npos ||
                  std::string(e.what()).find("out of range") != std::string::npos)
          << e.what();
    }
  }
  // Values at the very edge must still work. max - 1 + 1 stays in range at each step, and min % -1
  // is 0, though the same operation on a C++ long long is undefined and has to be handled apart.
  EXPECT_EQ(render("{{ max - 1 + 1 }} {{ min % -1 }} {{ -(min + 1) }}", ctx),
            "9223372036854775807 0 9223372036854775807");
}

TEST(TemplateEngine, FormatFilterWritesLongResultsWhole) {
  const std::string long_text(600, 'x');
  const Value ctx = {{"s", long_text}, {"big", 1e300}, {"nan", std::nan("")}};
  // The angle brackets come from the template's own literal, yet the formatted result is escaped
  // as a whole. At 602 characters before escaping, it also shows that nothing is cut.
  EXPECT_EQ(render("{{ '<%s>'|format(s) }}", ctx), "&lt;" + long_text + "&gt;");
  EXPECT_EQ(render("{{ '%.1f'|format(big) }}", ctx).size(), 303u);  // 301 digits, ".0"
  EXPECT_THROW(render("{{ '%d'|format(nan) }}", ctx), TemplateError);
  EXPECT_THROW(render("{{ '%d'|format(big) }}", ctx), TemplateError);
}
