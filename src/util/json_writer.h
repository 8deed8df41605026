#pragma once
// A small streaming JSON writer: appends tokens straight to a caller's std::string, compact
// (no white space) or pretty (one member or element per line, two spaces per level, ": "
// after keys, empty containers as [] and {}). It checks nothing: callers pair begin/end and
// put exactly one value after each key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

enum class JsonLayout { kCompact, kPretty };

class JsonWriter {
 public:
  // `out` must outlive the writer; output is appended to what it already holds.
  explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::kCompact)
      : out_(out), pretty_(layout == JsonLayout::kPretty) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member name; the next call writes its value.
  void key(std::string_view name);

  void value_uint(uint64_t v);
  void value_int(int64_t v);
  void value_bool(bool v);
  void value_null();
  // A string value, escaped.
  void value_string(std::string_view v);
  // A string of lowercase hexadecimal digits, two per byte.
  void value_hex(const uint8_t* data, size_t size);
  // An array of integers 0..255, one element per byte.
  void value_byte_array(const uint8_t* data, size_t size);
  // Text that already is one JSON value in this writer's layout, written unchanged.
  void value_raw(std::string_view json);

  std::string& buffer() { return out_; }
  JsonLayout layout() const { return pretty_ ? JsonLayout::kPretty : JsonLayout::kCompact; }

 private:
  void before_value();
  void push(char open);
  void pop(char close);
  void newline_indent();
  bool mark_element();  // true when the current container already had an element

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  size_t depth_ = 0;
  // Bit i: the container at depth i+1 has an element. Deeper levels spill into deep_.
  uint64_t has_element_ = 0;
  std::vector<bool> deep_;
};

// The compact form of a byte array ("[1,2,3]", "[]") written at `out`, which has room for
// 2 + 4 * size characters; returns the end. The writer's own compact form.
char* write_compact_byte_array(const uint8_t* data, size_t size, char* out);

// Appends `text` as a quoted JSON string: ", \ and control characters escaped (\n, \t, ...
// or \u00XX), everything else copied byte for byte.
void append_json_string(std::string& out, std::string_view text);

}  // namespace orv
