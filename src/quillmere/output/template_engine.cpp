/*
 * Turns template text and a JSON context into output, in the style of Jinja. The source is cut
 * into text, output tags and block tags, parsed as a whole into nodes that hold expression trees,
 * and only then walked, so a syntax error surfaces before rendering starts. The walk looks names
 * up in a shared stack of scopes: the context at the bottom, a scope for top-level set tags above
 * it, and one more for each loop pass. Output is HTML-escaped unless the value carries the safe
 * mark. A failure while a node is rendered leaves as TemplateError with the template's name and a
 * line.
 */
#include "quillmere/output/template_engine.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "quillmere/util/pyfmt.hpp"
#include "quillmere/util/strings.hpp"
#include "quillmere/util/utf8.hpp"

namespace quillmere::templating {

// Works in one pass, so the "&" of an entity it has just written is not escaped again: "a&b" gives
// "a&amp;b" and nothing longer. Both quote characters are replaced too, so the result can stand
// inside a quoted attribute.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += kReplacementChar; break;
      default:
        if (static_cast<unsigned char>(c) < 0x80) {
          out += c;
        } else {
          // A multi-byte character is copied whole when it decodes; otherwise one replacement
          // character stands for the bytes the decoder covered. Either way i moves on by the
          // decoded length, so the ++i after the switch must be skipped.
          const Utf8Char u = decode_utf8_char(text, i);
          if (u.valid) {
            out.append(text, i, u.length);
          } else {
            out += kReplacementChar;
          }
          i += u.length;
          continue;
        }
    }
    ++i;
  }
  return out;
}

namespace {

// ---------------------------------------------------------------- values

struct Val {
  // Stays null while undefined is set, so code that reads only v treats a missing name like null.
  Value v;
  // Marks text that is already HTML, which an output tag writes without escaping. Filters such as
  // upper and trim pass the mark on, while "~", "+" and member lookups drop it.
  bool safe = false;
  // Keeps a missing name apart from a null: the first prints nothing, the second prints "None".
  bool undefined = false;
};

Val undefined_val() {
  Val u;
  u.undefined = true;
  return u;
}

// Follows Python: a missing name, null, false, zero and an empty string, array or object count as
// false. The string "0" is not empty, so it counts as true.
bool truthy(const Val& x) {
  if (x.undefined) return false;
  const Value& v = x.v;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Declared ahead because the two functions call each other: to_text hands arrays and objects to
// repr, and repr hands numbers, booleans and null back to to_text.
std::string repr(const Value& v);

// Python's str() of a value.
std::string to_text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  if (v.is_number_float()) return py_float_str(v.get<double>());
  return repr(v);
}

// Unlike to_text it puts strings in quotes, which is how they appear inside containers: the array
// ["a", true] becomes "['a', True]".
std::string repr(const Value& v) {
  if (v.is_string()) {
    std::string s = "'";
    for (char c : v.get<std::string>()) {
      if (c == '\'' || c == '\\') s += '\\';
      s += c;
    }
    return s + "'";
  }
  if (v.is_array()) {
    std::string s = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) s += ", ";
      first = false;
      s += repr(e);
    }
    return s + "]";
  }
  if (v.is_object()) {
    std::string s = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) s += ", ";
      first = false;
      s += repr(Value(it.key())) + ": " + repr(it.value());
    }
    return s + "}";
  }
  return to_text(v);
}

// Booleans count as 1 and 0, while null, strings, arrays and objects are refused; `what` names the
// operation in the message. A missing name arrives as null and fails the same way.
double as_double(const Value& v, const std::string& what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw TemplateError(what + ": expected a number, got " + repr(v));
}

// printf of one value into a string of whatever length the result needs.
template <typename T>
std::string c_format(const std::string& spec, T value) {
  // The first call only measures. "%.1f" of 12.34 needs 4 characters, so the buffer gets 5 for the
  // closing zero byte that snprintf writes, and the resize drops that byte again.
  const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
  if (n < 0) throw TemplateError("bad format specification '" + spec + "'");
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), value);
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---------------------------------------------------------------- expressions

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class EK { Literal, Name, Attr, Index, Call, Filter, Unary, Binary, Test, Cond, List, Dict };

// One struct serves every kind, and the order of kids is a contract between parser and eval. Attr,
// Call and Filter keep the value they work on in kid 0, with positional arguments after it; Index
// holds base and key; Cond holds condition, value and alternative; Dict alternates keys and
// values.
struct Expr {
  EK kind;
  std::string op;  // name, attribute, operator, filter or test name
  Value literal;
  std::vector<ExprPtr> kids;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  bool negate = false;
  int depth = 1;  // levels of the tree from this node down
};

// Each level of nesting costs stack when a template is parsed, rendered and
// freed: past this many a template is refused with an error instead of
// overflowing the stack. Our own templates nest a few levels.
constexpr int kMaxNesting = 100;

// Holds one level for as long as it lives and gives it back on every way out, a thrown error
// included. The hundredth level still passes and the next is refused.
class NestingGuard {
 public:
  explicit NestingGuard(int& depth) : depth_(depth) { ++depth_; }
  ~NestingGuard() { --depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool too_deep() const { return depth_ > kMaxNesting; }

 private:
  int& depth_;
};

// A Str token holds its text without the quotes and with escapes resolved, so only the kind tells
// the string "if" from the keyword.
struct Tok {
  enum Kind { Name, Num, Str, Op, End } kind;
  std::string text;
};

class ExprLexer {
 public:
  // All the lexing happens in the constructor, so src need not outlive it; callers then move toks
  // into a parser.
  ExprLexer(const std::string& src, const std::string& where) : s_(src), where_(where) { lex(); }
  std::vector<Tok> toks;

 private:
  void lex() {
    size_t i = 0;
    while (i < s_.size()) {
      const char c = s_[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t j = i;
        while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) ++j;
        toks.push_back({Tok::Name, s_.substr(i, j - i)});
        i = j;
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        size_t j = i;
        while (j < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[j])) || s_[j] == '.' || s_[j] == '_')) {
          // A dot belongs to the number only when a digit follows: "1.5" is one token, while in
          // "3.x" the dot is left to be read as an operator.
          if (s_[j] == '.' && (j + 1 >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[j + 1])))) break;
          ++j;
        }
        toks.push_back({Tok::Num, s_.substr(i, j - i)});
        i = j;
      } else if (c == '"' || c == '\'') {
        std::string out;
        size_t j = i + 1;
        while (j < s_.size() && s_[j] != c) {
          if (s_[j] == '\\' && j + 1 < s_.size()) {
            const char e = s_[++j];
            // After a backslash only n and t are translated; any other character stands for
            // itself, which is how a quote gets into a string delimited by the same quote.
            out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          } else {
            out += s_[j];
          }
          ++j;
        }
        if (j >= s_.size()) throw TemplateError(where_ + ": unterminated string literal");
        toks.push_back({Tok::Str, out});
        i = j + 1;
      } else {
        // Two-character operators are tried first, or "<=" would be read as "<" followed by "=".
        static const char* two[] = {"==", "!=", "<=", ">=", "//", "**"};
        bool matched = false;
        for (const char* t : two) {
          if (s_.compare(i, 2, t) == 0) {
            toks.push_back({Tok::Op, t});
            i += 2;
            matched = true;
            break;
          }
        }
        if (matched) continue;
        if (std::string("+-*/%<>()[]{}.,|:=~").find(c) == std::string::npos) {
          throw TemplateError(where_ + ": unexpected character '" + std::string(1, c) + "'");
        }
        toks.push_back({Tok::Op, std::string(1, c)});
        ++i;
      }
    }
    // The parser relies on this last token: its peek and next fall back on it instead of running
    // past the end.
    toks.push_back({Tok::End, ""});
  }
  const std::string& s_;
  std::string where_;
};

// A recursive descent parser with one method per level of precedence, from ternary as the loosest
// down to primary. Each level takes its operands from the next tighter one, so in "a + b * c" the
// product is grouped first. parse_all insists that every token is used; for and set tags mix
// names, keywords and expressions, so they call the public pieces themselves and check done() at
// the end.
class ExprParser {
 public:
  ExprParser(std::vector<Tok> toks, std::string where) : t_(std::move(toks)), where_(std::move(where)) {}

  ExprPtr parse_all() {
    auto e = parse_expr();
    if (peek().kind != Tok::End) fail("unexpected '" + peek().text + "'");
    return e;
  }
  ExprPtr parse_expr() { return ternary(); }
  // A for-loop iterable must not take a trailing "if" as a conditional expression.
  ExprPtr parse_expr_no_ternary_if() { return or_expr(); }

  // Clamped to the last token, so looking ahead is allowed at any position. This needs a list that
  // is not empty, which the lexer's End token ensures.
  const Tok& peek(size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
  bool at_name(const char* n, size_t ahead = 0) const { return peek(ahead).kind == Tok::Name && peek(ahead).text == n; }
  bool at_op(const char* o) const { return peek().kind == Tok::Op && peek().text == o; }
  Tok next() { return t_[std::min(p_++, t_.size() - 1)]; }
  void expect_op(const char* o) {
    if (!at_op(o)) fail(std::string("expected '") + o + "', got '" + peek().text + "'");
    ++p_;
  }
  std::string expect_name() {
    if (peek().kind != Tok::Name) fail("expected a name, got '" + peek().text + "'");
    return next().text;
  }
  [[noreturn]] void fail(const std::string& msg) const { throw TemplateError(where_ + ": " + msg); }
  bool done() const { return peek().kind == Tok::End; }

 private:
  static ExprPtr make(EK k, std::string op = "") {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->op = std::move(op);
    return e;
  }
  // A kid of `parent`, whose depth it adds to. Loops such as "a + a + ..."
  // deepen the tree without recursing in the parser, so depth is counted here.
  ExprPtr adopted(Expr& parent, ExprPtr kid) const {
    // A leaf has depth 1 and each operator in a chain adds one: "a + a + a" has depth 3. A chain
    // of 99 plus signs reaches 100 and passes, one more is refused.
    parent.depth = std::max(parent.depth, kid->depth + 1);
    if (parent.depth > kMaxNesting) fail("expression nested too deeply");
    return kid;
  }
  ExprPtr binary(std::string op, ExprPtr a, ExprPtr b) {
    auto e = make(EK::Binary, std::move(op));
    e->kids.push_back(adopted(*e, std::move(a)));
    e->kids.push_back(adopted(*e, std::move(b)));
    return e;
  }

  ExprPtr ternary() {
    // Parentheses, brackets and call arguments all come back through here, so this guard bounds
    // their recursion. "((x))" adds no level to the tree, which is why counting depth in adopted
    // is not enough by itself.
    const NestingGuard nest(nesting_);
    if (nest.too_deep()) fail("expression nested too deeply");
    auto a = or_expr();
    if (at_name("if")) {
      ++p_;
      auto cond = or_expr();
      ExprPtr other;
      if (at_name("else")) {
        ++p_;
        // Recursing here makes a chain group to the right: "a if p else b if q else c" tries q
        // only when p is false.
        other = ternary();
      } else {
        other = make(EK::Literal);
      }
      auto e = make(EK::Cond);
      // The condition goes first although it is written second, because eval reads kid 0 as the
      // condition and kid 1 as the value.
      e->kids.push_back(adopted(*e, std::move(cond)));
      e->kids.push_back(adopted(*e, std::move(a)));
      e->kids.push_back(adopted(*e, std::move(other)));
      return e;
    }
    return a;
  }
  ExprPtr or_expr() {
    auto a = and_expr();
    while (at_name("or")) {
      ++p_;
      a = binary("or", std::move(a), and_expr());
    }
    return a;
  }
  ExprPtr and_expr() {
    auto a = not_expr();
    while (at_name("and")) {
      ++p_;
      a = binary("and", std::move(a), not_expr());
    }
    return a;
  }
  // Binds looser than a comparison, so "not a == b" negates the result of the comparison. Repeated
  // "not" recurses without passing through ternary and so needs a guard of its own.
  ExprPtr not_expr() {
    if (at_name("not")) {
      ++p_;
      const NestingGuard nest(nesting_);
      if (nest.too_deep()) fail("expression nested too deeply");
      auto e = make(EK::Unary, "not");
      e->kids.push_back(adopted(*e, not_expr()));
      return e;
    }
    return compare();
  }
  ExprPtr compare() {
    auto a = concat();
    for (;;) {
      if (peek().kind == Tok::Op &&
          (at_op("==") || at_op("!=") || at_op("<") || at_op(">") || at_op("<=") || at_op(">="))) {
        const std::string op = next().text;
        a = binary(op, std::move(a), concat());
      } else if (at_name("in")) {
        ++p_;
        a = binary("in", std::move(a), concat());
      } else if (at_name("not") && at_name("in", 1)) {
        // Needs the second token of lookahead: a "not" that is not followed by "in" does not
        // belong to a comparison and must stay unread.
        p_ += 2;
        a = binary("not in", std::move(a), concat());
      } else if (at_name("is")) {
        ++p_;
        auto e = make(EK::Test);
        if (at_name("not")) {
          ++p_;
          // "is not" becomes a flag on the test node, not a separate "not" around it.
          e->negate = true;
        }
        e->op = expect_name();
        e->kids.push_back(adopted(*e, std::move(a)));
        a = std::move(e);
      } else {
        return a;
      }
    }
  }
  // Binds looser than arithmetic, so "a" ~ 1 + 2 joins "a" with the sum and gives "a3".
  ExprPtr concat() {
    auto a = additive();
    while (at_op("~")) {
      ++p_;
      a = binary("~", std::move(a), additive());
    }
    return a;
  }
  ExprPtr additive() {
    auto a = mult();
    while (at_op("+") || at_op("-")) {
      const std::string op = next().text;
      // The result so far becomes the left operand, so 10 - 4 - 3 is grouped as (10 - 4) - 3 and
      // gives 3.
      a = binary(op, std::move(a), mult());
    }
    return a;
  }
  ExprPtr mult() {
    auto a = unary();
    while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
      const std::string op = next().text;
      a = binary(op, std::move(a), unary());
    }
    return a;
  }
  // A minus applies after any filters on its operand: -5|abs takes the absolute value of 5 first
  // and gives -5. Parentheses are needed to filter the negated value.
  ExprPtr unary() {
    if (at_op("-")) {
      ++p_;
      const NestingGuard nest(nesting_);
      if (nest.too_deep()) fail("expression nested too deeply");
      auto e = make(EK::Unary, "-");
      e->kids.push_back(adopted(*e, unary()));
      return e;
    }
    return filtered();
  }
  void call_args(Expr& e) {
    expect_op("(");
    while (!at_op(")")) {
      // A name directly followed by "=" starts a keyword argument. A comparison such as "a == b"
      // is not mistaken for one, since the lexer makes "==" a single token.
      if (peek().kind == Tok::Name && peek(1).kind == Tok::Op && peek(1).text == "=") {
        std::string name = next().text;
        ++p_;
        e.kwargs.emplace_back(std::move(name), adopted(e, parse_expr()));
      } else {
        e.kids.push_back(adopted(e, parse_expr()));
      }
      if (!at_op(",")) break;
      // The loop test runs again after the comma, so a trailing comma before the closing
      // parenthesis is accepted.
      ++p_;
    }
    expect_op(")");
  }
  ExprPtr filtered() {
    auto a = postfix();
    while (at_op("|")) {
      ++p_;
      auto f = make(EK::Filter, expect_name());
      // The value so far becomes kid 0 of the new filter, so x|trim|upper nests trim inside upper
      // and trim runs first.
      f->kids.push_back(adopted(*f, std::move(a)));
      if (at_op("(")) call_args(*f);
      a = std::move(f);
    }
    return a;
  }
  ExprPtr postfix() {
    auto a = primary();
    for (;;) {
      if (at_op(".")) {
        ++p_;
        auto e = make(EK::Attr, expect_name());
        e->kids.push_back(adopted(*e, std::move(a)));
        a = std::move(e);
      } else if (at_op("[")) {
        ++p_;
        auto e = make(EK::Index);
        e->kids.push_back(adopted(*e, std::move(a)));
        e->kids.push_back(adopted(*e, parse_expr()));
        expect_op("]");
        a = std::move(e);
      } else if (at_op("(")) {
        // There are no free functions: a call must follow ".name". The Attr node just built is
        // taken apart, its name becoming the method and its base kid 0, so the method is not
        // looked up as a member.
        if (a->kind != EK::Attr) fail("only methods can be called");
        auto e = make(EK::Call, a->op);
        e->kids.push_back(adopted(*e, std::move(a->kids[0])));
        call_args(*e);
        a = std::move(e);
      } else {
        return a;
      }
    }
  }
  ExprPtr primary() {
    const Tok t = next();
    if (t.kind == Tok::Num) {
      std::string digits;
      // Underscores only group digits, so 1_000 is read as 1000. A dot decides between a double
      // and a whole number.
      for (char c : t.text)
        if (c != '_') digits += c;
      auto e = make(EK::Literal);
      try {
        if (digits.find('.') != std::string::npos) {
          e->literal = std::stod(digits);
        } else {
          e->literal = std::stoll(digits);
        }
      } catch (const std::out_of_range&) {
        // Turned into a TemplateError here so that a literal too large for its type is reported
        // with the tag's location.
        fail("number out of range: " + t.text);
      }
      return e;
    }
    if (t.kind == Tok::Str) {
      auto e = make(EK::Literal);
      e->literal = t.text;
      return e;
    }
    if (t.kind == Tok::Name) {
      auto e = make(EK::Literal);
      if (t.text == "true" || t.text == "True") {
        e->literal = true;
      } else if (t.text == "false" || t.text == "False") {
        e->literal = false;
      } else if (t.text == "none" || t.text == "None") {
        e->literal = nullptr;
      } else {
        // Any other word is kept as a name and resolved only at render time, so a misspelled
        // variable is not a parse error.
        return make(EK::Name, t.text);
      }
      return e;
    }
    if (t.kind == Tok::Op && t.text == "(") {
      // Parentheses leave no node behind; they only decide the grouping.
      auto e = parse_expr();
      expect_op(")");
      return e;
    }
    if (t.kind == Tok::Op && t.text == "[") {
      auto e = make(EK::List);
      while (!at_op("]")) {
        e->kids.push_back(adopted(*e, parse_expr()));
        if (!at_op(",")) break;
        ++p_;
      }
      expect_op("]");
      return e;
    }
    if (t.kind == Tok::Op && t.text == "{") {
      auto e = make(EK::Dict);
      while (!at_op("}")) {
        // Key and value are pushed as neighbours, which eval relies on when it walks the kids in
        // steps of two.
        e->kids.push_back(adopted(*e, parse_expr()));
        expect_op(":");
        e->kids.push_back(adopted(*e, parse_expr()));
        if (!at_op(",")) break;
        ++p_;
      }
      expect_op("}");
      return e;
    }
    fail(t.kind == Tok::End ? "unexpected end of expression" : "unexpected '" + t.text + "'");
  }

  std::vector<Tok> t_;
  size_t p_ = 0;
  std::string where_;
  int nesting_ = 0;  // recursive descents under way
};

ExprPtr parse_expression(const std::string& src, const std::string& where) {
  ExprLexer lx(src, where);
  ExprParser p(std::move(lx.toks), where);
  return p.parse_all();
}

// ---------------------------------------------------------------- template nodes

struct Node;
using Body = std::vector<std::unique_ptr<Node>>;

enum class NK { Text, Output, If, For, Set };

// One struct for all tags, of which each kind fills only its own fields. The branches hold the if
// and its elifs in written order; line is where the tag opens and serves error messages.
struct Node {
  NK kind;
  int line = 0;
  std::string text;
  ExprPtr expr;                                         // Output, Set, For iterable
  std::vector<std::pair<ExprPtr, Body>> branches;       // If
  Body else_body;                                       // If, For
  Body body;                                            // For
  std::vector<std::string> targets;                     // For, Set
  ExprPtr filter;                                       // For ... if cond
};

// For Var and Block the text is what stands between the delimiters, without them and without trim
// marks. Template comments yield no token at all.
struct RawTok {
  enum Kind { Text, Var, Block } kind;
  std::string text;
  int line;
};

// Counts in the half-open range from `from` to `to`, so neighbouring ranges can be added up
// without counting a newline twice.
int count_lines(const std::string& s, size_t from, size_t to) {
  return static_cast<int>(std::count(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(to), '\n'));
}

// Alternates between a stretch of text and the tag that ends it. A minus just inside a delimiter
// trims the whitespace on that side: "a {{- x -}} b" yields the text "a", the expression x and the
// text "b". Without it the newline after a block tag stays in the output.
std::vector<RawTok> lex_template(const std::string& src, const std::string& name) {
  std::vector<RawTok> out;
  size_t i = 0;
  int line = 1;
  bool strip_next = false;
  while (i < src.size()) {
    // A brace opens a tag only when followed by a second brace, a percent sign or a hash, so
    // single braces, as in CSS, stay text.
    size_t open = src.find('{', i);
    while (open != std::string::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%' &&
           src[open + 1] != '#') {
      open = src.find('{', open + 1);
    }
    // With no tag left, or a lone brace as the last character, the rest of the source is text.
    if (open == std::string::npos || open + 1 >= src.size()) open = src.size();
    std::string text = src.substr(i, open - i);
    if (strip_next) {
      size_t k = 0;
      while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
      text.erase(0, k);
      strip_next = false;
    }
    // A minus directly after the opening is read as the trim mark, so a negative number needs a
    // space before its sign.
    const bool strip_prev = open + 2 < src.size() && src[open + 2] == '-';
    if (strip_prev) {
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    }
    if (!text.empty()) out.push_back({RawTok::Text, text, line});
    // Counted on the source, not on the trimmed text, or each trimmed newline would shift the
    // lines in later errors.
    line += count_lines(src, i, open);
    if (open >= src.size()) break;
    const char kind = src[open + 1];
    const std::string close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    const size_t end = src.find(close, open + 2);
    if (end == std::string::npos) {
      throw TemplateError(name + ":" + std::to_string(line) + ": unclosed '" + src.substr(open, 2) + "'");
    }
    size_t inner_begin = open + 2 + (strip_prev ? 1 : 0);
    size_t inner_end = end;
    // The length check keeps a single minus in an otherwise empty tag from being taken as the mark
    // of both sides.
    if (inner_end > inner_begin && src[inner_end - 1] == '-') {
      --inner_end;
      strip_next = true;
    }
    const std::string inner = src.substr(inner_begin, inner_end - inner_begin);
    if (kind == '{') out.push_back({RawTok::Var, inner, line});
    if (kind == '%') out.push_back({RawTok::Block, inner, line});
    line += count_lines(src, open, end + 2);
    i = end + 2;
  }
  return out;
}

// Builds the node tree by recursive descent over the raw tokens. parse_body reads a run of nodes
// and calls parse_if or parse_for for an opening tag; these call parse_body again with the
// keywords that may end their block.
class TemplateParser {
 public:
  TemplateParser(std::vector<RawTok> toks, std::string name) : t_(std::move(toks)), name_(std::move(name)) {}

  Body parse() {
    std::string stop;
    // With no stop words the body runs to the end of the template, and a stray "endif" or "endfor"
    // is refused as an unknown tag.
    Body b = parse_body({}, stop);
    return b;
  }

 private:
  std::string where(int line) const { return name_ + ":" + std::to_string(line); }

  // Skips leading whitespace and returns the run of letters, digits and underscores; `rest`
  // receives everything after it, such as the condition of an if.
  static std::string first_word(const std::string& s, std::string& rest) {
    size_t a = 0;
    while (a < s.size() && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    size_t b = a;
    while (b < s.size() && (std::isalnum(static_cast<unsigned char>(s[b])) || s[b] == '_')) ++b;
    rest = s.substr(b);
    return s.substr(a, b - a);
  }

  // Parses until one of `stops` is met; `stopped` receives the keyword and the
  // rest of that block tag is left in last_rest_.
  Body parse_body(const std::vector<std::string>& stops, std::string& stopped) {
    Body body;
    while (p_ < t_.size()) {
      // The reference stays valid through the nested parse calls below, because the token list
      // does not change after construction.
      const RawTok& tok = t_[p_++];
      if (tok.kind == RawTok::Text) {
        auto n = std::make_unique<Node>();
        n->kind = NK::Text;
        n->text = tok.text;
        body.push_back(std::move(n));
      } else if (tok.kind == RawTok::Var) {
        auto n = std::make_unique<Node>();
        n->kind = NK::Output;
        n->line = tok.line;
        n->expr = parse_expression(tok.text, where(tok.line));
        body.push_back(std::move(n));
      } else {
        std::string rest;
        const std::string kw = first_word(tok.text, rest);
        if (std::find(stops.begin(), stops.end(), kw) != stops.end()) {
          stopped = kw;
          // Both fields are shared by all nesting levels and overwritten by the next stop tag, so
          // a caller must read them right after parse_body returns.
          last_rest_ = rest;
          last_line_ = tok.line;
          return body;
        }
        if (kw == "if") {
          body.push_back(parse_if(rest, tok.line));
        } else if (kw == "for") {
          body.push_back(parse_for(rest, tok.line));
        } else if (kw == "set") {
          body.push_back(parse_set(rest, tok.line));
        } else {
          throw TemplateError(where(tok.line) + ": unknown tag '" + kw + "'");
        }
      }
    }
    if (!stops.empty()) {
      // The message names the last stop word, so each caller lists the tag that closes its block
      // last.
      throw TemplateError(name_ + ": unexpected end of template, expected '" + stops.back() + "'");
    }
    return body;
  }

  // Loops once for the if and once for each elif, collecting pairs of condition and body. An else
  // is read with "endif" as its only stop word, so no further elif can follow it.
  std::unique_ptr<Node> parse_if(const std::string& cond, int line) {
    const NestingGuard nest(nesting_);
    if (nest.too_deep()) throw TemplateError(where(line) + ": blocks nested too deeply");
    auto n = std::make_unique<Node>();
    n->kind = NK::If;
    n->line = line;
    std::string c = cond;
    int cline = line;
    for (;;) {
      auto e = parse_expression(c, where(cline));
      std::string stopped;
      Body b = parse_body({"elif", "else", "endif"}, stopped);
      n->branches.emplace_back(std::move(e), std::move(b));
      if (stopped == "elif") {
        // The condition of the elif and its line were left behind by parse_body; the line makes an
        // error in it point to the elif and not to the if.
        c = last_rest_;
        cline = last_line_;
        continue;
      }
      if (stopped == "else") {
        std::string s2;
        n->else_body = parse_body({"endif"}, s2);
      }
      return n;
    }
  }

  // Reads one or more names separated by commas, "in", the iterable and an optional filter
  // condition, then the body up to "else" or "endfor". The else body is rendered when no item is
  // left to loop over.
  std::unique_ptr<Node> parse_for(const std::string& spec, int line) {
    const NestingGuard nest(nesting_);
    if (nest.too_deep()) throw TemplateError(where(line) + ": blocks nested too deeply");
    auto n = std::make_unique<Node>();
    n->kind = NK::For;
    n->line = line;
    ExprLexer lx(spec, where(line));
    ExprParser p(std::move(lx.toks), where(line));
    n->targets.push_back(p.expect_name());
    while (p.at_op(",")) {
      p.next();
      n->targets.push_back(p.expect_name());
    }
    if (!p.at_name("in")) p.fail("expected 'in' in for loop");
    p.next();
    n->expr = p.parse_expr_no_ternary_if();
    if (p.at_name("if")) {
      p.next();
      n->filter = p.parse_expr();
    }
    // Without this check leftover words after the iterable or the filter would be dropped
    // silently.
    if (!p.done()) p.fail("unexpected '" + p.peek().text + "' in for loop");
    std::string stopped;
    n->body = parse_body({"else", "endfor"}, stopped);
    if (stopped == "else") {
      std::string s2;
      n->else_body = parse_body({"endfor"}, s2);
    }
    return n;
  }

  // Takes one name and a full expression, so a conditional value is allowed here. There is no
  // block to close and therefore no nesting to count.
  std::unique_ptr<Node> parse_set(const std::string& spec, int line) {
    auto n = std::make_unique<Node>();
    n->kind = NK::Set;
    n->line = line;
    ExprLexer lx(spec, where(line));
    ExprParser p(std::move(lx.toks), where(line));
    n->targets.push_back(p.expect_name());
    p.expect_op("=");
    n->expr = p.parse_expr();
    if (!p.done()) p.fail("unexpected '" + p.peek().text + "'");
    return n;
  }

  std::vector<RawTok> t_;
  size_t p_ = 0;
  std::string name_;
  std::string last_rest_;
  int last_line_ = 0;
  int nesting_ = 0;  // blocks open
};

// ---------------------------------------------------------------- evaluation

class Renderer {
 public:
  // Holds the filters by reference, so the map must outlive the renderer; render_string uses it
  // only within its own call.
  Renderer(const std::map<std::string, Filter>& filters, std::string name) : filters_(filters), name_(std::move(name)) {}

  void render(const Body& body, std::vector<Value>& scopes, std::string& out) {
    for (const auto& n : body) render_node(*n, scopes, out);
  }

 private:
  std::string where(int line) const { return name_ + ":" + std::to_string(line); }

  void render_node(const Node& n, std::vector<Value>& scopes, std::string& out) {
    try {
      switch (n.kind) {
        case NK::Text:
          out += n.text;
          break;
        case NK::Output: {
          const Val v = eval(*n.expr, scopes);
          // A missing name prints nothing and is no error, whereas null goes on to to_text and
          // prints "None".
          if (v.undefined) break;
          const std::string s = to_text(v.v);
          // Escaping repairs invalid UTF-8 on its way; text marked safe is not escaped, so it goes
          // through clean_utf8 instead.
          out += v.safe ? clean_utf8(s) : escape_html(s);
          break;
        }
        case NK::If:
          for (const auto& [cond, body] : n.branches) {
            if (truthy(eval(*cond, scopes))) {
              render(body, scopes, out);
              // Leaves the whole function after the first branch that holds. A break would only
              // end the loop over branches and then render the else body as well.
              return;
            }
          }
          render(n.else_body, scopes, out);
          break;
        case NK::Set:
          // Writes to the innermost scope. Inside a loop the name is gone after that pass, and it
          // hides an outer name instead of changing it; an if opens no scope, so a name set there
          // stays visible after the block.
          scopes.back()[n.targets[0]] = eval(*n.expr, scopes).v;
          break;
        case NK::For:
          render_for(n, scopes, out);
          break;
      }
    } catch (const TemplateError& e) {
      // An error that already starts with the template's name comes from a node further in and
      // keeps that closer line; only errors without a location get this node's line.
      if (std::string(e.what()).rfind(name_ + ":", 0) == 0) throw;
      throw TemplateError(where(n.line) + ": " + e.what());
    } catch (const std::exception& e) {
      throw TemplateError(where(n.line) + ": " + e.what());
    }
  }

  void render_for(const Node& n, std::vector<Value>& scopes, std::string& out) {
    const Val it = eval(*n.expr, scopes);
    std::vector<Value> items;
    // Items are copied into a list first. An object yields its keys, a missing name or null yields
    // nothing and so leads to the else body, and anything else is an error.
    if (it.v.is_array()) {
      for (const auto& e : it.v) items.push_back(e);
    } else if (it.v.is_object()) {
      for (auto i = it.v.begin(); i != it.v.end(); ++i) items.emplace_back(i.key());
    } else if (!it.undefined && !it.v.is_null()) {
      throw TemplateError(where(n.line) + ": cannot loop over " + repr(it.v));
    }
    // Bind targets into a fresh scope; filter first so loop.length counts kept items.
    auto bind = [&](Value& scope, const Value& item) {
      if (n.targets.size() == 1) {
        scope[n.targets[0]] = item;
      } else {
        // Several targets need an array of exactly that many elements, such as the [key, value]
        // pairs that items() returns.
        if (!item.is_array() || item.size() != n.targets.size()) {
          throw TemplateError(where(n.line) + ": cannot unpack " + repr(item));
        }
        for (size_t k = 0; k < n.targets.size(); ++k) scope[n.targets[k]] = item[k];
      }
    };
    if (n.filter) {
      std::vector<Value> kept;
      for (const auto& item : items) {
        // The condition sees the targets through a scope of its own, removed before the next item.
        // The loop variable of this loop does not exist yet at this point.
        Value scope = Value::object();
        bind(scope, item);
        scopes.push_back(std::move(scope));
        const bool keep = truthy(eval(*n.filter, scopes));
        scopes.pop_back();
        if (keep) kept.push_back(item);
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      render(n.else_body, scopes, out);
      return;
    }
    const size_t len = items.size();
    for (size_t i = 0; i < len; ++i) {
      Value scope = Value::object();
      bind(scope, items[i]);
      // Set after the targets, so it replaces a target called "loop". For the first of 3 items
      // index is 1, index0 is 0, revindex is 3 and revindex0 is 2.
      scope["loop"] = Value{{"index", i + 1},  {"index0", i},           {"revindex", len - i},
                            {"revindex0", len - i - 1}, {"first", i == 0}, {"last", i + 1 == len},
                            {"length", len}};
      scopes.push_back(std::move(scope));
      render(n.body, scopes, out);
      scopes.pop_back();
    }
  }

  // Searches from the innermost scope outwards, so a loop target or a set name hides a context
  // entry of the same name.
  static Val lookup(const std::vector<Value>& scopes, const std::string& name) {
    for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
      auto f = s->find(name);
      if (f != s->end()) return Val{*f};
    }
    return undefined_val();
  }

  // Serves both x.name and x["name"], which therefore mean the same. A missing key, an index out
  // of range or a base of another type gives undefined, so a chain such as a.b.c does not fail
  // when b is absent.
  static Val member(const Val& base, const Value& key) {
    if (base.undefined) return undefined_val();
    const Value& b = base.v;
    if (b.is_object() && key.is_string()) {
      auto f = b.find(key.get<std::string>());
      if (f != b.end()) return Val{*f};
      return undefined_val();
    }
    if (b.is_array() && key.is_number_integer()) {
      long long i = key.get<long long>();
      const long long n = static_cast<long long>(b.size());
      // A negative index counts from the end: -1 in an array of 3 becomes 2, while -4 becomes -1
      // and is undefined.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return undefined_val();
      return Val{b[static_cast<size_t>(i)]};
    }
    return undefined_val();
  }

  // Whole numbers stay exact or fail: a result past long long is an error, never a wrapped number.
  static Value exact(const std::string& op, long long a, long long b) {
    long long r = 0;
    // The builtins report whether the exact result fits, without relying on a signed overflow,
    // which C++ leaves undefined.
    const bool overflow = op == "+"   ? __builtin_add_overflow(a, b, &r)
                          : op == "-" ? __builtin_sub_overflow(a, b, &r)
                                      : __builtin_mul_overflow(a, b, &r);
    if (overflow) throw TemplateError("integer overflow in '" + op + "'");
    return r;
  }

  static Value arith(const std::string& op, const Value& a, const Value& b) {
    if (op == "+" && a.is_string() && b.is_string()) return a.get<std::string>() + b.get<std::string>();
    if (op == "+" && a.is_array() && b.is_array()) {
      Value r = a;
      for (const auto& e : b) r.push_back(e);
      return r;
    }
    // Two integers are computed from the original values, because a double holds whole numbers
    // exactly only up to 2^53. The conversions below still run for them: they refuse operands that
    // are not numbers, and y serves the zero test.
    const bool ints = a.is_number_integer() && b.is_number_integer();
    const double x = as_double(a, "'" + op + "'");
    const double y = as_double(b, "'" + op + "'");
    if (ints && (op == "+" || op == "-" || op == "*")) return exact(op, a.get<long long>(), b.get<long long>());
    if (op == "+") return x + y;
    if (op == "-") return x - y;
    if (op == "*") return x * y;
    // Reached only by the three dividing operators, so one test covers "/", "//" and "%".
    if (y == 0.0) throw TemplateError("division by zero");
    // Gives a double even for two integers: 7 / 2 is 3.5.
    if (op == "/") return x / y;
    if (op == "//") {
      if (ints) {
        // The one integer quotient that does not fit: the negated minimum is one more than the
        // largest long long.
        if (a.get<long long>() == std::numeric_limits<long long>::min() && b.get<long long>() == -1) {
          throw TemplateError("integer overflow in '//'");
        }
        return floor_div(a.get<long long>(), b.get<long long>());
      }
      return std::floor(x / y);
    }
    if (op == "%") {
      if (ints) return floor_mod(a.get<long long>(), b.get<long long>());
      // The result takes the sign of the divisor, unlike fmod: for -7.5 % 2.0 the floor of -3.75
      // is -4, and -7.5 + 8 gives 0.5.
      return x - y * std::floor(x / y);
    }
    throw TemplateError("unknown operator " + op);
  }

  static bool equal(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
  }

  // Only the sign of the result has a meaning. Numbers compare across integer and double, strings
  // byte by byte, and a mixed pair is an error, so comparing a missing name fails too.
  static int order(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
      const double x = a.get<double>(), y = b.get<double>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) return a.get<std::string>().compare(b.get<std::string>());
    throw TemplateError("cannot compare " + repr(a) + " and " + repr(b));
  }

  // Looks for a substring in a string, an equal element in an array and a key in an object. Any
  // other pairing is false and not an error, so "x in missing" is false and "x not in missing" is
  // true.
  static bool contains(const Value& hay, const Value& needle) {
    if (hay.is_string() && needle.is_string()) {
      return hay.get<std::string>().find(needle.get<std::string>()) != std::string::npos;
    }
    if (hay.is_array()) {
      return std::any_of(hay.begin(), hay.end(), [&](const Value& e) { return equal(e, needle); });
    }
    if (hay.is_object() && needle.is_string()) return hay.contains(needle.get<std::string>());
    return false;
  }

  // Walks the tree recursively; the parser's depth limit bounds this recursion too. Unknown tests,
  // methods and filters are detected only here, so a misspelled one in a branch that is not taken
  // goes unnoticed.
  Val eval(const Expr& e, std::vector<Value>& scopes) {
    switch (e.kind) {
      case EK::Literal:
        return Val{e.literal};
      case EK::Name:
        return lookup(scopes, e.op);
      case EK::Attr:
        return member(eval(*e.kids[0], scopes), Value(e.op));
      case EK::Index:
        return member(eval(*e.kids[0], scopes), eval(*e.kids[1], scopes).v);
      case EK::List: {
        Value arr = Value::array();
        for (const auto& k : e.kids) arr.push_back(eval(*k, scopes).v);
        return Val{arr};
      }
      case EK::Dict: {
        Value obj = Value::object();
        for (size_t i = 0; i + 1 < e.kids.size(); i += 2) {
          // Keys are turned into text, so the literal {1: "a"} stores its value under "1".
          obj[to_text(eval(*e.kids[i], scopes).v)] = eval(*e.kids[i + 1], scopes).v;
        }
        return Val{obj};
      }
      case EK::Cond:
        // Only the chosen side is evaluated, so an error in the other one does not occur.
        return truthy(eval(*e.kids[0], scopes)) ? eval(*e.kids[1], scopes) : eval(*e.kids[2], scopes);
      case EK::Unary: {
        const Val v = eval(*e.kids[0], scopes);
        if (e.op == "not") return Val{!truthy(v)};
        if (v.v.is_number_integer()) {
          const long long n = v.v.get<long long>();
          // The minimum has no positive counterpart in long long, so negating it would overflow.
          if (n == std::numeric_limits<long long>::min()) throw TemplateError("integer overflow in unary '-'");
          return Val{-n};
        }
        return Val{-as_double(v.v, "unary '-'")};
      }
      case EK::Binary: {
        if (e.op == "and") {
          Val a = eval(*e.kids[0], scopes);
          // Like Python, "and" and "or" return one of the operands and not a boolean: "" or "n/a"
          // gives "n/a". The right side is evaluated only when the left does not decide, and the
          // safe mark of the returned operand is kept.
          return truthy(a) ? eval(*e.kids[1], scopes) : a;
        }
        if (e.op == "or") {
          Val a = eval(*e.kids[0], scopes);
          return truthy(a) ? a : eval(*e.kids[1], scopes);
        }
        const Val a = eval(*e.kids[0], scopes);
        const Val b = eval(*e.kids[1], scopes);
        // A missing operand joins as nothing. The result is not marked safe even when both parts
        // were, so an output tag escapes it.
        if (e.op == "~") return Val{(a.undefined ? "" : to_text(a.v)) + (b.undefined ? "" : to_text(b.v))};
        // Missing equals missing but not null, although both hold a null value.
        if (e.op == "==") return Val{a.undefined == b.undefined && equal(a.v, b.v)};
        if (e.op == "!=") return Val{!(a.undefined == b.undefined && equal(a.v, b.v))};
        if (e.op == "<") return Val{order(a.v, b.v) < 0};
        if (e.op == ">") return Val{order(a.v, b.v) > 0};
        if (e.op == "<=") return Val{order(a.v, b.v) <= 0};
        if (e.op == ">=") return Val{order(a.v, b.v) >= 0};
        if (e.op == "in") return Val{contains(b.v, a.v)};
        if (e.op == "not in") return Val{!contains(b.v, a.v)};
        return Val{arith(e.op, a.v, b.v)};
      }
      case EK::Test: {
        const Val v = eval(*e.kids[0], scopes);
        bool r;
        if (e.op == "defined") {
          r = !v.undefined;
        } else if (e.op == "none") {
          r = !v.undefined && v.v.is_null();
        } else if (e.op == "number") {
          r = !v.undefined && v.v.is_number();
        } else if (e.op == "string") {
          r = !v.undefined && v.v.is_string();
        } else {
          throw TemplateError("unknown test '" + e.op + "'");
        }
        return Val{e.negate ? !r : r};
      }
      case EK::Call:
        return call_method(e, scopes);
      case EK::Filter:
        return apply_filter(e, scopes);
    }
    return undefined_val();
  }

  // Evaluates the base and the positional arguments first, then picks the method by name.
  Val call_method(const Expr& e, std::vector<Value>& scopes) {
    const Val base = eval(*e.kids[0], scopes);
    std::vector<Value> args;
    for (size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i], scopes).v);
    const Value& b = base.v;
    if (e.op == "items" || e.op == "keys" || e.op == "values") {
      Value out = Value::array();
      // Any other base, a missing name included, gives an empty array, so a loop over it goes to
      // its else body.
      if (b.is_object()) {
        for (auto it = b.begin(); it != b.end(); ++it) {
          if (e.op == "items") out.push_back(Value::array({it.key(), it.value()}));
          if (e.op == "keys") out.push_back(it.key());
          if (e.op == "values") out.push_back(it.value());
        }
      }
      return Val{out};
    }
    if (e.op == "get") {
      if (args.empty()) throw TemplateError("get() needs a key");
      const Val m = member(base, args[0]);
      // The second argument, or null without one, is returned only when the key is absent. A key
      // that is present with a null value returns that null.
      if (m.undefined) return Val{args.size() > 1 ? args[1] : Value(nullptr)};
      return m;
    }
    throw TemplateError("unknown method '" + e.op + "'");
  }

  // Evaluates the input and all arguments, then compares the name against the built-in filters one
  // by one. The order matters: safe, escape and default accept a missing input, everything after
  // them refuses it.
  Val apply_filter(const Expr& e, std::vector<Value>& scopes) {
    const Val in = eval(*e.kids[0], scopes);
    std::vector<Value> args;
    for (size_t i = 1; i < e.kids.size(); ++i) args.push_back(eval(*e.kids[i], scopes).v);
    std::map<std::string, Value> kw;
    for (const auto& [k, x] : e.kwargs) kw[k] = eval(*x, scopes).v;
    const std::string& f = e.op;
    const Value& v = in.v;
    // A positional argument wins over a keyword argument of the same meaning; without either, the
    // default given here is used.
    auto arg = [&](size_t i, const char* name, Value dflt) -> Value {
      if (i < args.size()) return args[i];
      auto k = kw.find(name);
      return k == kw.end() ? dflt : k->second;
    };
    if (f == "safe") return Val{in.undefined ? Value("") : v, true};
    // Escapes now and marks the result safe, so that the output tag does not escape it a second
    // time.
    if (f == "e" || f == "escape") return Val{escape_html(in.undefined ? "" : to_text(v)), true};
    if (f == "default" || f == "d") {
      // By default only a missing input is replaced, so null, 0 and "" pass through. With true as
      // second argument every value that counts as false is replaced.
      const bool use = in.undefined || (arg(1, "boolean", false).get<bool>() && !truthy(in));
      return use ? Val{arg(0, "default_value", "")} : in;
    }
    if (in.undefined) throw TemplateError("filter '" + f + "' applied to an undefined value");
    if (f == "length" || f == "count") {
      // The length of a string is its number of bytes.
      if (v.is_string()) return Val{static_cast<long long>(v.get<std::string>().size())};
      if (v.is_array() || v.is_object()) return Val{static_cast<long long>(v.size())};
      throw TemplateError("object has no length: " + repr(v));
    }
    if (f == "upper" || f == "lower") {
      const std::string s = to_text(v);
      return Val{f == "upper" ? to_upper(s) : to_lower(s), in.safe};
    }
    if (f == "title" || f == "capitalize") {
      std::string s = to_text(v);
      bool start = true;
      // Both filters lower the letters they do not raise. title starts again after each character
      // that is not a letter, capitalize does not: "cost GAPS" gives "Cost Gaps" and "Cost gaps".
      for (auto& c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
          c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
          start = false;
        } else if (f == "title") {
          start = true;
        }
      }
      return Val{s, in.safe};
    }
    if (f == "trim") return Val{trim(to_text(v)), in.safe};
    if (f == "round") {
      const int prec = static_cast<int>(arg(0, "precision", 0).get<long long>());
      return Val{py_round(as_double(v, "round"), prec)};
    }
    if (f == "int") {
      // A string is read as a double and cut toward zero, so "3.9" gives 3; one that holds no
      // number gives 0. The float filter below throws for such a string instead.
      if (v.is_string()) {
        try {
          return Val{static_cast<long long>(std::stod(v.get<std::string>()))};
        } catch (const std::exception&) {
          return Val{0};
        }
      }
      return Val{static_cast<long long>(as_double(v, "int"))};
    }
    if (f == "float") return Val{v.is_string() ? std::stod(v.get<std::string>()) : as_double(v, "float")};
    if (f == "abs") return Val{v.is_number_integer() ? Value(std::llabs(v.get<long long>())) : Value(std::fabs(as_double(v, "abs")))};
    if (f == "string") return Val{to_text(v), in.safe};
    if (f == "list") {
      if (v.is_array()) return in;
      Value out = Value::array();
      if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
      } else if (v.is_string()) {
        for (char c : v.get<std::string>()) out.push_back(std::string(1, c));
      }
      return Val{out};
    }
    if (f == "first" || f == "last") {
      if (!v.is_array() || v.empty()) return undefined_val();
      return Val{f == "first" ? v.front() : v.back()};
    }
    if (f == "join") {
      const std::string sep = to_text(arg(0, "d", ""));
      std::string s;
      bool first = true;
      for (const auto& x : v) {
        if (!first) s += sep;
        first = false;
        s += to_text(x);
      }
      return Val{s, in.safe};
    }
    if (f == "replace") {
      std::string s = to_text(v);
      const std::string a = to_text(arg(0, "old", "")), b = to_text(arg(1, "new", ""));
      // An empty search text is skipped, as find would succeed at each position and the loop would
      // not end.
      if (!a.empty()) {
        size_t pos = 0;
        while ((pos = s.find(a, pos)) != std::string::npos) {
          s.replace(pos, a.size(), b);
          // Continues behind the inserted text, so replacing "a" with "aa" does not find its own
          // output again.
          pos += b.size();
        }
      }
      return Val{s};
    }
    if (f == "sum") {
      const Value attr = arg(0, "attribute", nullptr);
      double total = 0;
      bool ints = true;
      long long itotal = 0;
      for (const auto& x : v) {
        // With an attribute, an item that lacks it counts as 0.
        const Value& y = attr.is_string() ? x.value(attr.get<std::string>(), Value(0)) : x;
        if (y.is_null()) continue;
        if (!y.is_number_integer()) ints = false;
        total += as_double(y, "sum");
        if (y.is_number_integer()) itotal += y.get<long long>();
      }
      // The sum stays an integer while every item that is not null is one: [1, 2] gives 3 and [1,
      // 2.5] gives 3.5. Without items it is the integer 0.
      return Val{ints ? Value(itotal) : Value(total)};
    }
    if (f == "sort") {
      Value arr = v.is_array() ? v : Value::array();
      const Value attr = arg(1, "attribute", nullptr);
      const bool reverse = arg(0, "reverse", false).get<bool>();
      std::vector<Value> items(arr.begin(), arr.end());
      std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
        const Value& x = attr.is_string() ? a[attr.get<std::string>()] : a;
        const Value& y = attr.is_string() ? b[attr.get<std::string>()] : b;
        // Reversing swaps the arguments instead of negating the result. Negation would call equal
        // items smaller than each other, which breaks the strict order that stable_sort needs;
        // this way ties keep their original order in both directions.
        return reverse ? order(y, x) < 0 : order(x, y) < 0;
      });
      return Val{Value(items)};
    }
    if (f == "truncate") {
      const size_t n = static_cast<size_t>(arg(0, "length", 255).get<long long>());
      std::string s = to_text(v);
      // The limit includes the dots: with length 10 a string of 12 bytes keeps 7 and ends in
      // "...".
      if (s.size() > n) s = s.substr(0, n >= 3 ? n - 3 : 0) + "...";
      return Val{s};
    }
    if (f == "format") {
      // printf-style with positional values: "%.1f"|format(x), "%s: %d%%"|format(a, n)
      const std::string fmt = to_text(v);
      std::string out;
      size_t next_arg = 0;
      for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
          out += fmt[i];
          continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
          out += '%';
          ++i;
          continue;
        }
        size_t end = i + 1;
        while (end < fmt.size() && std::string("0123456789.-+ #").find(fmt[end]) != std::string::npos) ++end;
        if (end >= fmt.size()) throw TemplateError("bad format string '" + fmt + "'");
        if (next_arg >= args.size()) throw TemplateError("not enough arguments for format string");
        const Value& a = args[next_arg++];
        // Holds the percent sign with flags, width and precision. A "*" is not among the accepted
        // characters, so snprintf is not asked for a width argument that was never passed.
        const std::string flags = fmt.substr(i, end - i);
        const char conv = fmt[end];
        if (conv == 'f' || conv == 'e' || conv == 'g') {
          out += c_format(flags + conv, as_double(a, "format"));
        } else if (conv == 'd' || conv == 'i') {
          const double x = std::trunc(as_double(a, "format"));
          // Outside long long the conversion would be undefined.
          if (!(std::fabs(x) < 9.2e18)) throw TemplateError("format: cannot write " + repr(a) + " with %d");
          // The value is a long long, so the length prefix must be added: "%5d" is passed on as
          // "%5lld".
          out += c_format(flags + "lld", static_cast<long long>(x));
        } else if (conv == 's') {
          out += c_format(flags + "s", to_text(a).c_str());
        } else {
          throw TemplateError("unsupported format conversion '%" + std::string(1, conv) + "'");
        }
        i = end;
      }
      return Val{out};
    }
    // Invalid UTF-8 is replaced, where dump would throw by default. The result is not marked safe,
    // so a template that wants raw JSON must add the safe filter.
    if (f == "tojson") return Val{v.dump(-1, ' ', false, Value::error_handler_t::replace), false};
    // Looked up last, so a registered filter cannot replace a built-in one. It receives the
    // positional arguments only, and its result is escaped on output like any other value.
    auto custom = filters_.find(f);
    if (custom != filters_.end()) return Val{custom->second(v, args)};
    throw TemplateError("unknown filter '" + f + "'");
  }

  const std::map<std::string, Filter>& filters_;
  std::string name_;
};

}  // namespace

Environment::Environment(std::filesystem::path directory) : directory_(std::move(directory)) {}

// Registering a name again replaces the earlier filter. A filter must be added before the render
// call that uses it.
void Environment::add_filter(const std::string& name, Filter filter) { filters_[name] = std::move(filter); }

std::string Environment::render(const std::string& template_name, const Value& context) const {
  return render_string(source(template_name), context, template_name);
}

// Read anew at each call and in binary mode, so line endings arrive unchanged and an edited
// template takes effect at the next render.
std::string Environment::source(const std::string& template_name) const {
  const auto path = directory_ / template_name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TemplateError("template not found: " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Environment::render_string(const std::string& source, const Value& context, const std::string& name) const {
  TemplateParser parser(lex_template(source, name), name);
  // The tree must stay alive until rendering ends, because the renderer follows references into
  // it.
  const Body body = parser.parse();
  std::vector<Value> scopes;
  // A copy of the context, or an empty object when it is anything else, so that lookup always has
  // objects to search.
  scopes.push_back(context.is_object() ? context : Value::object());
  // The second scope receives the set tags outside loops, so they can hide a context entry but do
  // not overwrite it.
  scopes.push_back(Value::object());
  std::string out;
  Renderer r(filters_, name);
  r.render(body, scopes, out);
  return out;
}

}  // namespace quillmere::templating
