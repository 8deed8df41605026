/*
 * Appends JSON tokens to the caller's string, placing commas and line breaks from one flag per
 * open container that tells whether it already has an element. Values and opening brackets pass
 * through before_value, while key() does its own separating and sets after_key_ so that the value
 * following it adds none. Strings and byte arrays have bulk paths that size the output first and
 * then fill it in place.
 */
#include "util/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>

#include "util/text.h"

namespace orv {
namespace {

// "0".."255" with a trailing comma, for compact byte arrays.
struct ByteTable {
  // Four characters fit the longest entry, "255,", with no terminator; len counts the comma too.
  std::array<std::array<char, 4>, 256> text{};
  std::array<uint8_t, 256> len{};
  ByteTable() {
    for (int i = 0; i < 256; ++i) {
      char* end = std::to_chars(text[i].data(), text[i].data() + 4, i).ptr;
      *end++ = ',';
      len[i] = static_cast<uint8_t>(end - text[i].data());
    }
  }
};
const ByteTable kByteTable;

// The bytes a JSON string escapes, made at compile time: texts may be written while other
// files' statics are made.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> escaped{};
  // Bytes from 0x80 up are not escaped, so UTF-8 sequences pass through whole.
  for (int c = 0; c < 256; ++c) escaped[c] = c < 0x20 || c == '"' || c == '\\';
  return escaped;
}();

// How many bytes at the start of `text` go out as they are.
size_t plain_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && !kEscaped[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// `before`, then `text` quoted, then `after` (each 0 for none), in one step: the names of a
// record's members are most of the strings a block's text holds, and the character-by-
// character appends were over a quarter of the time a catch-up spent encoding its journal.
void append_plain_string(std::string& out, char before, std::string_view text, char after) {
  const size_t at = out.size();
  // The 2 is for the quotes. The text must need no escaping, which callers check with
  // plain_prefix.
  out.resize(at + text.size() + 2 + (before != 0) + (after != 0));
  char* p = out.data() + at;
  if (before != 0) *p++ = before;
  *p++ = '"';
  std::memcpy(p, text.data(), text.size());
  p += text.size();
  *p++ = '"';
  if (after != 0) *p = after;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const size_t plain = plain_prefix(text);
  if (plain == text.size()) {
    append_plain_string(out, 0, text, 0);
    return;
  }
  out += '"';
  // The run starts at 0, not at plain, so the first flush also copies the clean prefix. For a"b
  // the flush at index 1 writes a, then the escape, and the final append writes b.
  size_t run = 0;
  for (size_t i = plain; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(2 * depth_, ' ');
}

// Sets the innermost container's flag and returns its previous value. The container at depth 1
// uses bit 0, the one at depth 64 bit 63, and the one at depth 65 deep_[0]. At depth 0 there is
// nothing to mark.
bool JsonWriter::mark_element() {
  if (depth_ == 0) return false;
  size_t i = depth_ - 1;
  if (i < 64) {
    uint64_t bit = uint64_t{1} << i;
    bool had = (has_element_ & bit) != 0;
    has_element_ |= bit;
    return had;
  }
  bool had = deep_[i - 64];
  deep_[i - 64] = true;
  return had;
}

void JsonWriter::before_value() {
  // key() already marked the member and wrote its comma, so the value only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (mark_element()) out_ += ',';
  if (pretty_) newline_indent();
}

void JsonWriter::push(char open) {
  // Must run before depth_ grows, so that the comma and the mark go to the parent.
  before_value();
  out_ += open;
  size_t i = depth_++;
  if (i < 64) {
    // An earlier sibling at this depth may have left its flag set; without clearing it, the first
    // element here would get a comma.
    has_element_ &= ~(uint64_t{1} << i);
  } else {
    // For i = 64 this makes room for one flag, deep_[0]. The vector never shrinks, so later
    // containers reuse its entries.
    if (deep_.size() < i - 63) deep_.resize(i - 63);
    deep_[i - 64] = false;
  }
}

void JsonWriter::pop(char close) {
  size_t i = --depth_;
  bool had = i < 64 ? (has_element_ >> i) & 1 : deep_[i - 64];
  // depth_ is already lowered, so the bracket lines up with the parent's indent. An empty
  // container closes on the same line.
  if (pretty_ && had) newline_indent();
  out_ += close;
}

void JsonWriter::begin_object() { push('{'); }
void JsonWriter::end_object() { pop('}'); }
void JsonWriter::begin_array() { push('['); }
void JsonWriter::end_array() { pop(']'); }

void JsonWriter::key(std::string_view name) {
  const bool comma = mark_element();
  // Compact names without escapes go out in one append, as in ,"name": with both separators.
  if (!pretty_ && plain_prefix(name) == name.size()) {
    append_plain_string(out_, comma ? ',' : 0, name, ':');
    after_key_ = true;
    return;
  }
  if (comma) out_ += ',';
  if (pretty_) newline_indent();
  append_json_string(out_, name);
  if (pretty_) {
    out_ += ": ";
  } else {
    out_ += ':';
  }
  after_key_ = true;
}

void JsonWriter::value_uint(uint64_t v) {
  before_value();
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::value_int(int64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void JsonWriter::value_bool(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::value_null() {
  before_value();
  out_ += "null";
}

void JsonWriter::value_string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}

void JsonWriter::value_raw(std::string_view json) {
  before_value();
  out_ += json;
}

void JsonWriter::value_hex(const uint8_t* data, size_t size) {
  before_value();
  size_t start = out_.size();
  // Two quotes plus two digits per byte; the closing quote goes where the hex digits end.
  out_.resize(start + 2 + 2 * size);
  char* p = out_.data() + start;
  *p++ = '"';
  *hex_encode_to(data, size, p) = '"';
}

char* write_compact_byte_array(const uint8_t* data, size_t size, char* out) {
  *out++ = '[';
  if (size == 0) {
    *out++ = ']';
    return out;
  }
  for (size_t i = 0; i < size; ++i) {
    // Copies all four bytes whatever the entry's length; the next entry overwrites the surplus.
    // This is why the buffer needs 4 bytes per element even for short numbers.
    std::memcpy(out, kByteTable.text[data[i]].data(), 4);
    out += kByteTable.len[data[i]];
  }
  // Replaces the last comma. For bytes 7 and 255 the text is "[7,255," before this and "[7,255]"
  // after.
  out[-1] = ']';
  return out;
}

void JsonWriter::value_byte_array(const uint8_t* data, size_t size) {
  // An empty array takes the compact path in both layouts, since both write [].
  if (pretty_ && size != 0) {
    begin_array();
    for (size_t i = 0; i < size; ++i) value_uint(data[i]);
    end_array();
    return;
  }
  before_value();
  size_t start = out_.size();
  out_.resize(start + 2 + 4 * size);
  char* end = write_compact_byte_array(data, size, out_.data() + start);
  // Cuts off the unused room: bytes 7 and 255 reserve 10 characters and keep 7.
  out_.resize(static_cast<size_t>(end - out_.data()));
}

}  // namespace orv
