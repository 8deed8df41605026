#pragma once
// The persisted form of a chain: the record of the legacy chain file "chain.json" and of full
// chain snapshots, its reader, and the checks that turn it into a ChainState.

#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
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

// The record as one compact JSON document, members in declaration order: the bytes of a
// chain file holding it, without the final line break.
std::string serialize_persisted_chain_state(const PersistedChainState& state);

// Number of most recent block links that verify_network_genesis checks.
inline constexpr size_t kRecentLinksChecked = 96;

// Turns a persisted chain record into a chain and replays it from genesis: the network must be
// the configured one ("network mismatch"), UTXO entries unique ("duplicate persisted UTXO"),
// and the replayed UTXO set equal to the stored one.
Result<chain::ChainState> chain_from_persisted_state(PersistedChainState persisted,
                                                     const config::Config& config);

// Checks a persisted chain's identity (network, genesis, the mainnet checkpoint, the last 96
// links, unique UTXO entries) without replaying it, and turns it into a ChainState.
Result<chain::ChainState> verify_network_genesis(PersistedChainState persisted,
                                                 const config::Config& config);

}  // namespace orv::storage
