/*
 * Replays a mainnet candidate from genesis, commits it under the storage mutex and then offers it
 * to the chain this process holds in memory. The steps run in that order and each ends the call
 * when it fails, so nothing is written for a candidate that fails its replay, and memory does not
 * get ahead of the commit. Maintenance is scheduled only once both the commit and the publishing
 * succeeded.
 */
#include "sync/adoption/reanchor_verify.h"

#include "chain/difficulty.h"
#include "chain/validation.h"
#include "platform/file_ops.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/live_registry.h"
#include "storage/maintenance_schedule.h"
#include "storage/storage_mutex.h"
#include "util/clock.h"
#include "util/operation_context.h"

namespace orv::sync {
namespace {

Status commit_reanchor(const config::Config& config, const chain::ChainState& candidate) {
  ORV_ASSIGN_OR_RETURN(storage::StorageGuard guard, storage::lock_storage_mutex());
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  ORV_TRY(platform::file_ops().create_directories(paths.data_dir));
  // Tested with the mutex held. A data directory without a pointer is refused, because this path
  // replaces a committed chain and does not create the first one.
  if (!storage::zad_pointer_exists(paths))
    return Error("verified equal-work re-anchor requires an initialized Zori Rorev Avuroz");
  ORV_TRY(check_operation_cancelled());
  ORV_TRY(storage::commit_chain_to_zad(config, paths, candidate, true));
  return {};
}

// Brings the live chain onto the committed candidate unless it already holds more.
Status publish_reanchor(const config::Config& config, const chain::ChainState& candidate) {
  std::shared_ptr<storage::LiveChainEntry> entry = storage::live_chain_registry_get(config.node.data_dir);
  // Without a live entry there is no chain in memory to move, and the commit alone is the whole
  // result.
  if (!entry) return {};
  Result<PoisonMutex::Guard> guard = entry->mutex.lock();
  if (!guard.ok()) return Error("live chain mutex poisoned during verified re-anchor");
  chain::ChainState& live = entry->chain;
  if (chain::chain_tip_hash(live) == chain::chain_tip_hash(candidate)) {
    storage::swap_live_chain(config, live, candidate);
    return {};
  }
  ORV_ASSIGN_OR_RETURN(chain::BigUint live_work, chain::compute_chain_work(*live.blocks));
  ORV_ASSIGN_OR_RETURN(chain::BigUint candidate_work, chain::compute_chain_work(*candidate.blocks));
  // The live chain may have moved on since the candidate was built: at equal work a live height of
  // 101 keeps its place against a candidate at 100.
  const bool take = candidate_work > live_work ||
                    (candidate_work == live_work &&
                     chain::chain_tip_height(candidate) >= chain::chain_tip_height(live));
  if (take) live = candidate;
  return {};
}

}  // namespace

Status verify_equal_work_reanchor(const config::Config& config, const chain::ChainState& candidate) {
  if (config.network.name != "mainnet") return Error("verified equal-work re-anchor is mainnet-only");
  ORV_TRY(chain::validate_chain_from_genesis(*candidate.blocks, *candidate.utxos, config,
                                             unix_time_now()));
  // The storage mutex is let go before the live entry is locked: the two are never held
  // together.
  ORV_TRY(commit_reanchor(config, candidate));
  ORV_TRY(publish_reanchor(config, candidate));
  storage::schedule_storage_maintenance(config);
  return {};
}

}  // namespace orv::sync
