#pragma once
// The genesis block, built from the configuration whenever it is needed (never stored), and the
// fresh chain that holds only it.

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::chain {

// The network's genesis block: one output-less coinbase whose script is "ORV genesis:" and
// the network name. Fails only when `consensus.genesis_bits` does not parse.
Result<Block> build_genesis_block(const config::Config& config);

// A chain of the genesis block alone, with an empty UTXO set and mempool.
Result<ChainState> new_chain_from_genesis(const config::Config& config);

}  // namespace orv::chain
