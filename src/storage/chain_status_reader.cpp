#include "storage/chain_status_reader.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <functional>

#include "chain/records_json.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/state_file.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "util/clock.h"
#include "util/json_errors.h"
#include "util/text.h"
#include "util/warning.h"

namespace orv::storage {
namespace {

constexpr size_t kScanBufferBytes = 8192;

template <typename T>
Status without_value(Result<T> result) {
  if (!result.ok()) return std::move(result).error();
  return ok_status();
}
constexpr size_t kMaxSkipDepth = 1024;

// A pull reader over text that arrives in chunks. It never holds more than one chunk, plus
// the text of the value being captured.
class ChunkedJsonReader {
 public:
  // `refill` fills up to n bytes and gives how many (0 at the end) or an error.
  using Refill = std::function<Result<size_t>(char*, size_t)>;
  explicit ChunkedJsonReader(Refill refill) : refill_(std::move(refill)) {}

  Error error(std::string_view message) const {
    return Error(fmt::format("{} at line {} column {}", message, line_, column_));
  }

  // Next byte without taking it; -1 at the end.
  Result<int> peek() {
    if (pos_ == len_) {
      if (eof_) return -1;
      ORV_ASSIGN_OR_RETURN(size_t got, refill_(buf_.data(), buf_.size()));
      pos_ = 0;
      len_ = got;
      if (got == 0) {
        eof_ = true;
        return -1;
      }
    }
    return static_cast<unsigned char>(buf_[pos_]);
  }

  Result<int> get() {
    ORV_ASSIGN_OR_RETURN(int c, peek());
    if (c < 0) return c;
    ++pos_;
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    if (capturing_) capture_.push_back(static_cast<char>(c));
    return c;
  }

  Result<int> peek_after_space() {
    for (;;) {
      ORV_ASSIGN_OR_RETURN(int c, peek());
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ORV_TRY(get());
    }
  }

  Status expect(char wanted) {
    ORV_ASSIGN_OR_RETURN(int c, peek_after_space());
    if (c < 0) return error("EOF while parsing a value");
    if (c != wanted) return error(fmt::format("expected `{}`", wanted));
    ORV_TRY(get());
    return ok_status();
  }

  // After `[` or `{`: true when another element follows, consuming the comma.
  Result<bool> next_element(char close, bool first) {
    ORV_ASSIGN_OR_RETURN(int c, peek_after_space());
    if (c < 0)
      return error(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
    if (c == close) {
      ORV_TRY(get());
      return false;
    }
    if (!first) {
      if (c != ',') return error(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
      ORV_TRY(get());
      ORV_ASSIGN_OR_RETURN(int after, peek_after_space());
      if (after == close) return error("trailing comma");
    }
    return true;
  }

  Result<std::string> read_string() {
    ORV_TRY(expect('"'));
    std::string out;
    for (;;) {
      ORV_ASSIGN_OR_RETURN(int c, get());
      if (c < 0) return error("EOF while parsing a string");
      if (c == '"') return out;
      if (c < 0x20)
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      ORV_ASSIGN_OR_RETURN(int e, get());
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          ORV_TRY(read_unicode_escape(out));
          break;
        default:
          return error("invalid escape");
      }
    }
  }

  // The raw text of a number token.
  Result<std::string> read_number() {
    std::string text;
    ORV_ASSIGN_OR_RETURN(int c, peek_after_space());
    auto take = [&]() -> Status {
      ORV_ASSIGN_OR_RETURN(int ch, get());
      text.push_back(static_cast<char>(ch));
      return ok_status();
    };
    auto digits = [&]() -> Result<size_t> {
      size_t n = 0;
      for (;;) {
        ORV_ASSIGN_OR_RETURN(int d, peek());
        if (d < '0' || d > '9') return n;
        ORV_TRY(take());
        ++n;
      }
    };
    if (c == '-') ORV_TRY(take());
    ORV_ASSIGN_OR_RETURN(int first, peek());
    if (first == '0') {
      ORV_TRY(take());
    } else {
      ORV_ASSIGN_OR_RETURN(size_t n, digits());
      if (n == 0) return error("invalid number");
    }
    ORV_ASSIGN_OR_RETURN(int dot, peek());
    if (dot == '.') {
      ORV_TRY(take());
      ORV_ASSIGN_OR_RETURN(size_t n, digits());
      if (n == 0) return error("invalid number");
    }
    ORV_ASSIGN_OR_RETURN(int exp, peek());
    if (exp == 'e' || exp == 'E') {
      ORV_TRY(take());
      ORV_ASSIGN_OR_RETURN(int sign, peek());
      if (sign == '+' || sign == '-') ORV_TRY(take());
      ORV_ASSIGN_OR_RETURN(size_t n, digits());
      if (n == 0) return error("invalid number");
    }
    return text;
  }

  Status read_literal(std::string_view word) {
    for (char w : word) {
      ORV_ASSIGN_OR_RETURN(int c, get());
      if (c != w) return error("expected ident");
    }
    return ok_status();
  }

  // Consumes one well-formed value of any kind.
  Status skip_value(size_t depth = 0) {
    if (depth > kMaxSkipDepth) return error("recursion limit exceeded");
    ORV_ASSIGN_OR_RETURN(int c, peek_after_space());
    switch (c) {
      case -1:
        return error("EOF while parsing a value");
      case '"':
        return without_value(read_string());
      case 't':
        return read_literal("true");
      case 'f':
        return read_literal("false");
      case 'n':
        return read_literal("null");
      case '[':
      case '{': {
        const bool object = c == '{';
        const char close = object ? '}' : ']';
        ORV_TRY(get());
        for (bool first = true;; first = false) {
          ORV_ASSIGN_OR_RETURN(bool more, next_element(close, first));
          if (!more) return ok_status();
          if (object) {
            ORV_TRY(without_value(read_string()));
            ORV_TRY(expect(':'));
          }
          ORV_TRY(skip_value(depth + 1));
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return without_value(read_number());
        return error("expected value");
    }
  }

  // What the next value is, for "invalid type" texts; scalars are consumed, containers not.
  Result<std::string> describe_next() {
    ORV_ASSIGN_OR_RETURN(int c, peek_after_space());
    switch (c) {
      case '[':
        return std::string(kJsonArrayDescription);
      case '{':
        return std::string(kJsonObjectDescription);
      case '"': {
        ORV_ASSIGN_OR_RETURN(std::string s, read_string());
        return describe_json_string(s);
      }
      case 't':
        ORV_TRY(read_literal("true"));
        return describe_json_bool(true);
      case 'f':
        ORV_TRY(read_literal("false"));
        return describe_json_bool(false);
      case 'n':
        ORV_TRY(read_literal("null"));
        return std::string(kJsonNullDescription);
      default: {
        if (c == '-' || (c >= '0' && c <= '9')) {
          ORV_ASSIGN_OR_RETURN(std::string text, read_number());
          return describe_number(text);
        }
        if (c < 0) return error("EOF while parsing a value");
        return error("expected value");
      }
    }
  }

  static std::string describe_number(const std::string& text) {
    if (text.find_first_of(".eE") != std::string::npos) {
      return describe_json_float(std::strtod(text.c_str(), nullptr));
    }
    if (text[0] == '-') {
      Result<int64_t> v = parse_i64(text, 10);
      return v.ok() ? describe_json_integer(*v)
                    : describe_json_float(std::strtod(text.c_str(), nullptr));
    }
    Result<uint64_t> v = parse_u64(text, 10);
    return v.ok() ? describe_json_unsigned(*v)
                  : describe_json_float(std::strtod(text.c_str(), nullptr));
  }

  Result<uint64_t> read_unsigned(std::string_view expected, uint64_t max) {
    ORV_ASSIGN_OR_RETURN(int c, peek_after_space());
    if (c != '-' && (c < '0' || c > '9')) {
      ORV_ASSIGN_OR_RETURN(std::string found, describe_next());
      return error(json_invalid_type(found, expected));
    }
    ORV_ASSIGN_OR_RETURN(std::string text, read_number());
    Result<uint64_t> v = parse_u64(text, 10);
    if (!v.ok() || text.find_first_of(".eE") != std::string::npos) {
      const std::string found = describe_number(text);
      if (text[0] == '-' || text.find_first_of(".eE") != std::string::npos)
        return error(json_invalid_type(found, expected));
      return error(json_invalid_value(found, expected));
    }
    if (*v > max) return error(json_invalid_value(describe_json_unsigned(*v), expected));
    return *v;
  }

  Result<std::string> read_text_value() {
    ORV_ASSIGN_OR_RETURN(int c, peek_after_space());
    if (c != '"') {
      ORV_ASSIGN_OR_RETURN(std::string found, describe_next());
      return error(json_invalid_type(found, "a string"));
    }
    return read_string();
  }

  Result<chain::Hash32> read_hash_value() {
    ORV_ASSIGN_OR_RETURN(std::string text, read_text_value());
    Result<chain::Hash32> hash = chain::parse_hash32_hex(text);
    if (!hash.ok()) return error(hash.error().full_text());
    return *hash;
  }

  Status finish() {
    ORV_ASSIGN_OR_RETURN(int c, peek_after_space());
    if (c >= 0) return error("trailing characters");
    return ok_status();
  }

  void begin_capture() {
    capture_.clear();
    capturing_ = true;
  }
  std::string end_capture() {
    capturing_ = false;
    std::string out;
    out.swap(capture_);
    return out;
  }

 private:
  Status read_unicode_escape(std::string& out) {
    ORV_ASSIGN_OR_RETURN(uint32_t cp, read_hex4());
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      ORV_TRY(read_literal("\\u"));
      ORV_ASSIGN_OR_RETURN(uint32_t low, read_hex4());
      if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return error("lone leading surrogate in hex escape");
    }
    append_utf8(out, cp);
    return ok_status();
  }

  Result<uint32_t> read_hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      ORV_ASSIGN_OR_RETURN(int c, get());
      const int d = hex_digit_value(static_cast<unsigned char>(c));
      if (d < 0) return error("invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  }

  Refill refill_;
  std::array<char, kScanBufferBytes> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
  uint64_t line_ = 1;
  uint64_t column_ = 0;
  bool capturing_ = false;
  std::string capture_;
};

ChunkedJsonReader::Refill text_refill(std::string_view text) {
  return [text, at = size_t{0}](char* out, size_t n) mutable -> Result<size_t> {
    const size_t take = std::min(n, text.size() - at);
    std::copy_n(text.data() + at, take, out);
    at += take;
    return take;
  };
}

ChunkedJsonReader::Refill fd_refill(int fd) {
  return [fd](char* out, size_t n) -> Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(fd, out, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return platform::system_error(errno);
    }
  };
}

// ---- FastRecentBlock and FastChainStatus --------------------------------------------------

constexpr std::array<std::string_view, 5> kRecentBlockFields = {"height", "hash", "version", "time",
                                                                "tx_count"};
constexpr std::string_view kRecentBlockExpected = "struct FastRecentBlock with 5 elements";

Status read_recent_block_member(ChunkedJsonReader& r, size_t index, FastRecentBlock& b) {
  switch (index) {
    case 0: {
      ORV_ASSIGN_OR_RETURN(b.height, r.read_unsigned("u32", UINT32_MAX));
      break;
    }
    case 1: {
      ORV_ASSIGN_OR_RETURN(b.hash, r.read_hash_value());
      break;
    }
    case 2: {
      ORV_ASSIGN_OR_RETURN(b.version, r.read_unsigned("u32", UINT32_MAX));
      break;
    }
    case 3: {
      ORV_ASSIGN_OR_RETURN(b.time, r.read_unsigned("u32", UINT32_MAX));
      break;
    }
    default: {
      ORV_ASSIGN_OR_RETURN(b.tx_count, r.read_unsigned("u64", UINT64_MAX));
      break;
    }
  }
  return ok_status();
}

Result<FastRecentBlock> read_recent_block(ChunkedJsonReader& r) {
  FastRecentBlock b;
  ORV_ASSIGN_OR_RETURN(int c, r.peek_after_space());
  if (c == '[') {
    ORV_TRY(r.get());
    size_t count = 0;
    for (bool first = true;; first = false) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_element(']', first));
      if (!more) break;
      if (count == kRecentBlockFields.size())
        return r.error(json_invalid_length(count + 1, kRecentBlockExpected));
      ORV_TRY(read_recent_block_member(r, count, b));
      ++count;
    }
    if (count < kRecentBlockFields.size())
      return r.error(json_invalid_length(count, kRecentBlockExpected));
    return b;
  }
  if (c != '{') {
    ORV_ASSIGN_OR_RETURN(std::string found, r.describe_next());
    return r.error(json_invalid_type(found, kRecentBlockExpected));
  }
  ORV_TRY(r.get());
  std::bitset<5> seen;
  for (bool first = true;; first = false) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_element('}', first));
    if (!more) break;
    ORV_ASSIGN_OR_RETURN(std::string name, r.read_string());
    ORV_TRY(r.expect(':'));
    size_t index = 0;
    while (index < kRecentBlockFields.size() && kRecentBlockFields[index] != name) ++index;
    if (index == kRecentBlockFields.size()) {
      ORV_TRY(r.skip_value());
      continue;
    }
    if (seen[index]) return r.error(json_duplicate_field(name));
    seen[index] = true;
    ORV_TRY(read_recent_block_member(r, index, b));
  }
  for (size_t i = 0; i < kRecentBlockFields.size(); ++i) {
    if (!seen[i]) return r.error(json_missing_field(kRecentBlockFields[i]));
  }
  return b;
}

Result<std::vector<FastRecentBlock>> read_recent_blocks(ChunkedJsonReader& r) {
  ORV_ASSIGN_OR_RETURN(int c, r.peek_after_space());
  if (c != '[') {
    ORV_ASSIGN_OR_RETURN(std::string found, r.describe_next());
    return r.error(json_invalid_type(found, "a sequence"));
  }
  ORV_TRY(r.get());
  std::vector<FastRecentBlock> out;
  for (bool first = true;; first = false) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_element(']', first));
    if (!more) return out;
    ORV_ASSIGN_OR_RETURN(FastRecentBlock b, read_recent_block(r));
    out.push_back(b);
  }
}

constexpr std::array<std::string_view, 19> kStatusFields = {"schema_version",
                                                            "network",
                                                            "height",
                                                            "tip_hash",
                                                            "tip_block_version",
                                                            "tip_block_time",
                                                            "tip_tx_count",
                                                            "chain_file_bytes",
                                                            "chain_file_modified_unix_secs",
                                                            "chain_file_modified_subsec_nanos",
                                                            "generated_at_unix",
                                                            "storage_engine",
                                                            "storage_generation",
                                                            "state_revision",
                                                            "primary_state_bytes",
                                                            "journal_bytes",
                                                            "mempool_tx_count",
                                                            "mempool_digest",
                                                            "recent_blocks"};
// Members from this index on may be missing.
constexpr size_t kStatusRequiredFields = 11;
constexpr std::string_view kStatusExpected = "struct FastChainStatus with 19 elements";

Status read_status_member(ChunkedJsonReader& r, size_t index, FastChainStatus& s) {
  constexpr uint64_t u32 = UINT32_MAX;
  constexpr uint64_t u64 = UINT64_MAX;
  switch (index) {
    case 0: {
      ORV_ASSIGN_OR_RETURN(s.schema_version, r.read_unsigned("u32", u32));
      break;
    }
    case 1: {
      ORV_ASSIGN_OR_RETURN(s.network, r.read_text_value());
      break;
    }
    case 2: {
      ORV_ASSIGN_OR_RETURN(s.height, r.read_unsigned("u32", u32));
      break;
    }
    case 3: {
      ORV_ASSIGN_OR_RETURN(s.tip_hash, r.read_hash_value());
      break;
    }
    case 4: {
      ORV_ASSIGN_OR_RETURN(s.tip_block_version, r.read_unsigned("u32", u32));
      break;
    }
    case 5: {
      ORV_ASSIGN_OR_RETURN(s.tip_block_time, r.read_unsigned("u32", u32));
      break;
    }
    case 6: {
      ORV_ASSIGN_OR_RETURN(s.tip_tx_count, r.read_unsigned("u64", u64));
      break;
    }
    case 7: {
      ORV_ASSIGN_OR_RETURN(s.chain_file_bytes, r.read_unsigned("u64", u64));
      break;
    }
    case 8: {
      ORV_ASSIGN_OR_RETURN(s.chain_file_modified_unix_secs, r.read_unsigned("u64", u64));
      break;
    }
    case 9: {
      ORV_ASSIGN_OR_RETURN(s.chain_file_modified_subsec_nanos, r.read_unsigned("u32", u32));
      break;
    }
    case 10: {
      ORV_ASSIGN_OR_RETURN(s.generated_at_unix, r.read_unsigned("u64", u64));
      break;
    }
    case 11: {
      ORV_ASSIGN_OR_RETURN(s.storage_engine, r.read_text_value());
      break;
    }
    case 12: {
      ORV_ASSIGN_OR_RETURN(s.storage_generation, r.read_unsigned("u64", u64));
      break;
    }
    case 13: {
      ORV_ASSIGN_OR_RETURN(s.state_revision, r.read_unsigned("u64", u64));
      break;
    }
    case 14: {
      ORV_ASSIGN_OR_RETURN(s.primary_state_bytes, r.read_unsigned("u64", u64));
      break;
    }
    case 15: {
      ORV_ASSIGN_OR_RETURN(s.journal_bytes, r.read_unsigned("u64", u64));
      break;
    }
    case 16: {
      ORV_ASSIGN_OR_RETURN(s.mempool_tx_count, r.read_unsigned("u64", u64));
      break;
    }
    case 17: {
      ORV_ASSIGN_OR_RETURN(s.mempool_digest, r.read_hash_value());
      break;
    }
    default: {
      ORV_ASSIGN_OR_RETURN(s.recent_blocks, read_recent_blocks(r));
      break;
    }
  }
  return ok_status();
}

Result<FastChainStatus> read_status(ChunkedJsonReader& r) {
  FastChainStatus s;
  s.storage_engine.clear();
  ORV_ASSIGN_OR_RETURN(int c, r.peek_after_space());
  if (c == '[') {
    ORV_TRY(r.get());
    size_t count = 0;
    for (bool first = true;; first = false) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_element(']', first));
      if (!more) break;
      if (count == kStatusFields.size())
        return r.error(json_invalid_length(count + 1, kStatusExpected));
      ORV_TRY(read_status_member(r, count, s));
      ++count;
    }
    if (count < kStatusRequiredFields) return r.error(json_invalid_length(count, kStatusExpected));
  } else if (c == '{') {
    ORV_TRY(r.get());
    std::bitset<19> seen;
    for (bool first = true;; first = false) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_element('}', first));
      if (!more) break;
      ORV_ASSIGN_OR_RETURN(std::string name, r.read_string());
      ORV_TRY(r.expect(':'));
      size_t index = 0;
      while (index < kStatusFields.size() && kStatusFields[index] != name) ++index;
      if (index == kStatusFields.size()) {
        ORV_TRY(r.skip_value());
        continue;
      }
      if (seen[index]) return r.error(json_duplicate_field(name));
      seen[index] = true;
      ORV_TRY(read_status_member(r, index, s));
    }
    for (size_t i = 0; i < kStatusRequiredFields; ++i) {
      if (!seen[i]) return r.error(json_missing_field(kStatusFields[i]));
    }
  } else {
    ORV_ASSIGN_OR_RETURN(std::string found, r.describe_next());
    return r.error(json_invalid_type(found, kStatusExpected));
  }
  ORV_TRY(r.finish());
  return s;
}

// ---- the legacy chain scan ----------------------------------------------------------------

Status scan_blocks(ChunkedJsonReader& r, LegacyScanSummary& summary) {
  ORV_ASSIGN_OR_RETURN(int c, r.peek_after_space());
  if (c != '[') {
    ORV_ASSIGN_OR_RETURN(std::string found, r.describe_next());
    return r.error(json_invalid_type(found, "the persisted blocks array"));
  }
  ORV_TRY(r.get());
  for (bool first = true;; first = false) {
    ORV_ASSIGN_OR_RETURN(bool more, r.next_element(']', first));
    if (!more) return ok_status();
    ORV_TRY(r.peek_after_space());
    // Only this block's text and record are held; both go before the next element.
    r.begin_capture();
    Status well_formed = r.skip_value();
    std::string text = r.end_capture();
    ORV_TRY(std::move(well_formed));
    Result<chain::Block> block = chain::record_from_json_text<chain::Block>(text);
    if (!block.ok()) return r.error(block.error().full_text());
    if (summary.block_count == UINT64_MAX) return r.error("block count overflow");
    ++summary.block_count;
    summary.last_header = block->header;
    summary.last_tx_count = block->transactions.size();
  }
}

Result<LegacyScanSummary> scan_legacy_chain(ChunkedJsonReader& r, const std::string& path) {
  LegacyScanSummary summary;
  Status body = [&]() -> Status {
    ORV_ASSIGN_OR_RETURN(int c, r.peek_after_space());
    if (c != '{') {
      ORV_ASSIGN_OR_RETURN(std::string found, r.describe_next());
      return r.error(json_invalid_type(found, "a persisted ORV chain object"));
    }
    ORV_TRY(r.get());
    for (bool first = true;; first = false) {
      ORV_ASSIGN_OR_RETURN(bool more, r.next_element('}', first));
      if (!more) return ok_status();
      ORV_ASSIGN_OR_RETURN(std::string name, r.read_string());
      ORV_TRY(r.expect(':'));
      if (name == "network") {
        ORV_ASSIGN_OR_RETURN(summary.network, r.read_text_value());
      } else if (name == "blocks") {
        ORV_TRY(scan_blocks(r, summary));
      } else {
        ORV_TRY(r.skip_value());
      }
    }
  }();
  if (!body.ok()) return Error(fmt::format("stream-scan {}", path)).caused_by(body.error());
  Status finished = r.finish();
  if (!finished.ok())
    return Error(fmt::format("finish stream-scan {}", path)).caused_by(finished.error());
  return summary;
}

Result<FastChainStatus> status_from_scan(const LegacyScanSummary& summary,
                                         const config::Config& config,
                                         const ChainFileFacts& facts) {
  if (!summary.network) return Error("chain.json missing network");
  if (*summary.network != config.network.name) {
    return Error(fmt::format("network mismatch: chain={}, config={}", *summary.network,
                             config.network.name));
  }
  if (summary.block_count == 0) return Error("chain has no blocks");
  if (summary.block_count - 1 > UINT32_MAX) return Error("chain height exceeds u32");
  if (!summary.last_header) return Error("chain has no tip header");
  FastChainStatus s;
  s.network = *summary.network;
  s.height = static_cast<uint32_t>(summary.block_count - 1);
  s.tip_hash = chain::block_header_hash(*summary.last_header);
  s.tip_block_version = summary.last_header->version;
  s.tip_block_time = summary.last_header->time;
  s.tip_tx_count = summary.last_tx_count;
  s.chain_file_bytes = facts.bytes;
  s.chain_file_modified_unix_secs = facts.modified_unix_secs;
  s.chain_file_modified_subsec_nanos = facts.modified_subsec_nanos;
  const int64_t now = wall_clock().now_unix_secs();
  s.generated_at_unix = now > 0 ? static_cast<uint64_t>(now) : 0;
  s.storage_engine = "legacy-chain-json";
  s.primary_state_bytes = facts.bytes;
  s.journal_bytes = facts.bytes;
  return s;
}

Result<FastChainStatus> stream_scan(const config::Config& config, const DataDirPaths& paths) {
  const std::string path = paths.chain_json.string();
  platform::FileOps& ops = platform::file_ops();
  ORV_ASSIGN_OR_RETURN(int fd, ops.open_read(paths.chain_json).with_context([&] {
    return fmt::format("open {}", path);
  }));
  Result<platform::FileInfo> opened = ops.stat(fd);
  if (!opened.ok()) {
    ops.close(fd);
    return Error(fmt::format("metadata {}", path)).caused_by(opened.error());
  }
  const ChainFileFacts facts = chain_file_facts(*opened);
  Result<LegacyScanSummary> summary = [&] {
    ChunkedJsonReader reader(fd_refill(fd));
    return scan_legacy_chain(reader, path);
  }();
  ops.close(fd);
  if (!summary.ok()) return std::move(summary).error();
  ORV_ASSIGN_OR_RETURN(FastChainStatus status, status_from_scan(*summary, config, facts));

  // A file replaced during the scan may have given a mixed answer: report it, never store it.
  Result<platform::FileInfo> after = ops.stat(paths.chain_json);
  if (after.ok() && chain_file_facts(*after) == facts) {
    (void)write_state_file_atomic(paths.chain_status_json,
                                  serialize_chain_status(status, JsonLayout::kPretty));
  }
  return status;
}

std::optional<FastChainStatus> fresh_status_file(const config::Config& config,
                                                 const DataDirPaths& paths,
                                                 const ChainFileFacts& facts) {
  platform::FileOps& ops = platform::file_ops();
  if (!ops.stat(paths.chain_status_json).ok()) return std::nullopt;
  Result<std::string> text = ops.read_file(paths.chain_status_json);
  if (!text.ok()) return std::nullopt;
  Result<FastChainStatus> status = read_chain_status_json(*text);
  if (!status.ok()) return std::nullopt;
  const FastChainStatus& s = *status;
  if (s.schema_version != 1 || s.network != config.network.name ||
      s.chain_file_bytes != facts.bytes ||
      s.chain_file_modified_unix_secs != facts.modified_unix_secs ||
      s.chain_file_modified_subsec_nanos != facts.modified_subsec_nanos) {
    return std::nullopt;
  }
  return std::move(status).value();
}

}  // namespace

std::string_view chain_status_source_name(ChainStatusSource source) {
  switch (source) {
    case ChainStatusSource::FastChainEngine:
      return "fast-chain-engine-metadata";
    case ChainStatusSource::StatusFile:
      return "chain-status-metadata";
    case ChainStatusSource::StreamScan:
      return "bounded-memory-stream-scan";
  }
  return "";
}

Result<FastChainStatus> read_chain_status_json(std::string_view text) {
  ChunkedJsonReader reader(text_refill(text));
  return read_status(reader);
}

Result<std::vector<FastRecentBlock>> read_recent_block_list_json(std::string_view text) {
  ChunkedJsonReader reader(text_refill(text));
  ORV_ASSIGN_OR_RETURN(std::vector<FastRecentBlock> blocks, read_recent_blocks(reader));
  ORV_TRY(reader.finish());
  return blocks;
}

Result<LegacyScanSummary> scan_legacy_chain_fd(int fd, const std::filesystem::path& path) {
  ChunkedJsonReader reader(fd_refill(fd));
  return scan_legacy_chain(reader, path.string());
}

Result<LegacyScanSummary> scan_legacy_chain_text(std::string_view text) {
  ChunkedJsonReader reader(text_refill(text));
  return scan_legacy_chain(reader, "chain.json");
}

Result<ChainStatusReading> read_chain_status(const config::Config& config) {
  const DataDirPaths paths = data_dir_paths(config.node.data_dir);
  platform::FileOps& ops = platform::file_ops();

  if (zad_pointer_exists(paths)) {
    Result<CommittedZadState> committed = load_zad_state_with_fallback(paths, config);
    if (committed.ok()) {
      const CommittedZadState& c = *committed;
      if (c.recovered_from_previous) {
        warn(fmt::format(
            "status-fast recovered the last valid PREVIOUS Zori Rorev Avuroz commit at #{} ({})",
            c.state.committed_height, chain::hash32_to_hex(c.state.tip_hash)));
      }
      FastChainStatus status =
          build_chain_status(paths.chain_json, c.pointer.journal_bytes, c.state, c.state_bytes);
      (void)write_chain_status(paths.chain_status_json, status);
      return ChainStatusReading{std::move(status), ChainStatusSource::FastChainEngine};
    }
    if (!ops.stat(paths.chain_json).ok()) return std::move(committed).error();
    warn("Zori Rorev Avuroz status unavailable; falling back to legacy bounded scan: " +
         committed.error().full_text());
  }

  if (!ops.stat(paths.chain_json).ok()) {
    return Error(fmt::format("chain state not found under {}", paths.data_dir.string()));
  }
  Result<platform::FileInfo> info = ops.stat(paths.chain_json);
  if (!info.ok()) {
    return Error(fmt::format("metadata {}", paths.chain_json.string())).caused_by(info.error());
  }
  if (std::optional<FastChainStatus> fresh =
          fresh_status_file(config, paths, chain_file_facts(*info))) {
    return ChainStatusReading{std::move(*fresh), ChainStatusSource::StatusFile};
  }
  ORV_ASSIGN_OR_RETURN(FastChainStatus scanned, stream_scan(config, paths));
  return ChainStatusReading{std::move(scanned), ChainStatusSource::StreamScan};
}

}  // namespace orv::storage
