#include "config/toml_document.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <sstream>

#include <toml++/toml.h>

namespace orv::config {

namespace {

// Deeper than any configuration needs; keeps every recursion over the tree off the end of
// the stack.
constexpr int kMaxNesting = 128;

SourceSpan span_of(const toml::source_region& region) {
  return SourceSpan{region.begin.line, region.begin.column, region.end.line, region.end.column};
}

// toml++ keeps a table's members sorted by key; the file's order comes back from the
// positions it recorded. Keys without a position go last, in toml++'s order.
bool written_before(const TomlEntry& a, const TomlEntry& b) {
  auto rank = [](const SourceSpan& s) {
    return std::pair<uint64_t, uint64_t>(s.line == 0 ? UINT64_MAX : s.line, s.column);
  };
  return rank(a.key_span) < rank(b.key_span);
}

// Converts toml++'s tree into ours. Sets `too_deep` to the first node beyond kMaxNesting.
TomlValue convert(const toml::node& node, int depth, std::optional<SourceSpan>& too_deep) {
  TomlValue out;
  out.span = span_of(node.source());
  if (depth > kMaxNesting) {
    if (!too_deep) too_deep = out.span;
    return out;
  }
  switch (node.type()) {
    case toml::node_type::table: {
      out.kind = TomlValue::Kind::kTable;
      for (const auto& [key, value] : *node.as_table()) {
        out.entries.push_back(TomlEntry{std::string(key.str()), span_of(key.source()),
                                        convert(value, depth + 1, too_deep)});
      }
      std::stable_sort(out.entries.begin(), out.entries.end(), written_before);
      break;
    }
    case toml::node_type::array:
      out.kind = TomlValue::Kind::kArray;
      for (const auto& element : *node.as_array()) {
        out.elements.push_back(convert(element, depth + 1, too_deep));
      }
      break;
    case toml::node_type::string:
      out.kind = TomlValue::Kind::kString;
      out.text = node.as_string()->get();
      break;
    case toml::node_type::integer:
      out.kind = TomlValue::Kind::kInteger;
      out.integer = node.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      out.kind = TomlValue::Kind::kFloat;
      out.floating = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.kind = TomlValue::Kind::kBoolean;
      out.boolean = node.as_boolean()->get();
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    default: {
      out.kind = TomlValue::Kind::kDateTime;
      std::ostringstream text;
      node.visit([&](const auto& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                      toml::is_date_time<decltype(v)>) {
          text << v;
        }
      });
      out.text = text.str();
      break;
    }
  }
  return out;
}

// toml++ builds one nested table per part of a dotted key and recurses over them without
// bound, so a key of a few hundred thousand parts overflows the stack. Find the first key
// with more than kMaxNesting dots before toml++ sees the text. The scan follows strings and
// comments only far enough not to count their dots; a float's one dot counts like a key's.
std::optional<SourceSpan> find_overlong_dotted_key(std::string_view text) {
  enum class State { kNormal, kBasic, kLiteral, kMultiBasic, kMultiLiteral, kComment };
  State state = State::kNormal;
  uint32_t line = 1;
  uint32_t column = 0;  // characters of the current line up to and including text[i]
  int run = 0;          // dots of the dotted key being read
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    if (c == '\n') {
      ++line;
      column = 0;
      if (state != State::kMultiBasic && state != State::kMultiLiteral) {
        state = State::kNormal;
        run = 0;
      }
      continue;
    }
    auto starts = [&](std::string_view token) { return text.substr(i, token.size()) == token; };
    switch (state) {
      case State::kNormal:
        if (c == '.') {
          if (++run > kMaxNesting) return SourceSpan{line, column, line, column + 1};
        } else if (c == '#') {
          state = State::kComment;
        } else if (starts("\"\"\"")) {
          state = State::kMultiBasic;
          i += 2;
          column += 2;
        } else if (starts("'''")) {
          state = State::kMultiLiteral;
          i += 2;
          column += 2;
        } else if (c == '"') {
          state = State::kBasic;
        } else if (c == '\'') {
          state = State::kLiteral;
        } else if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                     c == ' ' || c == '\t')) {
          run = 0;
        }
        break;
      case State::kBasic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
          ++column;
        } else if (c == '"') {
          state = State::kNormal;
        }
        break;
      case State::kLiteral:
        if (c == '\'') state = State::kNormal;
        break;
      case State::kMultiBasic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
          ++column;
        } else if (starts("\"\"\"")) {
          state = State::kNormal;
          i += 2;
          column += 2;
        }
        break;
      case State::kMultiLiteral:
        if (starts("'''")) {
          state = State::kNormal;
          i += 2;
          column += 2;
        }
        break;
      case State::kComment:
        break;
    }
  }
  return std::nullopt;
}

size_t count_characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view source_line(std::string_view source, uint32_t line_number) {
  size_t start = 0;
  for (uint32_t line = 1; line < line_number; ++line) {
    size_t newline = source.find('\n', start);
    if (newline == std::string_view::npos) return {};
    start = newline + 1;
  }
  std::string_view line = source.substr(start);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string render_toml_error(std::string_view source, const SourceSpan& span,
                              std::string_view message, std::string_view path) {
  if (span.line == 0) {
    std::string out(message);
    if (!path.empty()) out += "\nin `" + std::string(path) + "`";
    return out;
  }
  const uint32_t column = std::max<uint32_t>(span.column, 1);
  std::string_view line = source_line(source, span.line);
  size_t line_chars = count_characters(line);
  size_t carets = 1;
  if (span.end_line == span.line && span.end_column > column) {
    carets = span.end_column - column;
  } else if (span.end_line > span.line && line_chars >= column) {
    carets = line_chars - column + 1;  // a span running over several lines is cut at the first
  }
  std::string number = std::to_string(span.line);
  std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column) + "\n";
  out += gutter + " |\n";
  out += number + " | " + std::string(line) + "\n";
  out += gutter + " | " + std::string(column - 1, ' ') + std::string(carets, '^') + "\n";
  out += message;
  return out;
}

Result<TomlDocument> parse_toml_document(std::string_view text) {
  TomlDocument doc;
  doc.source = std::string(text);
  std::optional<SourceSpan> too_deep = find_overlong_dotted_key(doc.source);
  if (too_deep) {
    return Error(render_toml_error(doc.source, *too_deep,
                                   "dotted key has more than 128 dots", ""));
  }
#if TOML_EXCEPTIONS
  try {
    toml::table table = toml::parse(std::string_view(doc.source));
    doc.root = convert(table, 0, too_deep);
  } catch (const toml::parse_error& err) {
    return Error(render_toml_error(doc.source, span_of(err.source()), err.description(), ""));
  } catch (const std::exception& err) {
    return Error(std::string("TOML parse error: ") + err.what());
  }
#else
  toml::parse_result parsed = toml::parse(std::string_view(doc.source));
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    return Error(render_toml_error(doc.source, span_of(err.source()), err.description(), ""));
  }
  try {
    doc.root = convert(parsed.table(), 0, too_deep);
  } catch (const std::exception& err) {
    return Error(std::string("TOML parse error: ") + err.what());
  }
#endif
  if (too_deep) {
    return Error(render_toml_error(doc.source, *too_deep,
                                   "tables and arrays nest deeper than 128 levels", ""));
  }
  // The root stands for the whole file; its errors point at the first character.
  doc.root.span = SourceSpan{1, 1, 1, 2};
  return doc;
}

}  // namespace orv::config
