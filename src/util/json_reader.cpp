/*
 * Reads JSON values one at a time, from a text in memory or from a source that delivers chunks,
 * without building a tree. Callers open a container, loop on next_member or next_element until it
 * gives false, and consume the values between. stack_ holds one flag byte per open container, and
 * colon_pending_ marks a key whose value is untouched. Value readers go through value_start and
 * then a scan method. With a source, refill slides the buffer and moves p_, mark_ and pin_ along,
 * so returned views must be used or copied before reading on.
 */
#include "util/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/json_errors.h"
#include "util/text.h"

namespace orv {
namespace {

// Bits of a stack_ entry: whether the container is an object, and whether an item was already met,
// so that a comma must come before the next.
constexpr uint8_t kObjectFlag = 1;
constexpr uint8_t kHasItemFlag = 2;

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";

// Bytes that end the plain run of a string: the quote, the backslash and control characters.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii(std::string_view s) {
  size_t i = 0;
  // The mask tests the top bit of eight bytes at once, whatever the byte order; memcpy allows any
  // alignment. The remaining tail goes byte by byte.
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string describe_json_number(const JsonNumber& n) {
  switch (n.type) {
    case JsonNumber::Type::kUnsigned: return describe_json_unsigned(n.u);
    case JsonNumber::Type::kNegative: return describe_json_integer(n.i);
    case JsonNumber::Type::kFloat: return describe_json_float(n.f);
  }
  return {};
}

std::string describe_json_scalar(const JsonScalar& v) {
  switch (v.kind) {
    case JsonKind::kNull: return std::string(kJsonNullDescription);
    case JsonKind::kBool: return describe_json_bool(v.boolean);
    case JsonKind::kNumber: return describe_json_number(v.number);
    case JsonKind::kString: return describe_json_string(v.string);
    case JsonKind::kArray: return std::string(kJsonArrayDescription);
    case JsonKind::kObject: return std::string(kJsonObjectDescription);
  }
  return {};
}

// The reader points into text without copying it, so the text must outlive the reader and the
// views it returns.
JsonReader::JsonReader(std::string_view text, size_t max_depth)
    : p_(text.data()), end_(text.data() + text.size()), begin_(text.data()),
      max_depth_(max_depth) {}

// A chunk size of 0 becomes 1: a buffer without room could take no bytes from the source.
JsonReader::JsonReader(Source source, size_t max_depth, size_t chunk_bytes)
    : source_(std::move(source)), chunk_bytes_(chunk_bytes == 0 ? 1 : chunk_bytes),
      source_done_(false), max_depth_(max_depth) {
  chunk_.resize(chunk_bytes_);
  p_ = end_ = begin_ = chunk_.data();
}

JsonReader::~JsonReader() = default;

// Keeps the bytes from the earliest of p_, mark_ and pin_, drops those before, and asks the source
// for more. With begin_ at index 0, mark_ at 80, p_ at 90 and end_ at 100, it drops 80 bytes,
// moves 20 to the front and puts p_ at index 10. False means no more bytes: the end, or a failure
// kept in source_error_.
bool JsonReader::refill() {
  if (source_done_) return false;
  const char* keep = p_;
  if (mark_ != nullptr && mark_ < keep) keep = mark_;
  if (pin_ != nullptr && pin_ < keep) keep = pin_;
  const size_t dropped = static_cast<size_t>(keep - begin_);
  const size_t live = static_cast<size_t>(end_ - keep);
  // Positions are saved as distances because the resize below may reallocate the buffer and leave
  // the old pointers dangling.
  const size_t p_off = static_cast<size_t>(p_ - keep);
  const size_t mark_off = mark_ != nullptr ? static_cast<size_t>(mark_ - keep) : 0;
  const size_t pin_off = pin_ != nullptr ? static_cast<size_t>(pin_ - keep) : 0;
  if (dropped > 0 && live > 0) std::memmove(chunk_.data(), keep, live);
  // Counting the dropped bytes keeps offset(), and so line and column, unchanged by the move.
  base_ += dropped;
  if (chunk_.size() < live + chunk_bytes_) chunk_.resize(live + chunk_bytes_);
  begin_ = chunk_.data();
  p_ = begin_ + p_off;
  end_ = begin_ + live;
  if (mark_ != nullptr) mark_ = begin_ + mark_off;
  if (pin_ != nullptr) pin_ = begin_ + pin_off;
  Result<size_t> got = source_(chunk_.data() + live, chunk_.size() - live);
  if (!got.ok()) {
    source_error_ = std::move(got).error();
    source_done_ = true;
    return false;
  }
  // Zero bytes end the text for good, so a source must not return 0 merely because nothing is
  // ready yet.
  if (*got == 0) {
    source_done_ = true;
    return false;
  }
  // The cap keeps end_ inside the buffer even if the source reports more than the room it was
  // given.
  end_ = begin_ + live + std::min(*got, chunk_.size() - live);
  return true;
}

bool JsonReader::ensure(size_t n) {
  // Loops because one refill may bring fewer bytes than are needed.
  while (static_cast<size_t>(end_ - p_) < n) {
    if (!refill()) return false;
  }
  return true;
}

uint64_t JsonReader::offset() const { return base_ + static_cast<uint64_t>(p_ - begin_); }

void JsonReader::advance_tracked() {
  if (*p_ == '\n') {
    ++line_;
    // p_ still stands on the line feed, so the next line starts one byte further.
    line_start_ = offset() + 1;
  }
  ++p_;
}

void JsonReader::consume_rest_tracked() {
  while (!at_end()) advance_tracked();
}

// A faulty byte is counted on the line it belongs to, also a line feed: consume it without
// starting a new line, since nothing is read after an error.
void JsonReader::advance_untracked() { ++p_; }

// The column counts consumed bytes of the line, not characters.
JsonPosition JsonReader::position() const { return {line_, offset() - line_start_}; }

Error JsonReader::located(std::string_view message, JsonPosition at) const {
  // A failing source looks like the end of the text to the grammar; its own error is the
  // truth.
  if (source_error_) return *source_error_;
  if (!positions_) return Error(std::string(message));
  return Error(fmt::format("{} at line {} column {}", message, at.line, at.column));
}

Error JsonReader::error(std::string_view message) const { return located(message, position()); }

// Blames the unread byte at p_ by adding 1 to the column, where error() points at the last byte
// consumed. At the end there is no such byte, so both agree.
Error JsonReader::peek_error(std::string_view message) {
  if (at_end()) return error(message);
  JsonPosition at = position();
  ++at.column;
  return located(message, at);
}

void JsonReader::skip_blanks() {
  for (;;) {
    while (p_ < end_) {
      const char c = *p_;
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '\n') {
        ++p_;
        ++line_;
        line_start_ = offset();
      } else {
        return;
      }
    }
    if (!refill()) return;
  }
}

// Runs when the value is first wanted, not when the key is read; next_member uses the pending flag
// to notice a value nobody touched.
Status JsonReader::expect_colon() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  skip_blanks();
  if (at_end()) return peek_error(kEofObject);
  if (*p_ != ':') return peek_error("expected `:`");
  ++p_;
  return {};
}

// Everything that reads a value starts here: the member's colon, then white space.
Status JsonReader::value_start() {
  if (colon_pending_) ORV_TRY(expect_colon());
  skip_blanks();
  if (at_end()) return peek_error(kEofValue);
  return {};
}

// Consumes the colon and blanks but not the value, so a read must still follow. It judges by the
// first byte: a misspelt `trux` counts as a boolean here and fails when read.
Result<JsonKind> JsonReader::peek_kind() {
  ORV_TRY(value_start());
  switch (*p_) {
    case '{': return JsonKind::kObject;
    case '[': return JsonKind::kArray;
    case '"': return JsonKind::kString;
    case 't':
    case 'f': return JsonKind::kBool;
    case 'n': return JsonKind::kNull;
    default:
      if (*p_ == '-' || is_digit(*p_)) return JsonKind::kNumber;
      return peek_error("expected value");
  }
}

Status JsonReader::open(char bracket, uint8_t object_flag) {
  ORV_TRY(value_start());
  if (*p_ != bracket) return peek_error("expected value");
  // With a limit of 2, `[[1]]` is read and the third bracket of `[[[` is refused before it is
  // consumed.
  if (stack_.size() >= max_depth_) return peek_error("recursion limit exceeded");
  ++p_;
  stack_.push_back(object_flag);
  return {};
}

Status JsonReader::begin_object() { return open('{', kObjectFlag); }
Status JsonReader::begin_array() { return open('[', 0); }

// Steps to the next key, or closes the object and returns false. A value the caller ignored is
// skipped first, recognised by its pending colon. After peek_kind the colon is gone, so the caller
// must read or skip that value itself. The key may point into the buffer or scratch_; copy it if
// it is needed after the value is read.
Result<bool> JsonReader::next_member(std::string_view& key) {
  if (colon_pending_) ORV_TRY(skip_value());
  if (stack_.empty() || !(stack_.back() & kObjectFlag)) return Error("JSON reader: not in an object");
  skip_blanks();
  if (at_end()) return peek_error(kEofObject);
  char c = *p_;
  if (c == '}') {
    ++p_;
    stack_.pop_back();
    return false;
  }
  if (stack_.back() & kHasItemFlag) {
    if (c != ',') return peek_error("expected `,` or `}`");
    ++p_;
    skip_blanks();
    if (at_end()) return peek_error(kEofObject);
    c = *p_;
    // A brace here follows a comma, so `{"a":1,}` fails while `{}` was closed above.
    if (c == '}') return peek_error("trailing comma");
  }
  stack_.back() |= kHasItemFlag;
  if (c != '"') return peek_error("key must be a string");
  ++p_;
  ORV_ASSIGN_OR_RETURN(key, scan_string());
  colon_pending_ = true;
  return true;
}

// Leaves p_ at the element, which the caller must read or skip, since nothing records an unread
// one. For `[,` it returns true and the read of the element then reports the comma.
Result<bool> JsonReader::next_element() {
  if (stack_.empty() || (stack_.back() & kObjectFlag)) return Error("JSON reader: not in an array");
  skip_blanks();
  if (at_end()) return peek_error(kEofList);
  char c = *p_;
  if (c == ']') {
    ++p_;
    stack_.pop_back();
    return false;
  }
  if (stack_.back() & kHasItemFlag) {
    if (c != ',') return peek_error("expected `,` or `]`");
    ++p_;
    skip_blanks();
    if (at_end()) return peek_error(kEofList);
    if (*p_ == ']') return peek_error("trailing comma");
  }
  stack_.back() |= kHasItemFlag;
  return true;
}

// After the opening quote, up to and including the closing one.
Result<std::string_view> JsonReader::scan_string() {
  // Without escapes the result is a view of the buffer and nothing is copied. The first backslash
  // switches to scratch_, which gathers the plain runs and the decoded escapes in turn.
  bool escaped = false;
  scratch_.clear();
  mark_ = p_;
  for (;;) {
    while (p_ < end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) {
      // mark_ moves with the refill, so a plain run continues across chunks.
      if (refill()) continue;
      mark_ = nullptr;
      return error(kEofString);
    }
    const char c = *p_;
    if (c == '"') {
      std::string_view view(mark_, static_cast<size_t>(p_ - mark_));
      if (escaped) {
        scratch_.append(view);
        view = scratch_;
      }
      ++p_;
      mark_ = nullptr;
      // Checked on the complete text after the closing quote is consumed, so the error position is
      // that quote and not the bad byte.
      if (!is_ascii(view) && !is_valid_utf8(view)) return error("invalid unicode code point");
      return view;
    }
    if (c == '\\') {
      scratch_.append(mark_, static_cast<size_t>(p_ - mark_));
      escaped = true;
      ++p_;
      // The run is already in scratch_, so a refill during the escape need not keep it.
      mark_ = nullptr;
      ORV_TRY(scan_escape());
      mark_ = p_;
      continue;
    }
    advance_untracked();
    mark_ = nullptr;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// After the backslash.
Status JsonReader::scan_escape() {
  if (at_end()) return error(kEofString);
  const char e = *p_;
  advance_untracked();
  switch (e) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return error("invalid escape");
  }
  ORV_ASSIGN_OR_RETURN(uint32_t cp, scan_hex4());
  // A trailing half must be consumed together with its leading half below; met alone it is refused
  // under the same message.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return error(kLoneSurrogate);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (!ensure(2) || p_[0] != '\\' || p_[1] != 'u') return error(kLoneSurrogate);
    p_ += 2;
    ORV_ASSIGN_OR_RETURN(uint32_t low, scan_hex4());
    if (low < 0xDC00 || low > 0xDFFF) return error(kLoneSurrogate);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(scratch_, cp);
  return {};
}

Result<uint32_t> JsonReader::scan_hex4() {
  // With four bytes buffered the loop can read p_ without checks. If the text ends sooner, the
  // rest is consumed so that the error points at the end.
  if (!ensure(4)) {
    consume_rest_tracked();
    return error(kEofString);
  }
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit_value(static_cast<unsigned char>(*p_));
    advance_untracked();
    if (d < 0) return error("invalid escape");
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// At '-' or a digit. The number's text stays in the buffer (mark_) for the float path.
Result<JsonNumber> JsonReader::scan_number() {
  mark_ = p_;
  JsonNumber n;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  // Every failing exit must clear mark_, or later refills would go on keeping all bytes from this
  // number onwards.
  auto fail = [this](Error e) {
    mark_ = nullptr;
    return e;
  };
  if (at_end()) return fail(error(kEofValue));
  const char first = *p_;
  advance_untracked();
  uint64_t significand = 0;
  bool too_long = false;
  if (first == '0') {
    // A leading zero stands alone: `0` and `0.5` pass, `01` is refused at the 1.
    if (!at_end() && is_digit(*p_)) return fail(peek_error(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<uint64_t>(first - '0');
    while (!at_end() && is_digit(*p_)) {
      const uint64_t d = static_cast<uint64_t>(*p_ - '0');
      // Tests before multiplying, so nothing wraps. After 1844674407370955161 a further 5 gives
      // exactly UINT64_MAX and fits, while a 6 sets too_long; the remaining digits are then only
      // stepped over.
      if (!too_long && (significand > (UINT64_MAX - d) / 10)) too_long = true;
      if (!too_long) significand = significand * 10 + d;
      ++p_;
    }
  } else {
    return fail(error(kInvalidNumber));
  }
  // An integer above UINT64_MAX becomes a float, converted from its text and not from the partial
  // significand.
  bool is_float = too_long;
  if (!at_end() && *p_ == '.') {
    is_float = true;
    ++p_;
    size_t digits = 0;
    while (!at_end() && is_digit(*p_)) ++p_, ++digits;
    // The point needs a digit after it: `1.` at the end of the text is an EOF error, `1.x` an
    // invalid number at the x.
    if (digits == 0) return fail(peek_error(at_end() ? kEofValue : kInvalidNumber));
  }
  if (!at_end() && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (!at_end() && (*p_ == '+' || *p_ == '-')) ++p_;
    if (at_end()) return fail(error(kEofValue));
    const char d = *p_;
    advance_untracked();
    if (!is_digit(d)) return fail(error(kInvalidNumber));
    while (!at_end() && is_digit(*p_)) ++p_;
  }
  if (!is_float) {
    mark_ = nullptr;
    if (!negative) {
      n.type = JsonNumber::Type::kUnsigned;
      n.u = significand;
      return n;
    }
    // -0 and magnitudes beyond the signed range read as floating point.
    if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      n.type = JsonNumber::Type::kNegative;
      // 2^63 has no positive int64_t form to negate, so -9223372036854775808 is given as INT64_MIN
      // directly.
      n.i = significand == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(significand);
      return n;
    }
    n.type = JsonNumber::Type::kFloat;
    // Converting before negating keeps the sign of `-0`, which an integer zero would lose.
    n.f = -static_cast<double>(significand);
    return n;
  }
  ORV_ASSIGN_OR_RETURN(n.f, finish_float(negative));
  n.type = JsonNumber::Type::kFloat;
  return n;
}

// The number's text is [mark_, p_).
Result<double> JsonReader::finish_float(bool negative) {
  const char* first = mark_;
  const char* last = p_;
  mark_ = nullptr;
  double v = 0;
  // scan_number has already checked the grammar, so the failure left to handle is a value outside
  // the range of double.
  auto parsed = std::from_chars(first, last, v);
  if (parsed.ec == std::errc() && std::isfinite(v)) return v;
  if (parsed.ec == std::errc()) return error("number out of range");
  // Out of range: too large is an error, too small is zero. Judge by the decimal exponent
  // of the first significant digit.
  int64_t int_digits = 0;
  int64_t first_sig = -1;  // position of the first non-zero digit, counted from the point
  int64_t index = 0;
  bool after_point = false;
  int64_t exponent = 0;
  const char* q = first + (negative ? 1 : 0);
  for (; q < last && *q != 'e' && *q != 'E'; ++q) {
    if (*q == '.') {
      after_point = true;
      continue;
    }
    if (!after_point) ++int_digits;
    if (*q != '0' && first_sig < 0) first_sig = index;
    ++index;
  }
  if (q < last) {
    ++q;
    bool neg_exp = false;
    if (*q == '+' || *q == '-') neg_exp = *q++ == '-';
    for (; q < last; ++q) {
      // Digits stop counting once the exponent reaches 2^40, so a very long one cannot overflow
      // and still decides the sign of the sum below.
      if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (*q - '0');
    }
    if (neg_exp) exponent = -exponent;
  }
  // 1e400 gives 1 - 1 - 0 + 400 = 400, too large; 1e-400 gives -400 and becomes zero. In 0.001e400
  // the first non-zero digit has index 3, so the sum is 1 - 1 - 3 + 400 = 397.
  if (first_sig >= 0 && int_digits - 1 - first_sig + exponent > 0)
    return error("number out of range");
  return negative ? -0.0 : 0.0;
}

// At the ident's first byte, which was already matched.
Status JsonReader::scan_ident(std::string_view rest) {
  ++p_;
  for (char expected : rest) {
    if (at_end()) return error(kEofValue);
    const char c = *p_;
    advance_untracked();
    // The wrong byte is already consumed, so the reported column is its own.
    if (c != expected) return error("expected ident");
  }
  return {};
}

// Needs p_ on the first byte of a value, as value_start leaves it. A bracket is no scalar and ends
// in the last error.
Result<JsonScalar> JsonReader::scan_scalar() {
  JsonScalar v;
  switch (*p_) {
    case '"': {
      ++p_;
      v.kind = JsonKind::kString;
      ORV_ASSIGN_OR_RETURN(std::string_view s, scan_string());
      // Copied, because the view would not survive further reading.
      v.string.assign(s);
      return v;
    }
    case 't':
      ORV_TRY(scan_ident("rue"));
      v.kind = JsonKind::kBool;
      v.boolean = true;
      return v;
    case 'f':
      ORV_TRY(scan_ident("alse"));
      v.kind = JsonKind::kBool;
      return v;
    case 'n':
      ORV_TRY(scan_ident("ull"));
      v.kind = JsonKind::kNull;
      return v;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        v.kind = JsonKind::kNumber;
        ORV_ASSIGN_OR_RETURN(v.number, scan_number());
        return v;
      }
      return peek_error("expected value");
  }
}

// Reads the unwanted scalar so that the message can quote it; if it is malformed, its syntax error
// is returned instead. Running value_start again after the caller did is harmless, as colon and
// blanks are already consumed.
Error JsonReader::type_mismatch(std::string_view expected) {
  Status start = value_start();
  if (!start.ok()) return std::move(start).error();
  // A container is refused at its bracket, a scalar after its last byte.
  if (*p_ == '{') return peek_error(json_invalid_type(kJsonObjectDescription, expected));
  if (*p_ == '[') return peek_error(json_invalid_type(kJsonArrayDescription, expected));
  Result<JsonScalar> v = scan_scalar();
  if (!v.ok()) return std::move(v).error();
  return error(json_invalid_type(describe_json_scalar(*v), expected));
}

Result<std::string_view> JsonReader::read_string(std::string_view expected) {
  ORV_TRY(value_start());
  if (*p_ == '"') {
    ++p_;
    return scan_string();
  }
  return type_mismatch(expected);
}

Result<JsonNumber> JsonReader::read_number(std::string_view expected) {
  ORV_TRY(value_start());
  if (*p_ == '-' || is_digit(*p_)) return scan_number();
  return type_mismatch(expected);
}

Result<uint64_t> JsonReader::read_unsigned(uint64_t max, std::string_view expected) {
  ORV_TRY(value_start());
  // Small integers are most of a block's text: read them without the general path.
  if (is_digit(*p_) && *p_ != '0') {
    uint64_t v = static_cast<uint64_t>(*p_ - '0');
    const char* q = p_ + 1;
    int digits = 1;
    // At most 18 digits keep v below 10^18, so it cannot overflow.
    while (q < end_ && is_digit(*q) && digits < 18) {
      v = v * 10 + static_cast<uint64_t>(*q - '0');
      ++q;
      ++digits;
    }
    // Taken only when the byte after the digits is in the buffer and ends the number. Otherwise p_
    // has not moved and scan_number starts again at the first digit, as for `12.5`, for 19 digits,
    // or for digits that touch end_.
    if (q < end_ && *q != '.' && *q != 'e' && *q != 'E' && !is_digit(*q)) {
      p_ = q;
      if (v > max) return error(json_invalid_value(describe_json_unsigned(v), expected));
      return v;
    }
  }
  if (*p_ != '-' && !is_digit(*p_)) return type_mismatch(expected);
  ORV_ASSIGN_OR_RETURN(JsonNumber n, scan_number());
  // The spelling decides, not the value: `5.0` and `1e2` are refused as floating point although
  // they are whole. A negative integer has the right type but an invalid value.
  switch (n.type) {
    case JsonNumber::Type::kUnsigned:
      if (n.u > max) return error(json_invalid_value(describe_json_unsigned(n.u), expected));
      return n.u;
    case JsonNumber::Type::kNegative:
      return error(json_invalid_value(describe_json_integer(n.i), expected));
    case JsonNumber::Type::kFloat: break;
  }
  return error(json_invalid_type(describe_json_float(n.f), expected));
}

Result<uint32_t> JsonReader::read_u32() {
  ORV_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(UINT32_MAX, "u32"));
  return static_cast<uint32_t>(v);
}

// 255 is the largest value accepted; 256 gives an invalid value error, so the cast loses nothing.
Result<uint8_t> JsonReader::read_u8() {
  ORV_ASSIGN_OR_RETURN(uint64_t v, read_unsigned(UINT8_MAX, "u8"));
  return static_cast<uint8_t>(v);
}

Result<bool> JsonReader::read_bool(std::string_view expected) {
  ORV_TRY(value_start());
  if (*p_ == 't') {
    ORV_TRY(scan_ident("rue"));
    return true;
  }
  if (*p_ == 'f') {
    ORV_TRY(scan_ident("alse"));
    return false;
  }
  return type_mismatch(expected);
}

Result<JsonScalar> JsonReader::read_scalar(std::string_view expected) {
  ORV_TRY(value_start());
  if (*p_ == '{' || *p_ == '[') return type_mismatch(expected);
  return scan_scalar();
}

// Reads over one value; containers are walked with the reader's own stack.
Status JsonReader::skip_from_here() {
  // The walk is over when the stack is back at this depth, so containers the caller has open stay
  // open. Nesting grows stack_ instead of the call stack, and max_depth_ still applies.
  const size_t floor = stack_.size();
  for (;;) {
    // At the start of a value (white space skipped, not at the end).
    const char c = *p_;
    if (c == '{' || c == '[') {
      ORV_TRY(open(c, c == '{' ? kObjectFlag : 0));
    } else {
      ORV_TRY(scan_scalar());
    }
    // Find the next value to read, closing containers on the way.
    for (;;) {
      // A scalar met at the starting depth ends the walk at once; a container ends it when its
      // closing bracket is popped.
      if (stack_.size() == floor) return {};
      bool more = false;
      if (stack_.back() & kObjectFlag) {
        std::string_view key;
        ORV_ASSIGN_OR_RETURN(more, next_member(key));
      } else {
        ORV_ASSIGN_OR_RETURN(more, next_element());
      }
      if (more) break;
    }
    // Consumes the colon after a key and the blanks, which the next turn relies on when it looks
    // at *p_.
    ORV_TRY(value_start());
  }
}

Status JsonReader::skip_value() {
  ORV_TRY(value_start());
  return skip_from_here();
}

Result<std::string_view> JsonReader::raw_value() {
  ORV_TRY(value_start());
  // The value's bytes must survive refills while it is walked.
  pin_ = p_;
  Status walked = skip_from_here();
  // Read after the walk, because a refill may have moved pin_ to another address.
  const char* start = pin_;
  // Unpinned on failure too, or later refills would keep these bytes. The returned view then lasts
  // until the next refill.
  pin_ = nullptr;
  if (!walked.ok()) return std::move(walked).error();
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

Status JsonReader::finish() {
  skip_blanks();
  if (!at_end()) return peek_error("trailing characters");
  // A source that fails after a complete value leaves nothing trailing, so without this check a
  // cut-off text would pass as whole.
  if (source_error_) return *source_error_;
  return {};
}

}  // namespace orv
