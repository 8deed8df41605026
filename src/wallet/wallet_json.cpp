// The wallet file's JSON form. Reading is a small pull parser over the text itself, so that
// every error can say where reading stopped; the records' nesting is fixed and skipped values
// are walked without recursion, so no input drives the stack.

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "records/markers.h"
#include "util/json_errors.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::wallet {
namespace {

// Deeper nesting inside skipped members is refused.
constexpr size_t kMaxSkipDepth = 128;

enum class Kind { kNull, kBool, kUnsigned, kNegative, kFloat, kString };

struct Scalar {
  Kind kind = Kind::kNull;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string s;
};

std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Kind::kNull: return std::string(kJsonNullDescription);
    case Kind::kBool: return describe_json_bool(v.b);
    case Kind::kUnsigned: return describe_json_unsigned(v.u);
    case Kind::kNegative: return describe_json_integer(v.i);
    case Kind::kFloat: return describe_json_float(v.f);
    case Kind::kString: return describe_json_string(v.s);
  }
  return {};
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (!at_end() && is_json_space(peek())) ++pos_;
  }

  // An error located after the last consumed byte.
  Error error(std::string_view message) const { return located(message, pos_); }
  // An error located at the byte about to be read.
  Error peek_error(std::string_view message) const {
    return located(message, at_end() ? pos_ : pos_ + 1);
  }

  // The start of the next value (white space skipped); fails at the end of the text.
  Result<char> next_value_start() {
    skip_space();
    if (at_end()) return error("EOF while parsing a value");
    return peek();
  }

  Result<Scalar> read_scalar() {
    ORV_ASSIGN_OR_RETURN(char c, next_value_start());
    Scalar v;
    if (c == '"') {
      ++pos_;
      v.kind = Kind::kString;
      ORV_ASSIGN_OR_RETURN(v.s, read_string_body());
      return v;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      ORV_TRY(read_number(v));
      return v;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      ORV_TRY(expect_word(word));
      if (c == 'n') {
        v.kind = Kind::kNull;
      } else {
        v.kind = Kind::kBool;
        v.b = c == 't';
      }
      return v;
    }
    return peek_error("expected value");
  }

  // Calls `member(key)` for each member with the cursor before the member's value.
  template <typename F>
  Status read_object(F&& member) {
    ++pos_;  // '{'
    skip_space();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') return peek_error("key must be a string");
      ++pos_;
      ORV_ASSIGN_OR_RETURN(std::string key, read_string_body());
      skip_space();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++pos_;
      ORV_TRY(member(std::string_view(key)));
      ORV_ASSIGN_OR_RETURN(
          bool more, after_element('}', "EOF while parsing an object", "expected `,` or `}`"));
      if (!more) return {};
    }
  }

  // Calls `element(index)` for each element with the cursor before the element.
  template <typename F>
  Status read_array(F&& element) {
    ++pos_;  // '['
    skip_space();
    if (at_end()) return error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    for (size_t index = 0;; ++index) {
      ORV_TRY(element(index));
      ORV_ASSIGN_OR_RETURN(bool more,
                           after_element(']', "EOF while parsing a list", "expected `,` or `]`"));
      if (!more) return {};
    }
  }

  // Reads over one value of any shape, checking its syntax.
  Status skip_value() {
    std::vector<char> open;  // '{' or '[' per level
    for (;;) {
      ORV_ASSIGN_OR_RETURN(char c, next_value_start());
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxSkipDepth) return peek_error("recursion limit exceeded");
        ++pos_;
        open.push_back(c);
        skip_space();
        if (at_end())
          return error(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          ORV_TRY(object_key());
          continue;
        } else {
          continue;
        }
      } else {
        ORV_TRY(read_scalar());
      }
      // A value ended: close containers until one has a further element.
      for (;;) {
        if (open.empty()) return {};
        const bool object = open.back() == '{';
        ORV_ASSIGN_OR_RETURN(
            bool more,
            after_element(object ? '}' : ']',
                          object ? "EOF while parsing an object" : "EOF while parsing a list",
                          object ? "expected `,` or `}`" : "expected `,` or `]`"));
        if (!more) {
          open.pop_back();
          continue;
        }
        if (object) ORV_TRY(object_key());
        break;
      }
    }
  }

 private:
  // Line and column of the byte before `end` (a line feed belongs to the line it ends).
  Error located(std::string_view message, size_t end) const {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i + 1 < end && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Error(fmt::format("{} at line {} column {}", message, line, end - line_start));
  }

  // After a member or element: true when a comma announces another one, false at `close`.
  Result<bool> after_element(char close, std::string_view eof_text,
                             std::string_view expected_text) {
    skip_space();
    if (at_end()) return error(eof_text);
    if (peek() == close) {
      ++pos_;
      return false;
    }
    if (peek() != ',') return peek_error(expected_text);
    ++pos_;
    skip_space();
    if (!at_end() && peek() == close) return peek_error("trailing comma");
    return true;
  }

  // A member name and its colon inside a skipped object.
  Status object_key() {
    skip_space();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != '"') return peek_error("key must be a string");
    ++pos_;
    ORV_TRY(read_string_body());
    skip_space();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != ':') return peek_error("expected `:`");
    ++pos_;
    return {};
  }

  Status expect_word(std::string_view word) {
    for (char w : word) {
      if (at_end()) return error("EOF while parsing a value");
      if (peek() != w) return peek_error("expected ident");
      ++pos_;
    }
    return {};
  }

  Result<uint32_t> read_hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return error("EOF while parsing a string");
      int d = hex_digit_value(static_cast<unsigned char>(peek()));
      if (d < 0) return peek_error("invalid escape");
      ++pos_;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }

  // After the opening quote, up to and including the closing one.
  Result<std::string> read_string_body() {
    std::string out;
    for (;;) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x20)
        return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_end()) return error("EOF while parsing a string");
      const char e = peek();
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ORV_ASSIGN_OR_RETURN(uint32_t cp, read_hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("invalid unicode code point");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u")
              return error("lone leading surrogate in hex escape");
            pos_ += 2;
            ORV_ASSIGN_OR_RETURN(uint32_t low, read_hex4());
            if (low < 0xDC00 || low > 0xDFFF) return error("invalid unicode code point");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: --pos_; return peek_error("invalid escape");
      }
    }
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    if (!protocols::is_valid_utf8(bytes)) return error("invalid unicode code point");
    return out;
  }

  Status read_number(Scalar& v) {
    const size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    auto digits = [&] {
      size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_, ++n;
      return n;
    };
    if (at_end()) return error("EOF while parsing a value");
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return peek_error("invalid number");
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0)
        return at_end() ? error("EOF while parsing a value") : peek_error("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      integral = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (digits() == 0)
        return at_end() ? error("EOF while parsing a value") : peek_error("invalid number");
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (integral) {
      if (negative) {
        int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc()) {
          v.kind = i == 0 ? Kind::kUnsigned : Kind::kNegative;
          v.i = i;
          v.u = 0;
          return {};
        }
      } else {
        uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) {
          v.kind = Kind::kUnsigned;
          v.u = u;
          return {};
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits read as floating point.
    double f = 0;
    auto parsed = std::from_chars(first, last, f);
    if (parsed.ec != std::errc() || !std::isfinite(f)) return error("number out of range");
    v.kind = Kind::kFloat;
    v.f = f;
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Field readers: each reads exactly one value at the cursor.

// Containers where a scalar belongs are described without being read.
Result<Scalar> read_scalar_for(Cursor& in, std::string_view expected) {
  ORV_ASSIGN_OR_RETURN(char c, in.next_value_start());
  if (c == '[') return in.peek_error(json_invalid_type(kJsonArrayDescription, expected));
  if (c == '{') return in.peek_error(json_invalid_type(kJsonObjectDescription, expected));
  return in.read_scalar();
}

template <typename Int>
Status read_uint(Cursor& in, Int& out, std::string_view type_name) {
  ORV_ASSIGN_OR_RETURN(Scalar v, read_scalar_for(in, type_name));
  if (v.kind == Kind::kUnsigned) {
    if (v.u > std::numeric_limits<Int>::max())
      return in.error(json_invalid_value(describe_json_unsigned(v.u), type_name));
    out = static_cast<Int>(v.u);
    return {};
  }
  if (v.kind == Kind::kNegative)
    return in.error(json_invalid_value(describe_json_integer(v.i), type_name));
  return in.error(json_invalid_type(describe(v), type_name));
}

Status read_optional_u64(Cursor& in, std::optional<uint64_t>& out) {
  ORV_ASSIGN_OR_RETURN(char c, in.next_value_start());
  if (c == 'n') {
    ORV_ASSIGN_OR_RETURN(Scalar v, in.read_scalar());
    (void)v;
    out.reset();
    return {};
  }
  uint64_t value = 0;
  ORV_TRY(read_uint(in, value, "u64"));
  out = value;
  return {};
}

Status read_string(Cursor& in, std::string& out) {
  ORV_ASSIGN_OR_RETURN(Scalar v, read_scalar_for(in, "a string"));
  if (v.kind != Kind::kString) return in.error(json_invalid_type(describe(v), "a string"));
  out = std::move(v.s);
  return {};
}

template <typename R>
struct Spec;

template <typename R>
Status read_record(Cursor& in, R& out);

template <typename R>
Status read_list(Cursor& in, std::vector<R>& out) {
  ORV_ASSIGN_OR_RETURN(char c, in.next_value_start());
  if (c == '{') return in.peek_error(json_invalid_type(kJsonObjectDescription, "a sequence"));
  if (c != '[') {
    ORV_ASSIGN_OR_RETURN(Scalar v, in.read_scalar());
    return in.error(json_invalid_type(describe(v), "a sequence"));
  }
  out.clear();
  return in.read_array([&](size_t) -> Status {
    out.emplace_back();
    return read_record(in, out.back());
  });
}

template <>
struct Spec<WalletKey> {
  static constexpr std::string_view kName = "WalletKey";
  static constexpr std::array<std::string_view, 5> kFields = {
      "address", "public_key_hex", "secret_key_hex", "label", "created_height"};
  static Status read_field(size_t i, Cursor& in, WalletKey& r) {
    switch (i) {
      case 0: return read_string(in, r.address);
      case 1: return read_string(in, r.public_key_hex);
      case 2: return read_string(in, r.secret_key_hex);
      case 3: return read_string(in, r.label);
      default: return read_uint(in, r.created_height, "u32");
    }
  }
  // Every member is required.
  static bool optional(size_t) { return false; }
};

template <>
struct Spec<WalletFile> {
  static constexpr std::string_view kName = "WalletFile";
  static constexpr std::array<std::string_view, 4> kFields = {"version", "network", "keys",
                                                              "default_index"};
  static Status read_field(size_t i, Cursor& in, WalletFile& r) {
    switch (i) {
      case 0: return read_uint(in, r.version, "u32");
      case 1: return read_string(in, r.network);
      case 2: return read_list(in, r.keys);
      default: return read_optional_u64(in, r.default_index);
    }
  }
  // An absent default_index reads as none (only in the object form).
  static bool optional(size_t i) { return i == 3; }
};

template <typename R>
Status read_record(Cursor& in, R& out) {
  using S = Spec<R>;
  constexpr size_t n_fields = S::kFields.size();
  ORV_ASSIGN_OR_RETURN(char c, in.next_value_start());
  if (c == '{') {
    std::array<bool, n_fields> seen{};
    ORV_TRY(in.read_object([&](std::string_view key) -> Status {
      size_t i = 0;
      while (i < n_fields && S::kFields[i] != key) ++i;
      if (i == n_fields) return in.skip_value();
      if (seen[i]) return in.error(json_duplicate_field(S::kFields[i]));
      seen[i] = true;
      return S::read_field(i, in, out);
    }));
    for (size_t i = 0; i < n_fields; ++i) {
      if (!seen[i] && !S::optional(i)) return in.error(json_missing_field(S::kFields[i]));
    }
    return {};
  }
  const std::string expected_length = fmt::format("struct {} with {} elements", S::kName, n_fields);
  if (c == '[') {
    size_t count = 0;
    ORV_TRY(in.read_array([&](size_t i) -> Status {
      count = i + 1;
      if (i >= n_fields) return in.skip_value();
      return S::read_field(i, in, out);
    }));
    if (count != n_fields) return in.error(json_invalid_length(count, expected_length));
    return {};
  }
  ORV_ASSIGN_OR_RETURN(Scalar v, in.read_scalar());
  return in.error(json_invalid_type(describe(v), fmt::format("struct {}", S::kName)));
}

// One whole document: white space around the value, nothing else.
template <typename F>
Status read_document(std::string_view text, F&& read_value) {
  Cursor in(text);
  ORV_TRY(read_value(in));
  in.skip_space();
  if (!in.at_end()) return in.peek_error("trailing characters");
  return {};
}

void write_key(JsonWriter& w, const WalletKey& key) {
  w.begin_object();
  w.key("address");
  w.value_string(key.address);
  w.key("public_key_hex");
  w.value_string(key.public_key_hex);
  w.key("secret_key_hex");
  w.value_string(key.secret_key_hex);
  w.key("label");
  w.value_string(key.label);
  w.key("created_height");
  w.value_uint(key.created_height);
  w.end_object();
}

}  // namespace

std::string wallet_file_to_json(const WalletFile& wallet) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  w.begin_object();
  w.key("version");
  w.value_uint(wallet.version);
  w.key("network");
  w.value_string(wallet.network);
  w.key("keys");
  w.begin_array();
  for (const WalletKey& key : wallet.keys) write_key(w, key);
  w.end_array();
  w.key("default_index");
  if (wallet.default_index) {
    w.value_uint(*wallet.default_index);
  } else {
    w.value_null();
  }
  w.end_object();
  return out;
}

Result<WalletFile> read_wallet_file_json(std::string_view text) {
  WalletFile wallet;
  ORV_TRY(read_document(text, [&](Cursor& in) { return read_record(in, wallet); }));
  return wallet;
}

Result<std::vector<WalletKey>> read_wallet_key_json(std::string_view text) {
  std::vector<WalletKey> keys;
  ORV_TRY(read_document(text, [&](Cursor& in) { return read_list(in, keys); }));
  return keys;
}

}  // namespace orv::wallet
