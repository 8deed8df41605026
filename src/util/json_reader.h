#pragma once
// The strict JSON pull reader every reader of files and peer messages shares. It walks one
// JSON text token by token, without recursion (nesting costs one byte of heap per level, and
// the depth limit is the caller's), and words every failure the same way, with the line and
// column where reading stopped: "expected value at line 1 column 1".
//
// Positions: the line is 1 plus the line feeds before the position, the column the bytes from
// the start of that line up to and including the byte at fault (a faulty line feed belongs to
// the line it ends); errors noticed after a value was read point at its last byte.
//
// Input is either one buffer (the caller keeps it alive) or a source that fills chunks on
// demand. Views the reader returns (keys, strings, raw values) stay valid until the next call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv {

// No depth limit: for documents whose unknown members may nest without bound.
inline constexpr size_t kJsonNoDepthLimit = SIZE_MAX;

enum class JsonKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

struct JsonNumber {
  enum class Type : uint8_t { kUnsigned, kNegative, kFloat };
  Type type = Type::kUnsigned;
  uint64_t u = 0;  // kUnsigned
  int64_t i = 0;   // kNegative (always below 0)
  double f = 0;    // kFloat: fractions, exponents, -0 and integers beyond 64 bits
};

// Any value that is not a container.
struct JsonScalar {
  JsonKind kind = JsonKind::kNull;
  bool boolean = false;
  JsonNumber number;
  std::string string;
};

// The wording of a found value in type errors: null, boolean `true`, integer `7`, ...
std::string describe_json_number(const JsonNumber& n);
std::string describe_json_scalar(const JsonScalar& v);

struct JsonPosition {
  uint64_t line = 1;
  uint64_t column = 0;
};

class JsonReader {
 public:
  // Fills at most `capacity` bytes at `dest`; returns how many, 0 at the end of the input.
  using Source = std::function<Result<size_t>(char* dest, size_t capacity)>;

  // `text` must outlive the reader. `max_depth` counts open arrays and objects, the outermost
  // included; one more is refused with "recursion limit exceeded".
  explicit JsonReader(std::string_view text, size_t max_depth = kJsonNoDepthLimit);
  JsonReader(Source source, size_t max_depth = kJsonNoDepthLimit,
             size_t chunk_bytes = size_t{64} << 10);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  ~JsonReader();

  // The kind of the next value, judged by its first byte (white space skipped, nothing
  // consumed). Fails with "EOF while parsing a value" or "expected value".
  Result<JsonKind> peek_kind();

  // Opens the next value, which must be of that kind (check with peek_kind first).
  Status begin_object();
  Status begin_array();
  // The next member of the innermost object: true and its name, or false once its closing
  // brace was consumed. The member's colon is consumed by the next value read (or by
  // expect_colon); a member whose value is not read is skipped by the next call.
  Result<bool> next_member(std::string_view& key);
  // The next element of the innermost array: true, or false once its "]" was consumed.
  Result<bool> next_element();
  // Consumes the pending colon after a member's name, if any.
  Status expect_colon();

  // Typed reads of the next value. A value of another type is read over (containers are
  // left unread) and refused with "invalid type: {found}, expected {expected}"; integers
  // out of range or negative with "invalid value: integer `{}`, expected {expected}".
  Result<std::string_view> read_string(std::string_view expected = "a string");
  Result<uint64_t> read_unsigned(uint64_t max, std::string_view expected);
  Result<uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  Result<uint32_t> read_u32();
  Result<uint8_t> read_u8();
  Result<bool> read_bool(std::string_view expected = "a boolean");
  // Any value that is not a container (a container is an error naming `expected`).
  Result<JsonScalar> read_scalar(std::string_view expected = "a scalar");
  Result<JsonNumber> read_number(std::string_view expected = "a number");

  // "invalid type: {found}, expected {expected}" for the next value: a scalar is read over
  // and the error placed after it; a container ("map", "sequence") is left unread and the
  // error placed at its bracket. A syntax error in the scalar is returned instead.
  Error type_mismatch(std::string_view expected);

  // Reads over the next value, checking its syntax and depth.
  Status skip_value();
  // Reads over the next value and returns its exact text (white space before it excluded).
  Result<std::string_view> raw_value();

  // After the top-level value: only white space may follow ("trailing characters").
  Status finish();
  // Consumes white space.
  void skip_blanks();

  // Errors carry their message alone from now on: for values set aside and read after the
  // document, whose errors name no place.
  void omit_positions() { positions_ = false; }

  // Number of arrays and objects open now.
  size_t depth() const { return stack_.size(); }
  // Bytes consumed so far.
  uint64_t offset() const;
  // After the last byte consumed.
  JsonPosition position() const;
  // `message` located after the last byte consumed, or including the next byte.
  Error error(std::string_view message) const;
  Error peek_error(std::string_view message);

 private:
  bool refill();
  bool at_end() { return p_ == end_ && !refill(); }
  bool ensure(size_t n);
  void advance_tracked();
  void advance_untracked();
  void consume_rest_tracked();
  Error located(std::string_view message, JsonPosition at) const;
  Status open(char bracket, uint8_t object_flag);
  Status value_start();
  Result<std::string_view> scan_string();
  Status scan_escape();
  Result<uint32_t> scan_hex4();
  Result<JsonNumber> scan_number();
  Result<double> finish_float(bool negative);
  Status scan_ident(std::string_view rest);
  Result<JsonScalar> scan_scalar();
  Status skip_from_here();

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  const char* begin_ = nullptr;  // start of the bytes held, at absolute offset base_
  uint64_t base_ = 0;
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;  // absolute offset of the current line's first byte
  const char* mark_ = nullptr;  // bytes from here on survive a refill (the current token)
  const char* pin_ = nullptr;   // the same for a whole raw value
  Source source_;
  std::vector<char> chunk_;
  size_t chunk_bytes_ = 0;
  bool source_done_ = true;
  std::optional<Error> source_error_;
  // One byte per open container: bit 0 object, bit 1 has had a member or element.
  std::vector<uint8_t> stack_;
  size_t max_depth_;
  bool colon_pending_ = false;
  bool positions_ = true;
  std::string scratch_;
};

}  // namespace orv
