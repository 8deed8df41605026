// The decoder of the peer messages. A message is refused on the first of: a syntax error
// anywhere in the text, a 128th level of nesting, anything about the "type" member, a text
// longer than its kind may be, then the kind's fields in the order the members come (unknown
// members ignored), then the first missing field in declaration order.
//
// The message object is walked without building anything for the members no kind reads;
// each chain record is read on its own by simdjson, and the strict reader of util has the
// last word whenever the fast walk or simdjson refuses something, so the two decoders can
// only differ in speed. Memory therefore follows the records decoded, not the frame.

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <atomic>

#include "chain/records_json.h"
#include "chain/records_json_scan.h"
#include "chain/records_json_simd.h"
#include "chain/signature_check_queue.h"
#include "p2p/wire/wire_fields.h"
#include "p2p/wire/wire_decode_strict.h"
#include "platform/thread.h"
#include "util/json_dom.h"
#include "util/json_reader.h"

namespace orv::p2p {
namespace {

using namespace wire_fields;
using simdjson::dom::element;
using simdjson::dom::element_type;

// Nesting the record parser accepts; the message walk has already bounded it.
constexpr size_t kMaxWireDepth = 127;
static_assert(kWireTextPadding >= simdjson::SIMDJSON_PADDING);

// A parser keeps memory for about ten times the largest text it has read, and its first pass
// over fresh memory costs many times the parse itself (every page faults in). So every
// thread keeps a parser for records up to 256 KiB, and a larger record is read by the strict
// reader, which builds only the record: no parser ever grows past that, whatever a peer sends.
constexpr size_t kKeptParserLimit = size_t{256} << 10;

simdjson::dom::parser new_parser() {
  simdjson::dom::parser parser;
  if (parser.allocate(4096, kMaxWireDepth) != simdjson::SUCCESS) {
    // Out of memory: parse() allocates again and reports it.
  }
  return parser;
}

// The fast reader only has to be right about records it accepts: every refusal is left to
// the strict record reader, which words it.
template <typename R>
Result<R> read_record_fast(std::string_view raw) {
  // Peers that run this software send our writers' compact text: read without a document.
  if (std::optional<R> scanned = chain::scanned_compact_record<R>(raw)) {
    return std::move(*scanned);
  }
  // A large record is read without a document: for a list of small numbers the document
  // takes about twelve times the text, and every session may be handed such a frame.
  if (raw.size() > kKeptParserLimit) return chain::record_from_json_text_streamed<R>(raw);
  // simdjson's document does not tell -0 (a float to the strict reader) from 0.
  if (raw.find("-0") != std::string_view::npos) return chain::record_from_json_text<R>(raw);
  thread_local simdjson::dom::parser parser = new_parser();
  element root;
  if (parser.parse(raw.data(), raw.size(), false).get(root) == simdjson::SUCCESS &&
      root.type() == element_type::OBJECT) {
    Result<R> record = chain::record_from_simdjson<R>(root);
    if (record.ok()) return record;
  }
  return chain::record_from_json_text<R>(raw);
}

// Only for texts followed by kWireTextPadding readable bytes.
const WireRecordReaders kPaddedRecordReaders{read_record_fast<chain::Block>,
                                             read_record_fast<chain::Transaction>,
                                             read_record_fast<chain::IndexedHeader>};

// The fast walk of the message object. It only has to be right about messages it accepts:
// anything it is unsure of (escapes or bytes beyond ASCII in a name, very many members, any
// refusal) goes to the strict walk, which words it. Values are cut by their brackets and
// strings alone and then read by a validating reader: members no kind reads by the strict
// reader (which builds nothing), records by simdjson, other fields by the strict reader.
constexpr size_t kNoEnd = std::string_view::npos;
constexpr size_t kMostMembersKept = 64;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size() && blank(t[i])) ++i;
  return i;
}

// The plain text of the string at `i` (no escape, no control or non-ASCII byte) and the index
// after its closing quote.
std::optional<std::pair<std::string_view, size_t>> plain_string(std::string_view t, size_t i) {
  if (i >= t.size() || t[i] != '"') return std::nullopt;
  for (size_t j = i + 1; j < t.size(); ++j) {
    const auto c = static_cast<unsigned char>(t[j]);
    if (c == '"') return std::pair{t.substr(i + 1, j - i - 1), j + 1};
    if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
  }
  return std::nullopt;
}

// The first index at or after `j` whose byte is one of `set` (at most five), or t.size().
// The walks below go through what the one-walk cut of record lists leaves to them, which can
// still be megabytes: sixteen bytes are looked at in one go where the processor can.
template <size_t N>
size_t find_any(std::string_view t, size_t j, const char (&set)[N]) {
#if defined(__SSE2__)
  __m128i wanted[N - 1];
  for (size_t k = 0; k + 1 < N; ++k) wanted[k] = _mm_set1_epi8(set[k]);
  for (; j + 16 <= t.size(); j += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + j));
    __m128i hits = _mm_cmpeq_epi8(bytes, wanted[0]);
    for (size_t k = 1; k + 1 < N; ++k) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, wanted[k]));
    if (const int mask = _mm_movemask_epi8(hits); mask != 0) return j + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; j < t.size(); ++j) {
    for (size_t k = 0; k + 1 < N; ++k)
      if (t[j] == set[k]) return j;
  }
  return t.size();
}

// The index after the value at `i`, by its brackets and strings alone; kNoEnd when they never
// close or nest deeper than `levels`.
size_t value_end(std::string_view t, size_t i, size_t levels) {
  size_t depth = 0;
  for (size_t j = i; j < t.size(); ++j) {
    // Inside brackets only strings and brackets matter.
    if (depth > 0 && (j = find_any(t, j, "\"{}[]")) == t.size()) break;
    const char c = t[j];
    if (c == '"') {
      for (++j; (j = find_any(t, j, "\"\\")) < t.size() && t[j] != '"';) j += 2;
      if (j >= t.size()) return kNoEnd;
      if (depth == 0) return j + 1;
    } else if (c == '{' || c == '[') {
      if (++depth > levels) return kNoEnd;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return j;
      if (--depth == 0) return j + 1;
    } else if (depth == 0 && (c == ',' || blank(c))) {
      return j;
    }
  }
  return depth == 0 ? t.size() : kNoEnd;
}

// The elements of a list of objects or lists, cut in the one walk that finds the list's end:
// the same cuts value_end and the element walk make, for the lists whose elements can only
// be records. A chain message is megabytes of such a list, which the two walks went through
// twice, stopping at every quote.
struct CutList {
  size_t end = 0;  // after the closing bracket
  std::vector<std::string_view> elements;
  size_t bytes = 0;  // of the elements
};

// The bytes of a 64-byte block that matter to the cut, one bit each.
struct ByteMasks {
  uint64_t quote = 0, backslash = 0, open = 0, close = 0;
};
inline ByteMasks masks_of(const char* b) {
  ByteMasks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // '[' and ']' are '{' and '}' without the 0x20 bit, and no other byte is.
  const __m128i lower = _mm_set1_epi8(0x20), open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k));
    const __m128i folded = _mm_or_si128(v, lower);
    const auto bits = [&](__m128i hits) {
      return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(hits))) << (16 * k);
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    m.open |= bits(_mm_cmpeq_epi8(folded, open));
    m.close |= bits(_mm_cmpeq_epi8(folded, close));
  }
#else
  for (int k = 0; k < 64; ++k) {
    const uint64_t bit = uint64_t{1} << k;
    const char c = b[k];
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c == '{' || c == '[') m.open |= bit;
    if (c == '}' || c == ']') m.close |= bit;
  }
#endif
  return m;
}

#if defined(__x86_64__)
// The same, two times 32 bytes at a time where the processor can (most can): the masks are
// most of the cut's work.
__attribute__((target("avx2"))) inline ByteMasks masks_of_avx2(const char* b) {
  ByteMasks m;
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  const __m256i lower = _mm256_set1_epi8(0x20), open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}');
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32 * k));
    const __m256i folded = _mm256_or_si256(v, lower);
    const int shift = 32 * k;
    m.quote |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, quote)))} << shift;
    m.backslash |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, backslash)))} << shift;
    m.open |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(folded, open)))} << shift;
    m.close |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(folded, close)))} << shift;
  }
  return m;
}
#endif

// Bit k: the quotes at or below k are odd in number.
uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

bool opens(char c) { return c == '{' || c == '['; }

// The list at t[i] == '[', nesting at most `levels` deep with it. Nothing when the text holds a
// backslash before the list ends, an element is no object or list, a comma has no element after
// it, or the list never closes: value_end and the element walk decide those.
// Only the brackets outside strings are visited: between two elements there may only be blanks
// and one comma, which are looked at byte by byte.
// Reads up to 63 bytes past the text: only for padded texts.
template <ByteMasks (*MasksOf)(const char*)>
[[gnu::always_inline]] inline std::optional<CutList> cut_record_list_with(std::string_view t, size_t i,
                                                                          size_t levels) {
  CutList cut;
  // Where the next element opens, or the list closes; kNoEnd for the one that cannot come.
  size_t element_at = kNoEnd;
  size_t close_at = kNoEnd;
  // What may follow the '[' or an element: another element after a comma, or the close.
  auto expect_after = [&](size_t from, bool first) {
    size_t k = skip_blanks(t, from);
    element_at = close_at = kNoEnd;
    if (k >= t.size()) return false;
    if (t[k] == ']') {
      close_at = k;
      return true;
    }
    if (!first) {
      if (t[k] != ',') return false;
      k = skip_blanks(t, k + 1);
      if (k >= t.size()) return false;
    }
    if (!opens(t[k])) return false;
    element_at = k;
    return true;
  };
  size_t depth = 0;
  bool in_string = false;
  size_t element_start = 0;
  for (size_t block = i; block < t.size(); block += 64) {
    const ByteMasks m = MasksOf(t.data() + block);
    const size_t in_text = t.size() - block;
    const uint64_t valid = in_text >= 64 ? ~uint64_t{0} : (uint64_t{1} << in_text) - 1;
    if ((m.backslash & valid) != 0) return std::nullopt;
    const uint64_t strings = prefix_xor(m.quote & valid) ^ (in_string ? ~uint64_t{0} : 0);
    in_string = (strings >> 63) != 0;
    const uint64_t open = m.open & ~strings & valid, close = m.close & ~strings & valid;
    // Deep inside an element, where most blocks are, no bracket of the block can end it.
    const auto opened = static_cast<size_t>(__builtin_popcountll(open));
    const auto closed = static_cast<size_t>(__builtin_popcountll(close));
    if (depth >= closed + 2 && depth + opened <= levels) {
      depth = depth + opened - closed;
      continue;
    }
    for (uint64_t visit = open | close; visit != 0; visit &= visit - 1) {
      const size_t at = block + static_cast<size_t>(__builtin_ctzll(visit));
      if (opens(t[at])) {
        if (++depth > levels) return std::nullopt;
        if (depth == 1) {
          if (!expect_after(at + 1, true)) return std::nullopt;
        } else if (depth == 2) {
          if (at != element_at) return std::nullopt;
          element_start = at;
        }
      } else if (--depth == 1) {
        cut.elements.push_back(t.substr(element_start, at + 1 - element_start));
        cut.bytes += at + 1 - element_start;
        if (!expect_after(at + 1, false)) return std::nullopt;
      } else if (depth == 0) {
        if (at != close_at) return std::nullopt;
        cut.end = at + 1;
        return cut;
      }
    }
  }
  return std::nullopt;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::optional<CutList> cut_record_list_avx2(std::string_view t, size_t i,
                                                                            size_t levels) {
  return cut_record_list_with<masks_of_avx2>(t, i, levels);
}
#endif

std::optional<CutList> cut_record_list(std::string_view t, size_t i, size_t levels) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return cut_record_list_avx2(t, i, levels);
#endif
  return cut_record_list_with<masks_of>(t, i, levels);
}

template <size_t... I>
bool any_kind_has_field(std::string_view key, std::index_sequence<I...>) {
  return ((field_index<std::variant_alternative_t<I, WireMessage>>(key) <
           field_count<std::variant_alternative_t<I, WireMessage>>()) || ...);
}

// A member nobody reads: checked for its syntax and depth alone (it sits below the message).
bool valid_unread_value(std::string_view raw) {
  JsonReader unread(raw, kMaxWireDepth - 1);
  return unread.skip_value().ok() && unread.finish().ok();
}

struct FastMember {
  std::string_view key;
  std::string_view raw;
  // The elements of a list of records, when the walk cut them.
  std::optional<CutList> cut;
};

template <typename R>
  requires std::is_same_v<R, chain::Block> || std::is_same_v<R, chain::Transaction> ||
           std::is_same_v<R, chain::IndexedHeader>
bool read_field_fast(std::string_view raw, R& out) {
  Result<R> record = read_record_fast<R>(raw);
  if (!record.ok()) return false;
  out = std::move(record).value();
  return true;
}
// A list this long and this large is read on several threads: a catch-up's chain message is
// hundreds of blocks, and reading it on one thread kept every other core waiting for the first.
constexpr size_t kSpreadRecords = 16;
constexpr size_t kSpreadBytes = size_t{1} << 20;

// Reads every record of `elements` into `out`, false when one is refused. Each record is read
// on its own, so the outcome is the same whichever thread reads which.
template <typename R>
bool read_records_fast(const std::vector<std::string_view>& elements, size_t bytes, std::vector<R>& out) {
  out.resize(elements.size());
  if (elements.size() < kSpreadRecords || bytes < kSpreadBytes) {
    for (size_t k = 0; k < elements.size(); ++k)
      if (!read_field_fast(elements[k], out[k])) return false;
    return true;
  }
  std::atomic<bool> refused{false};
  // As many threads as a replay checks signatures on, the caller one of them.
  const unsigned helpers = chain::signature_check_queue()->threads() - 1;
  platform::run_spread(elements.size(), helpers, "orv-wire-decode", [&](size_t k) {
    if (!refused.load(std::memory_order_relaxed) && !read_field_fast(elements[k], out[k])) refused.store(true);
  });
  return !refused.load();
}

// A list of records, cut element by element (a list sits one level below the message).
template <typename R>
  requires std::is_same_v<R, chain::Block> || std::is_same_v<R, chain::Transaction> ||
           std::is_same_v<R, chain::IndexedHeader>
bool read_field_fast(std::string_view raw, std::vector<R>& out) {
  out.clear();
  if (raw.empty() || raw[0] != '[') return false;
  size_t i = skip_blanks(raw, 1);
  if (i < raw.size() && raw[i] == ']') return i + 1 == raw.size();
  std::vector<std::string_view> elements;
  size_t bytes = 0;
  for (;;) {
    const size_t end = value_end(raw, i, kMaxWireDepth - 2);
    if (end == kNoEnd || end == i) return false;
    elements.push_back(raw.substr(i, end - i));
    bytes += end - i;
    i = skip_blanks(raw, end);
    if (i < raw.size() && raw[i] == ',') {
      i = skip_blanks(raw, i + 1);
      continue;
    }
    if (i + 1 != raw.size() || raw[i] != ']') return false;
    return read_records_fast(elements, bytes, out);
  }
}
template <typename T>
bool read_field_fast(std::string_view raw, T& out) {
  return read_wire_field_strict(raw, 1, out).ok();
}

template <typename R>
  requires std::is_same_v<R, chain::Block> || std::is_same_v<R, chain::Transaction> ||
           std::is_same_v<R, chain::IndexedHeader>
bool read_member_fast(const FastMember& m, std::vector<R>& out) {
  if (!m.cut) return read_field_fast(m.raw, out);
  return read_records_fast(m.cut->elements, m.cut->bytes, out);
}
template <typename T>
bool read_member_fast(const FastMember& m, T& out) {
  return read_field_fast(m.raw, out);
}

template <size_t I>
std::optional<WireMessage> read_kind_fast(size_t index, const std::vector<FastMember>& members) {
  if constexpr (I < kWireMessageKinds) {
    if (index != I) return read_kind_fast<I + 1>(index, members);
    using K = std::variant_alternative_t<I, WireMessage>;
    constexpr size_t n = field_count<K>();
    K kind;
    uint32_t seen = 0;
    for (const FastMember& m : members) {
      const size_t i = field_index<K>(m.key);
      if (i == n) {
        // Another kind's field: only its syntax matters here.
        if (!valid_unread_value(m.raw)) return std::nullopt;
        continue;
      }
      if (seen & (1u << i)) return std::nullopt;
      seen |= 1u << i;
      if (!with_field<bool>(i, kind, [&](auto& member) { return read_member_fast(m, member); }))
        return std::nullopt;
    }
    if (seen != (uint32_t{1} << n) - 1) return std::nullopt;
    return WireMessage(std::in_place_index<I>, std::move(kind));
  } else {
    return std::nullopt;
  }
}

std::optional<WireMessage> read_fast(std::string_view t) {
  size_t i = skip_blanks(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skip_blanks(t, i + 1);
  std::optional<size_t> type;
  std::vector<FastMember> members;
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    for (;;) {
      auto key = plain_string(t, i);
      if (!key) return std::nullopt;
      i = skip_blanks(t, key->second);
      if (i >= t.size() || t[i] != ':') return std::nullopt;
      i = skip_blanks(t, i + 1);
      std::optional<CutList> cut;
      if (i < t.size() && t[i] == '[') cut = cut_record_list(t, i, kMaxWireDepth - 1);
      const size_t end = cut ? cut->end : value_end(t, i, kMaxWireDepth - 1);
      if (end == kNoEnd || end == i) return std::nullopt;
      const std::string_view raw = t.substr(i, end - i);
      if (key->first == "type") {
        auto name = plain_string(t, i);
        if (type || !name || name->second != end) return std::nullopt;
        auto it = std::find(kWireMessageTypeNames.begin(), kWireMessageTypeNames.end(), name->first);
        if (it == kWireMessageTypeNames.end()) return std::nullopt;
        type = static_cast<size_t>(it - kWireMessageTypeNames.begin());
      } else if (any_kind_has_field(key->first, std::make_index_sequence<kWireMessageKinds>())) {
        if (members.size() == kMostMembersKept) return std::nullopt;
        members.push_back(FastMember{key->first, raw, std::move(cut)});
      } else if (!valid_unread_value(raw)) {
        return std::nullopt;
      }
      i = skip_blanks(t, end);
      if (i < t.size() && t[i] == ',') {
        i = skip_blanks(t, i + 1);
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  if (skip_blanks(t, i) != t.size() || !type || t.size() > wire_kind_byte_limit(*type)) return std::nullopt;
  return read_kind_fast<0>(*type, members);
}

bool read_value(element v, uint32_t& out) {
  uint64_t x;
  if (v.get_uint64().get(x) != simdjson::SUCCESS || v.type() == element_type::DOUBLE ||
      x > 0xFFFFFFFFu)
    return false;
  out = static_cast<uint32_t>(x);
  return true;
}
bool read_value(element v, uint64_t& out) {
  return v.type() != element_type::DOUBLE && v.get_uint64().get(out) == simdjson::SUCCESS;
}
bool read_value(element v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}
bool read_value(element v, P2PObservedPeer& out) {
  simdjson::dom::object object;
  if (v.get_object().get(object) != simdjson::SUCCESS) return false;
  constexpr size_t n = field_count<P2PObservedPeer>();
  uint32_t seen = 0;
  for (simdjson::dom::key_value_pair kv : object) {
    size_t i = field_index<P2PObservedPeer>(kv.key);
    if (i == n) continue;
    if (seen & (1u << i)) return false;
    seen |= 1u << i;
    if (!with_field<bool>(i, out, [&](auto& member) { return read_value(kv.value, member); })) return false;
  }
  return seen == (uint32_t{1} << n) - 1;
}

}  // namespace

Result<WireMessage> read_wire_message_in_place(std::string_view text) {
  if (std::optional<WireMessage> fast = read_fast(text)) return std::move(*fast);
  return read_wire_message_with(text, kPaddedRecordReaders);
}

Result<WireMessage> read_wire_message(std::string_view text) {
  thread_local std::string padded;
  padded.reserve(text.size() + kWireTextPadding);
  padded.assign(text);
  Result<WireMessage> message = read_wire_message_in_place(padded);
  if (padded.capacity() > kKeptParserLimit) padded = std::string();
  return message;
}

Result<std::vector<P2PObservedPeer>> read_peer_registry_text(std::string_view text) {
  return with_json_dom(text, [](simdjson::error_code code, element root)
                                 -> Result<std::vector<P2PObservedPeer>> {
    simdjson::dom::object object;
    if (code != simdjson::SUCCESS || root.get_object().get(object) != simdjson::SUCCESS)
      return Error("peer registry is not a JSON object");
    std::optional<std::vector<P2PObservedPeer>> peers;
    for (simdjson::dom::key_value_pair kv : object) {
      if (kv.key != "peers") continue;
      if (peers) return Error("duplicate field `peers`");
      peers.emplace();
      simdjson::dom::array array;
      if (kv.value.get_array().get(array) != simdjson::SUCCESS) return Error("invalid peer registry entry");
      for (element e : array)
        if (!read_value(e, peers->emplace_back())) return Error("invalid peer registry entry");
    }
    if (!peers) return Error("missing field `peers`");
    return std::move(*peers);
  });
}

}  // namespace orv::p2p
