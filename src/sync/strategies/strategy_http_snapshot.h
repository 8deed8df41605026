#pragma once
// Strategy "official-http-full-snapshot": downloads the whole canonical chain published on
// the official download host (bound to the tip record of its generation), rebuilds a chain
// from it, and adopts that when it carries more work than the local chain.

#include <cstdint>

#include "chain/chain_state.h"
#include "config/config.h"
#include "storage/persisted_chain_record.h"
#include "sync/official/official_files.h"
#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::sync {

struct SnapshotRebuild {
  chain::ChainState chain;
  // Blocks the rebuild added on top of the local chain.
  uint64_t replayed = 0;
};

// The chain a snapshot gives against `local`: the local chain extended block by block when the
// snapshot continues its tip, else the whole snapshot validated from genesis with its coin
// set; the fork-safety checkpoints over the result when it is higher than `local`. Fails with
// "network mismatch", "empty snapshot", "genesis mismatch" or the first block's error.
Result<SnapshotRebuild> chain_from_snapshot(const config::Config& config,
                                            const chain::ChainState& local,
                                            storage::PersistedChainState snapshot);

// The strategy within `budget_ms`. A failed download only counts; an error is a failed
// rebuild ("snapshot failed consensus repair from {url}: ..."), selection or save, the local
// chain or the catch-up writer.
Result<SyncReport> sync_official_http_snapshot(const config::Config& config, uint64_t budget_ms);

}  // namespace orv::sync
