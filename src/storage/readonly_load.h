#pragma once
// Read-only access to a data directory's chain for the many threads that only look at it.

#include <chrono>
#include <filesystem>
#include <optional>

#include "chain/chain_state.h"
#include "config/config.h"
#include "util/result.h"

namespace orv::storage {

// A copy of the live chain of `data_dir` (shared collections, nothing copied), waiting for
// its mutex; nothing when no chain is registered or its mutex is poisoned.
std::optional<chain::ChainState> snapshot_live_chain(const std::filesystem::path& data_dir);

// The chain without ever waiting for a writer: the live chain, else the engine (no replay),
// else "chain.json" (read, never migrated), else a genesis chain committed as the first
// generation. Busy writers are answered with an error for the caller to retry.
Result<chain::ChainState> load_chain_snapshot(const config::Config& config);

// load_chain_snapshot, tried again while the live chain is busy, for at most `patience`: a
// reader copying it or the publisher applying a commit holds it only for a moment, and a
// catch-up must not stop for that. The busy error once the patience is spent.
Result<chain::ChainState> load_chain_snapshot_within(const config::Config& config,
                                                     std::chrono::milliseconds patience);

}  // namespace orv::storage
