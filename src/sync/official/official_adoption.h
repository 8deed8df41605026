#pragma once
// What the official HTTPS strategies share: the local chain they start from, and the offer of
// a rebuilt candidate to chain adoption followed by its commit.

#include <optional>

#include "chain/chain_state.h"
#include "config/config.h"
#include "util/result.h"

namespace orv::sync {

// The live chain of the data directory, else the stored chain. Never waits for a writer: a
// busy live chain is an error.
Result<chain::ChainState> official_local_chain(const config::Config& config);

// Offers `candidate` against a copy of `local` (more work wins, never equal work). A winner
// takes in what the live chain admitted since `local` was taken (its mempool, and its blocks
// when it moved; it must then beat the live chain too), is saved and published as the network
// tip and returned; nothing when it lost or when the storage engine refused it as not beating
// what another writer committed meanwhile. Errors: those of the selection, of the live
// chain's lock and of a failed save.
Result<std::optional<chain::ChainState>> adopt_official_candidate(const config::Config& config,
                                                                  const chain::ChainState& local,
                                                                  chain::ChainState candidate);

}  // namespace orv::sync
