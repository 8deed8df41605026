#pragma once
// Parsing a JSON text into a simdjson DOM with a parser the thread keeps. A parser holds on to
// about ten times the largest document it has read, so only documents up to 1 MiB use the
// kept one; larger ones get a parser of their own. Pulls in simdjson: .cpp files only.

#include <simdjson.h>

#include <string>
#include <string_view>

namespace orv {

inline constexpr size_t kThreadJsonParserLimit = size_t{1} << 20;

// Calls fn(code, root) with the parse outcome; root is valid only inside fn.
template <typename F>
auto with_json_dom(std::string_view text, F&& fn) {
  simdjson::dom::element root;
  if (text.size() > kThreadJsonParserLimit) {
    simdjson::padded_string padded(text);
    simdjson::dom::parser parser;
    auto code = parser.parse(padded).get(root);
    return fn(code, root);
  }
  // simdjson reads a little past the end; copy into a reused padded buffer.
  thread_local std::string buffer;
  thread_local simdjson::dom::parser parser;
  buffer.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  buffer.assign(text.data(), text.size());
  auto code = parser.parse(buffer.data(), text.size(), false).get(root);
  return fn(code, root);
}

}  // namespace orv
