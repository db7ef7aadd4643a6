// Template text, then a NUL, then the context as JSON (an empty object when
// it is not a JSON object, or is nested deeper than the scanner's contexts).
#include <exception>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "quillmere/output/template_engine.hpp"

namespace {

// The scanner builds every context from its own records, a few levels deep;
// the template is what may come from outside. Deeper JSON is not an input the
// engine can meet (copying it would overflow the stack in the JSON library).
constexpr int kContextDepth = 32;

bool nested_too_deep(std::string_view json) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kContextDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quillmere::templating::Environment env("/nonexistent");
  fuzz::Input in(data, size);
  const std::string source = in.field();
  const std::string json = in.rest();
  auto context = nested_too_deep(json) ? quillmere::templating::Value::object()
                                       : quillmere::templating::Value::parse(json, nullptr, false);
  if (!context.is_object()) context = quillmere::templating::Value::object();
  try {
    (void)env.render_string(source, context, "fuzz");
  } catch (const std::exception&) {
  }
  return 0;
}
