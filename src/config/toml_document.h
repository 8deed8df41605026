#pragma once
// A parsed TOML document as the configuration reader sees it: tables keep the order in
// which the file holds their keys, and every key and value knows where it was written.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::config {

// Line and column count from 1 (columns in characters); the end is exclusive.
// A line of 0 means the position is unknown.
struct SourceSpan {
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;
};

struct TomlEntry;

struct TomlValue {
  enum class Kind { kTable, kArray, kString, kInteger, kFloat, kBoolean, kDateTime };
  Kind kind = Kind::kTable;
  std::string text;  // a string's content, or a date/time in its TOML form
  int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  std::vector<TomlEntry> entries;   // table members, in document order
  std::vector<TomlValue> elements;  // array elements
  SourceSpan span;
};

struct TomlEntry {
  std::string key;
  SourceSpan key_span;
  TomlValue value;
};

struct TomlDocument {
  std::string source;  // the text that was parsed, for showing positions in errors
  TomlValue root;
};

// Parses TOML text. Syntax errors (repeated keys and tables included) come back rendered
// like every other reading error, with their position.
Result<TomlDocument> parse_toml_document(std::string_view text);

// The user-facing text of a reading error. With a known position: the line and column
// heading, a gutter, the source line and carets under the span, then the message. Without
// one: the message, then "in `path`" when the path is not empty.
std::string render_toml_error(std::string_view source, const SourceSpan& span,
                              std::string_view message, std::string_view path);

}  // namespace orv::config
