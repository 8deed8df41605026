#pragma once
// Strategy "official-direct-full-chain" (mainnet and testnet only): asks one peer at a time
// for its whole chain from genesis, collects the chain messages, replays them from genesis
// as a candidate, checks the fork-safety checkpoints, and adopts the candidate when it is
// ahead of the local chain (or at its height on another tip), agrees with the best tip the
// peer announced and wins the chain selection.
//
// While the collected chain continues the local tip, each run above it is connected and saved
// as it arrives, so the replay and adoption at the end are left with nothing to do. Otherwise
// the collected blocks are moved into the replay, never copied, so the chain is held in memory
// once beside the local one.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "p2p/relay/tip_probe.h"
#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::sync {

inline constexpr size_t kFullChainRecords = 4;

Result<SyncReport> sync_official_direct_full_chain(const config::Config& config, uint64_t budget_ms);

// Probe records of `addresses` that answered nothing: elapsed 0, height 0, no hash or id.
std::vector<p2p::PeerTipProbe> blank_probe_records(const std::vector<std::string>& addresses);

// A replay error of the chain fetched from `address`, with its cause kept.
Error with_full_chain_context(Error replay_error, std::string_view address);

}  // namespace orv::sync
