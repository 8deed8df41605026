#pragma once
// The common loader of a data directory's chain, and the admission test that the in-memory
// chain and mempool are still exactly the committed ones.

#include <optional>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
#include "storage/open_engine.h"
#include "util/result.h"

namespace orv::storage {

// The live chain of this process, else the committed engine (with replay), else a migrated
// "chain.json", else a new genesis chain written as the first generation. Once an engine
// exists it never falls back to "chain.json" or to genesis.
Result<chain::ChainState> load_chain(const config::Config& config);

// The summary of the committed pointer (CURRENT, else PREVIOUS); nothing without an engine.
// `from_current`, when given, is set to whether CURRENT.json itself gave the summary.
Result<std::optional<ZadCommitSummary>> read_zad_identity(const config::Config& config,
                                                          bool* from_current = nullptr);

// True only when an engine exists and its committed height, tip and mempool digest are those
// of `blocks` and `mempool`. Takes no lock.
bool zad_matches_chain_and_mempool(const config::Config& config,
                                   const std::vector<chain::Block>& blocks,
                                   const std::vector<chain::Transaction>& mempool);

}  // namespace orv::storage
