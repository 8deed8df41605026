#pragma once
// The persisted form of a chain: the record of the legacy chain file "chain.json" and of full
// chain snapshots, and its reader.

#include <string>
#include <string_view>
#include <vector>

#include "chain/records.h"
#include "util/result.h"

namespace orv::storage {

struct PersistedChainState {
  std::string network;
  std::vector<chain::Block> blocks;
  std::vector<chain::PersistedUtxo> utxos;
  std::vector<chain::Transaction> mempool;
  friend bool operator==(const PersistedChainState&, const PersistedChainState&) = default;
};

// Reads the whole text of a chain file or snapshot payload: exactly one JSON value, object
// or array form, white space around it only (no byte-order mark). Checks the form alone;
// the content is judged by its consumers.
Result<PersistedChainState> read_persisted_chain_state(std::string_view bytes);

}  // namespace orv::storage
