/*
 * Reads and writes the JSON of the commit records. Reading walks a simdjson DOM and dispatches
 * members by their place in the field tables; when that refuses, the strict reader gets the same
 * bytes. Writing follows the order of the tables, with a state's coins coming from the record or
 * from a callback. FastStorageStateStream takes a state file in pieces, through feed and then
 * finish: it splits the text into a head whose "utxos" is empty and batches of coins, which go to
 * the sink as they are decoded.
 */
#include "storage/fast_storage_json.h"

#include <optional>

#include "chain/records_json.h"
#include "storage/fast_storage_fields.h"
#include "storage/record_reader_simd.h"
#include "util/json_dom.h"

namespace orv::storage {
namespace {

using namespace json_read;

// A handful of members of a small object: the writer's buffer grows once or twice at most.
constexpr size_t kInitialCapacity = 128;

// The case numbers are places in the field table of FastRecentBlock; `default` stands for the last
// one, 4.
Status read_recent_block(Element v, FastRecentBlock& r) {
  return read_table_record<FastRecentBlock>(v, [&](size_t i, Element e) -> Status {
    switch (i) {
      case 0: return read_u32(e, r.height);
      case 1: return read_hash(e, r.hash);
      case 2: return read_u32(e, r.version);
      case 3: return read_u32(e, r.time);
      default: return read_u64(e, r.tx_count);
    }
  });
}

// The members both commit records start with (fields_detail::commit_record_fields).
template <typename R>
Status read_commit_head(size_t i, Element e, R& r) {
  // Callers pass 0 to 4 only; a larger index would be read into the state revision.
  switch (i) {
    case 0: return read_u32(e, r.schema_version);
    case 1: return read_string(e, r.magic);
    case 2: return read_string(e, r.network);
    case 3: return read_u64(e, r.generation);
    default: return read_u64(e, r.state_revision);
  }
}

// Places 0 to 4 belong to the shared head, 5 to 14 are matched by number, and `default` is 15.
Status read_pointer(Element v, FastStoragePointer& r) {
  return read_table_record<FastStoragePointer>(v, [&](size_t i, Element e) -> Status {
    switch (i) {
      case 0: case 1: case 2: case 3: case 4: return read_commit_head(i, e, r);
      case 5: return read_string(e, r.blocks_file);
      case 6: return read_string(e, r.state_file);
      case 7: return read_string(e, r.state_sha256);
      case 8: return read_u64(e, r.journal_bytes);
      case 9: return read_u32(e, r.committed_height);
      case 10: return read_hash(e, r.tip_hash);
      case 11: return read_chain_record(e, r.tip_header);
      case 12: return read_u64(e, r.tip_tx_count);
      case 13: return read_hash(e, r.mempool_digest);
      case 14: return read_string(e, r.total_work_hex);
      default: return read_u64(e, r.committed_at_unix);
    }
  });
}

Status read_state(Element v, FastStorageState& r) {
  return read_table_record<FastStorageState>(v, [&](size_t i, Element e) -> Status {
    switch (i) {
      case 0: case 1: case 2: case 3: case 4: return read_commit_head(i, e, r);
      case 5: return read_u32(e, r.committed_height);
      case 6: return read_hash(e, r.tip_hash);
      case 7: return read_chain_record(e, r.tip_header);
      case 8: return read_u64(e, r.tip_tx_count);
      case 9: return read_u64(e, r.journal_bytes);
      case 10: return read_hash(e, r.mempool_digest);
      case 11: return read_string(e, r.total_work_hex);
      case 12: return read_chain_list(e, r.utxos);
      case 13: return read_chain_list(e, r.mempool);
      default:
        // Emptied first, so that blocks already in the record do not mix with those read.
        r.recent_blocks.clear();
        return read_list(e, [&](Element b) -> Status {
          // The slot is added before it is read, so a failure leaves a half-read block at the end;
          // the callers then drop the whole record.
          r.recent_blocks.emplace_back();
          return read_recent_block(b, r.recent_blocks.back());
        });
    }
  });
}

// simdjson only knows that something is wrong (and skips a byte-order mark, which no commit
// file starts with); whatever it refuses, the strict reader reads the same bytes by the field
// tables and gives the value or the exact text with its position.
template <typename R, typename F>
Result<R> parse_document(std::string_view bytes, F&& read) {
  if (!bytes.starts_with("\xEF\xBB\xBF")) {
    std::optional<R> fast = with_json_dom(bytes, [&](simdjson::error_code code, Element root) {
      std::optional<R> out;
      if (code != simdjson::SUCCESS) return out;
      out.emplace();
      // A refused reading may have filled part of the record, so it is thrown away and the strict
      // reader starts on a fresh one.
      if (!read(root, *out).ok()) out.reset();
      return out;
    });
    if (fast) return std::move(*fast);
  }
  return read_json_document<R>(bytes);
}

// The members both records begin with, in the same order.
template <typename R>
void write_identity_head(JsonWriter& w, const R& v) {
  // Must keep the order of the head in commit_record_fields.
  w.key("schema_version");
  w.value_uint(v.schema_version);
  w.key("magic");
  w.value_string(v.magic);
  w.key("network");
  w.value_string(v.network);
  w.key("generation");
  w.value_uint(v.generation);
  w.key("state_revision");
  w.value_uint(v.state_revision);
}

void write_header_member(JsonWriter& w, const chain::BlockHeader& header) {
  w.key("tip_header");
  chain::write_json(w, header);
}

}  // namespace

void write_json_hash_field(JsonWriter& w, std::string_view name, const chain::Hash32& hash) {
  w.key(name);
  w.value_string(chain::hash32_to_hex(hash));
}

void write_json(JsonWriter& w, const FastRecentBlock& v) {
  w.begin_object();
  w.key("height");
  w.value_uint(v.height);
  write_json_hash_field(w, "hash", v.hash);
  w.key("version");
  w.value_uint(v.version);
  w.key("time");
  w.value_uint(v.time);
  w.key("tx_count");
  w.value_uint(v.tx_count);
  w.end_object();
}

void write_json(JsonWriter& w, const FastStoragePointer& v) {
  w.begin_object();
  write_identity_head(w, v);
  w.key("blocks_file");
  w.value_string(v.blocks_file);
  w.key("state_file");
  w.value_string(v.state_file);
  w.key("state_sha256");
  w.value_string(v.state_sha256);
  w.key("journal_bytes");
  w.value_uint(v.journal_bytes);
  w.key("committed_height");
  w.value_uint(v.committed_height);
  write_json_hash_field(w, "tip_hash", v.tip_hash);
  write_header_member(w, v.tip_header);
  w.key("tip_tx_count");
  w.value_uint(v.tip_tx_count);
  write_json_hash_field(w, "mempool_digest", v.mempool_digest);
  w.key("total_work_hex");
  w.value_string(v.total_work_hex);
  w.key("committed_at_unix");
  w.value_uint(v.committed_at_unix);
  w.end_object();
}

void write_json(JsonWriter& w, const FastStorageState& v) {
  // Hands the coins over as a callback, so that both ways of writing a state share one member
  // order.
  write_json(w, v, [&v](JsonWriter& coins) {
    for (const auto& utxo : v.utxos) chain::write_json(coins, utxo);
  });
}

// `coins` is called once, between the brackets of "utxos", and must write array elements and
// nothing else. `v.utxos` is not looked at here, so a caller that keeps its coins elsewhere can
// leave it empty.
void write_json(JsonWriter& w, const FastStorageState& v,
                const std::function<void(JsonWriter&)>& coins) {
  w.begin_object();
  write_identity_head(w, v);
  w.key("committed_height");
  w.value_uint(v.committed_height);
  write_json_hash_field(w, "tip_hash", v.tip_hash);
  write_header_member(w, v.tip_header);
  w.key("tip_tx_count");
  w.value_uint(v.tip_tx_count);
  w.key("journal_bytes");
  w.value_uint(v.journal_bytes);
  write_json_hash_field(w, "mempool_digest", v.mempool_digest);
  w.key("total_work_hex");
  w.value_string(v.total_work_hex);
  w.key("utxos");
  w.begin_array();
  coins(w);
  w.end_array();
  w.key("mempool");
  w.begin_array();
  for (const auto& tx : v.mempool) chain::write_json(w, tx);
  w.end_array();
  w.key("recent_blocks");
  w.begin_array();
  for (const auto& block : v.recent_blocks) write_json(w, block);
  w.end_array();
  w.end_object();
}

std::string serialize_fast_storage_pointer(const FastStoragePointer& pointer) {
  std::string out;
  out.reserve(kInitialCapacity);
  JsonWriter w(out);
  write_json(w, pointer);
  return out;
}

std::string serialize_fast_storage_state(const FastStorageState& state) {
  std::string out;
  out.reserve(kInitialCapacity);
  JsonWriter w(out);
  write_json(w, state);
  return out;
}

Result<FastStoragePointer> read_fast_storage_pointer(std::string_view bytes) {
  return parse_document<FastStoragePointer>(bytes, read_pointer);
}

Result<FastStorageState> read_fast_storage_state(std::string_view bytes) {
  return parse_document<FastStorageState>(bytes, read_state);
}

namespace {

// A coin nests a few levels; anything deeper is left to the whole reading, so that a batch
// never decodes what the whole document would be too deep for.
constexpr int kMaxCoinDepth = 32;

// Found by name, so a field inserted before "utxos" moves the index along. Five head fields and
// seven more stand before it, which gives 12. Without such a name the result is the table's size,
// the place of no field.
constexpr size_t coins_element_index() {
  const auto& fields = JsonRecord<FastStorageState>::kFields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == "utxos") return i;
  }
  return fields.size();
}
constexpr size_t kCoinsElementIndex = coins_element_index();
constexpr std::string_view kCoinsKey = "utxos";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

FastStorageStateStream::FastStorageStateStream(CoinSink coin, size_t batch_bytes)
    : coin_(std::move(coin)), batch_bytes_(batch_bytes) {
  // The batch brings its own opening bracket, and decode_batch adds the closing one, so a cut run
  // of coins is a whole JSON array.
  batch_.assign(1, '[');
}

// A piece may end anywhere, even inside a string or after a backslash: the scan state lives in
// members, while `at` and `mark` start again with the next piece.
void FastStorageStateStream::feed(std::string_view piece) {
  size_t at = 0;
  size_t mark = 0;  // the start of the text not yet copied to the head or the batch
  while (!failed_ && at < piece.size()) {
    if (in_coins_) {
      feed_coins(piece, at, mark);
    } else {
      feed_top(piece, at, mark);
    }
  }
  // After a failure the kept text has no further use; otherwise the rest of the piece goes to the
  // side on which the scan stopped.
  if (failed_) return;
  (in_coins_ ? batch_ : head_).append(piece.substr(mark));
}

// For bytes inside a string. `escaped_` lasts one byte: after two backslashes a quote ends the
// string, after one it does not.
void FastStorageStateStream::string_byte(char c) {
  if (escaped_) {
    escaped_ = false;
  } else if (c == '\\') {
    escaped_ = true;
  } else if (c == '"') {
    in_string_ = false;
  }
}

// Up to the end of the piece or of the coin array.
void FastStorageStateStream::feed_coins(std::string_view piece, size_t& at, size_t& mark) {
  for (; at < piece.size(); ++at) {
    const char c = piece[at];
    // Commas and brackets inside a string are plain text, so strings are passed over before the
    // switch sees them.
    if (in_string_) {
      string_byte(c);
      continue;
    }
    switch (c) {
      case '"':
        in_string_ = true;
        batch_has_element_ = true;
        break;
      case '{':
      case '[':
        // Depth is counted from inside the coin array, so a coin's own brace is level 1 and level
        // 33 fails.
        if (++coins_depth_ > kMaxCoinDepth) {
          failed_ = true;
          return;
        }
        batch_has_element_ = true;
        break;
      case '}':
      case ']':
        if (coins_depth_ > 0) {
          --coins_depth_;
          break;
        }
        // At depth 0 only a square bracket can close the array. After a cut the dropped comma must
        // be followed by another coin; without this test a trailing comma would vanish with the
        // cut and the list would pass.
        if (c == '}' || (batch_after_cut_ && !batch_has_element_)) {
          failed_ = true;
          return;
        }
        batch_.append(piece.substr(mark, at - mark));
        // An array without coins leaves nothing but its bracket and white space, so there is
        // nothing to decode.
        if (batch_has_element_) decode_batch();
        // The closing bracket goes to the head, whose "utxos" is then empty, and closes no
        // nesting there: the opening one was not counted either.
        mark = at;
        ++at;
        in_coins_ = false;
        return;
      case ',':
        // Cuts between coins, never within one, so a batch may run over the limit: with a limit of
        // 100 and coins of 60 bytes, the cut comes after the second. A comma with no coin before
        // it stays in the text for the parser to refuse.
        if (coins_depth_ == 0 && batch_has_element_ &&
            batch_.size() + (at - mark) >= batch_bytes_) {
          batch_.append(piece.substr(mark, at - mark));
          decode_batch();
          if (failed_) return;
          // The comma is left out, as the next batch opens with a bracket of its own.
          mark = at + 1;
          batch_after_cut_ = true;
        }
        break;
      default:
        if (!is_json_space(c)) batch_has_element_ = true;
        break;
    }
  }
}

// Up to the end of the piece or the start of the coin array.
void FastStorageStateStream::feed_top(std::string_view piece, size_t& at, size_t& mark) {
  for (; at < piece.size(); ++at) {
    const char c = piece[at];
    // Strings other than top-level member names are skipped here; names go on to the comparison
    // below.
    if (in_string_ && !reading_key_) {
      string_byte(c);
      continue;
    }
    if (in_string_) {
      // A member name that needs an escape is left to the whole reading.
      if (c == '\\') {
        failed_ = true;
        return;
      }
      if (c == '"') {
        in_string_ = false;
        reading_key_ = false;
        // Both tests are needed: "utxo" matches byte for byte but is too short, while "utxos2"
        // fails at the byte past the end. Comparing as bytes arrive lets a name span two pieces
        // without being stored.
        coins_key_ = key_is_coins_ && key_length_ == kCoinsKey.size();
      } else {
        key_is_coins_ = key_is_coins_ && key_length_ < kCoinsKey.size() && c == kCoinsKey[key_length_];
        ++key_length_;
      }
      continue;
    }
    if (is_json_space(c)) continue;
    // Only white space may stand around the top value, and it must be an object or array.
    if (top_ended_ || (!top_begun_ && c != '{' && c != '[')) {
      failed_ = true;
      return;
    }
    // Members are told apart at depth 1 only; deeper down, brackets are merely counted.
    if (depth_ == 1) {
      if (c == ',') {
        if (top_kind_ == '{') {
          expect_key_ = true;
        } else {
          // In the array form a comma moves on to the next field, so twelve commas lead to element
          // 12, the coins.
          ++element_index_;
          value_due_ = true;
        }
        continue;
      }
      if (c == ':') {
        value_due_ = top_kind_ == '{';
        continue;
      }
      if (c == '"' && expect_key_) {
        expect_key_ = false;
        in_string_ = true;
        reading_key_ = true;
        key_length_ = 0;
        key_is_coins_ = true;
        continue;
      }
      if (value_due_ && c != '}' && c != ']') {
        value_due_ = false;
        const bool coins =
            top_kind_ == '{' ? coins_key_ : element_index_ == kCoinsElementIndex;
        coins_key_ = false;
        // The first byte of the value decides. A "utxos" that is not an array stays in the head,
        // where read_state judges it.
        if (coins && c == '[') {
          head_.append(piece.substr(mark, at + 1 - mark));
          mark = at + 1;
          ++at;
          in_coins_ = true;
          coins_depth_ = 0;
          batch_has_element_ = false;
          batch_after_cut_ = false;
          return;
        }
      }
    }
    switch (c) {
      case '"':
        in_string_ = true;
        break;
      case '{':
      case '[':
        // Depth 0 before the increment marks the top value itself: an object first expects a name,
        // an array has element 0 due at once.
        if (depth_++ == 0) {
          top_begun_ = true;
          top_kind_ = c;
          expect_key_ = c == '{';
          value_due_ = c == '[';
          element_index_ = 0;
        }
        break;
      case '}':
      case ']':
        // Closing brackets are counted without regard to their kind; a mismatch is left for the
        // parser, which finish runs over the head.
        if (--depth_ <= 0) {
          if (depth_ < 0) {
            failed_ = true;
            return;
          }
          top_ended_ = true;
        }
        break;
      default:
        break;
    }
  }
}

// Coins reach the sink one by one, so a failure further on does not take back those already given:
// they count only once finish has returned a head.
void FastStorageStateStream::decode_batch() {
  batch_.push_back(']');
  const bool decoded = with_json_dom(batch_, [&](simdjson::error_code code, Element root) {
    if (code != simdjson::SUCCESS) return false;
    return read_list(root, [&](Element e) -> Status {
             chain::PersistedUtxo utxo;
             ORV_TRY(read_chain_record(e, utxo));
             coin_(std::move(utxo));
             return {};
           }).ok();
  });
  if (!decoded) failed_ = true;
  // Starts the next batch afresh, so the buffer holds the text of one batch at a time.
  batch_.assign(1, '[');
  batch_has_element_ = false;
}

std::optional<FastStorageState> FastStorageStateStream::finish() {
  // Text that stops inside a string, inside the coin array or before the top value is closed gives
  // nothing.
  if (failed_ || in_string_ || in_coins_ || !top_ended_) return std::nullopt;
  // Only a head that the fast reader takes: what it refuses, the whole reading must judge.
  std::optional<FastStorageState> head =
      with_json_dom(head_, [&](simdjson::error_code code, Element root) {
        std::optional<FastStorageState> out;
        if (code != simdjson::SUCCESS) return out;
        out.emplace();
        // The coins were cut out of the head, so any found there mean that the scan and the parser
        // saw different arrays.
        if (!read_state(root, *out).ok() || !out->utxos.empty()) out.reset();
        return out;
      });
  // Remembered, so that a second call gives nothing either.
  if (!head) failed_ = true;
  return head;
}

}  // namespace orv::storage
