#pragma once
// The coins of a state file in the file's order, each with its JSON text ready, so that a
// commit writes the "utxos" array by copying text and changes only the coins a block touched.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/transaction_rules.h"
#include "records/records.h"

namespace orv::storage {

// The state file's coin order: by the text "txid-hex:vout", compared byte by byte. Lowercase
// hexadecimal sorts as the bytes do and every txid text has the same length, so this is the
// txid bytes, then the vouts as decimal texts (vout 10 before vout 9).
struct StateCoinOrder {
  bool operator()(const chain::OutPoint& a, const chain::OutPoint& b) const;
};

class StateCoins {
 public:
  StateCoins() = default;
  explicit StateCoins(const chain::UtxoSet& utxos) { assign(utxos); }

  // Replaces the content with `utxos`.
  void assign(const chain::UtxoSet& utxos);
  // Adds or replaces one coin.
  void put(const chain::OutPoint& outpoint, const chain::CoinRecord& coin);
  // Whether the coin was there.
  bool erase(const chain::OutPoint& outpoint);
  bool contains(const chain::OutPoint& outpoint) const;
  size_t size() const { return size_; }

  // The elements of the "utxos" array, commas between them, in pieces: sink(text) for each.
  template <typename Sink>
  void for_each_piece(Sink&& sink) const {
    bool first = true;
    for (const auto& [fence, chunk] : chunks_) {
      if (chunk.text.empty()) continue;
      // Every entry of a chunk is stored after a comma; the array's first one has none.
      sink(first ? std::string_view(chunk.text).substr(1) : std::string_view(chunk.text));
      first = false;
    }
  }

 private:
  // A run of neighbouring coins: keys[i]'s text ends at ends[i] and starts after a comma at
  // ends[i - 1] (0 for the first).
  struct Chunk {
    std::vector<chain::OutPoint> keys;
    std::vector<uint32_t> ends;
    std::string text;
  };
  using Chunks = std::map<chain::OutPoint, Chunk, StateCoinOrder>;

  // The chunk whose range holds `outpoint`: the last whose fence is not above it.
  Chunks::iterator chunk_for(const chain::OutPoint& outpoint);
  void split(Chunks::iterator it);

  // Keyed by a fence at or below every key of the chunk and above every key of the one before.
  Chunks chunks_;
  size_t size_ = 0;
};

// The coins of `utxos` in the state file's order.
std::vector<const chain::UtxoSet::value_type*> state_coin_order(const chain::UtxoSet& utxos);

// One coin as the state file holds it: the PersistedUtxo object, compact.
void append_state_coin_json(std::string& out, const chain::OutPoint& outpoint,
                            const chain::CoinRecord& coin);

}  // namespace orv::storage
