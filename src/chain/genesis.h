#pragma once
// The genesis block, built from the configuration whenever it is needed (never stored), the
// fresh chain that holds only it, and the identity checks of a chain read from disk.

#include "chain/records.h"
#include "config/config.h"
#include "storage/chain_state.h"
#include "storage/persisted_chain.h"
#include "util/result.h"

namespace orv::chain {

// Number of most recent block links that verify_network_genesis checks.
inline constexpr size_t kRecentLinksChecked = 96;

// The network's genesis block: one output-less coinbase whose script is "ORV genesis:" and
// the network name. Fails only when `consensus.genesis_bits` does not parse.
Result<Block> build_genesis_block(const config::Config& config);

// A chain of the genesis block alone, with an empty UTXO set and mempool.
Result<storage::ChainState> new_chain_from_genesis(const config::Config& config);

// Checks a persisted chain's identity (network, genesis, the mainnet checkpoint, the last 96
// links, unique UTXO entries) without replaying it, and turns it into a ChainState.
Result<storage::ChainState> verify_network_genesis(storage::PersistedChainState persisted,
                                                   const config::Config& config);

}  // namespace orv::chain
