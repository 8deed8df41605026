#pragma once
// The persisted form of a chain: the record of the legacy chain file "chain.json" and of full
// chain snapshots. Its reader and checks are in storage/persisted_chain.h, its field table in
// storage/persisted_chain_json.h.

#include <string>
#include <vector>

#include "records/records.h"

namespace orv::storage {

struct PersistedChainState {
  std::string network;
  std::vector<chain::Block> blocks;
  std::vector<chain::PersistedUtxo> utxos;
  std::vector<chain::Transaction> mempool;
  friend bool operator==(const PersistedChainState&, const PersistedChainState&) = default;
};

}  // namespace orv::storage
