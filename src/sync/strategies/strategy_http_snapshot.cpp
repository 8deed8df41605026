/*
 * Tries the published snapshot URLs in turn until one downloads, then rebuilds a chain from it and
 * offers that for adoption. Only download failures lead to the next URL: a rebuild or adoption
 * error ends the run, and so does a snapshot that was built but not adopted. The local chain is
 * loaded once and serves as the base for the rebuild, the comparison and the reported block count.
 */
#include "sync/strategies/strategy_http_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "chain/genesis.h"
#include "mining/mining_guards.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/block_connect.h"
#include "storage/persisted_chain.h"
#include "sync/official/official_adoption.h"
#include "sync/official/official_fetch.h"
#include "sync/strategies/strategy_support.h"
#include "util/operation_context.h"

namespace orv::sync {
namespace {

// With less time than this left in the operation, no further download is started.
constexpr uint64_t kMinimumDownloadMs = 2000;

// A file of this name was once left by a download; none is written now, and the strategy makes
// sure no such file survives it.
void remove_stale_snapshot_file(const std::string& network) {
  (void)platform::file_ops().remove(
      platform::temporary_directory() / fmt::format("orv-{}-official-snapshot-{}.json", network, platform::current_process_id()));
}

// Removes the stale file however the strategy returns.
struct StaleSnapshotFileSweep {
  // Held by reference, so the string must outlive the sweep. The caller passes the name inside its
  // config, which does.
  const std::string& network;
  ~StaleSnapshotFileSweep() { remove_stale_snapshot_file(network); }
};

}  // namespace

Result<SnapshotRebuild> chain_from_snapshot(const config::Config& config,
                                            const chain::ChainState& local,
                                            storage::PersistedChainState snapshot) {
  if (snapshot.network != config.network.name) return Error("network mismatch");
  // Must come before front() and before size() - 1, which would wrap on an empty list.
  if (snapshot.blocks.empty()) return Error("empty snapshot");
  ORV_ASSIGN_OR_RETURN(chain::Block genesis, chain::build_genesis_block(config));
  if (!(snapshot.blocks.front() == genesis)) return Error("genesis mismatch");

  const uint32_t local_height = chain::chain_tip_height(local);
  // The list starts at genesis, so a block's index is its height: 131 blocks give height 130.
  const uint32_t height = static_cast<uint32_t>(snapshot.blocks.size() - 1);
  SnapshotRebuild out;
  // A snapshot that is not higher is still rebuilt, since the choice between chains is made later
  // by adoption. It reports 0 replayed blocks and returns before the checkpoint check.
  if (height <= local_height) {
    ORV_ASSIGN_OR_RETURN(out.chain, storage::chain_from_persisted_state(std::move(snapshot), config));
    return out;
  }
  // Indexing at local_height is in range because the snapshot is higher by now. A matching header
  // hash there means the history below is shared too, as each header commits to the one before it.
  const bool extends = !local.blocks->empty() &&
                       chain::block_header_hash(snapshot.blocks[local_height].header) ==
                           chain::chain_tip_hash(local);
  if (extends) {
    out.chain = local;
    // The copied state shares its mempool pointer with the local chain, so the candidate gets an
    // empty list of its own. The index goes with it, because it described the old list.
    out.chain.mempool = std::make_shared<std::vector<chain::Transaction>>();
    out.chain.mempool_index.reset();
    // With the local tip at 100 and the snapshot at 130, blocks 101 to 130 are connected and
    // replayed ends at 30. Cancellation is checked before each block, so a long rebuild can stop
    // between two.
    for (size_t h = size_t{local_height} + 1; h < snapshot.blocks.size(); ++h) {
      ORV_TRY(check_operation_cancelled());
      ORV_TRY(storage::connect_block_to_chain(out.chain, std::move(snapshot.blocks[h]), config));
      ++out.replayed;
    }
  } else {
    ORV_ASSIGN_OR_RETURN(out.chain, storage::chain_from_persisted_state(std::move(snapshot), config));
    // Counts only the height gained, even when the snapshot forks below the local tip and replaces
    // further blocks.
    out.replayed = height - local_height;
  }
  ORV_TRY(mining::check_checkpoints_over_blocks(config.network.name, out.chain));
  return out;
}

Result<SyncReport> sync_official_http_snapshot(const config::Config& config, uint64_t budget_ms) {
  StrategyRun run(config, budget_ms);
  const std::string& network = config.network.name;
  const std::vector<std::string> urls = official_full_snapshot_urls(network);
  if (urls.empty()) return run.finish();
  ORV_ASSIGN_OR_RETURN(bool opened, run.open("official-http-snapshot"));
  if (!opened) return run.finish();
  SyncReport& report = run.report;
  ORV_ASSIGN_OR_RETURN(const chain::ChainState local, official_local_chain(config));
  const uint32_t local_height = chain::chain_tip_height(local);

  // Declared before the loop so that the early returns hidden in the macros below also run its
  // destructor.
  StaleSnapshotFileSweep sweep{network};
  for (const std::string& url : urls) {
    if (context_remaining_ms() < kMinimumDownloadMs) break;
    remove_stale_snapshot_file(network);
    add_saturating(report.peers_contacted, 1);
    Result<storage::PersistedChainState> snapshot =
        fetch_bound_snapshot(network, url, context_remaining_ms(), config.node.data_dir);
    if (!snapshot.ok()) {
      add_saturating(report.peer_errors, 1);
      continue;
    }
    ORV_ASSIGN_OR_RETURN(
        SnapshotRebuild rebuilt,
        wrap_snapshot_repair_error(chain_from_snapshot(config, local, std::move(*snapshot)), url));
    report_note_candidate_tip(report, chain::chain_tip_height(rebuilt.chain), chain_tip_hex(rebuilt.chain));
    const uint64_t replayed = rebuilt.replayed;
    ORV_ASSIGN_OR_RETURN(std::optional<chain::ChainState> adopted,
                         adopt_official_candidate(config, local, std::move(rebuilt.chain)));
    if (adopted) {
      const uint32_t new_height = chain::chain_tip_height(*adopted);
      add_saturating(report.chains_adopted, 1);
      // The height gain is floored at 0, because a chain chosen on work need not be higher and the
      // unsigned subtraction would wrap.
      add_saturating(report.blocks_connected,
                     std::max<uint64_t>(new_height > local_height ? new_height - local_height : 0, replayed));
    }
    // One downloaded snapshot is enough, adopted or not. The remaining URLs are only fallbacks for
    // a failed download.
    break;
  }
  return run.finish();
}

}  // namespace orv::sync
