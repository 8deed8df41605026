#pragma once
// The JSON bytes of the commit records. Writers emit compact JSON member by member in the
// records' declared order (the state file's checksum covers exactly these bytes); readers
// accept the object form (any order, unknown members skipped, a repeated one refused) and
// the array form (values in declared order), and only white space after the value.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/fast_storage_records.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace orv::storage {

// One JSON member whose value is the 64 lowercase hexadecimal digits of `hash`.
void write_json_hash_field(JsonWriter& writer, std::string_view name, const chain::Hash32& hash);

void write_json(JsonWriter& writer, const FastRecentBlock& value);
void write_json(JsonWriter& writer, const FastStoragePointer& value);
void write_json(JsonWriter& writer, const FastStorageState& value);
// The same bytes, with the elements of "utxos" written by `coins` instead of from value.utxos.
void write_json(JsonWriter& writer, const FastStorageState& value,
                const std::function<void(JsonWriter&)>& coins);

// The whole file contents, compact.
std::string serialize_fast_storage_pointer(const FastStoragePointer& pointer);
std::string serialize_fast_storage_state(const FastStorageState& state);

Result<FastStoragePointer> read_fast_storage_pointer(std::string_view bytes);
Result<FastStorageState> read_fast_storage_state(std::string_view bytes);

// Few parser calls per file, and a parser that stays small.
inline constexpr size_t kStateCoinBatchBytes = 256 * 1024;

// The state file read as it arrives, piece by piece: each coin of "utxos" goes to `coin` as
// soon as its batch is decoded, so that only a piece, a batch of coins and the other members
// are held at once. It follows what read_fast_storage_state reads and gives the same state,
// but gives up (failed()) on anything it does not follow or cannot decode, without saying
// why: then only the whole reading can give the refusal's text, or read an odd file that the
// writer never makes. Coins handed out before it gave up belong to no state.
class FastStorageStateStream {
 public:
  using CoinSink = std::function<void(chain::PersistedUtxo&&)>;

  // Coins are decoded in batches of about `batch_bytes` of text.
  explicit FastStorageStateStream(CoinSink coin, size_t batch_bytes = kStateCoinBatchBytes);
  FastStorageStateStream(const FastStorageStateStream&) = delete;
  FastStorageStateStream& operator=(const FastStorageStateStream&) = delete;

  void feed(std::string_view piece);
  bool failed() const { return failed_; }
  // After the last piece: the state without its coins ("utxos" empty), or nullopt.
  std::optional<FastStorageState> finish();

 private:
  void feed_coins(std::string_view piece, size_t& at, size_t& mark);
  void feed_top(std::string_view piece, size_t& at, size_t& mark);
  void decode_batch();
  // One byte inside a string that is no member name of the top object.
  void string_byte(char c);

  CoinSink coin_;
  size_t batch_bytes_;
  // The file without the elements of "utxos", and the elements of the batch being gathered
  // as the text of an array.
  std::string head_;
  std::string batch_;
  bool failed_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  // Nesting of the top value (1 inside it), and whether it has begun and ended.
  int depth_ = 0;
  bool top_begun_ = false;
  bool top_ended_ = false;
  char top_kind_ = 0;
  // Inside the top object: the next string is a member name; the name being read.
  bool expect_key_ = false;
  bool reading_key_ = false;
  size_t key_length_ = 0;
  bool key_is_coins_ = false;
  bool coins_key_ = false;
  // A member value (object form) or element (array form) of the top value is due.
  bool value_due_ = false;
  size_t element_index_ = 0;
  // Inside the coin array: nesting below it, whether the batch holds an element since the
  // last cut, and whether the batch began at a cut (so an element must follow).
  bool in_coins_ = false;
  int coins_depth_ = 0;
  bool batch_has_element_ = false;
  bool batch_after_cut_ = false;
};

}  // namespace orv::storage
