#include "mempool/committed_mempool.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "mempool/admission.h"
#include "mempool/share_context.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/live_registry.h"
#include "storage/maintenance_schedule.h"
#include "storage/storage_mutex.h"
#include "storage/zad_reader.h"

namespace orv::mempool {
namespace {

// Each try reads the identity again: a writer may replace the commit between the pointer read
// and the state read, and maintenance then removes the state file named a moment ago.
constexpr int kReadAttempts = 3;
// Commits by other processes between this node's read and its commit, in a row, before the
// save gives up being careful (it then saves as save_chain always did).
constexpr int kCommitAttempts = 4;

// The last commit of each engine directory this process read or wrote, one per directory.
struct Remembered {
  std::mutex mutex;
  std::map<std::string, CommittedMempool> by_engine_dir;
};

Remembered& remembered() {
  // Never destroyed: a node thread may still save during exit.
  static Remembered* memory = new Remembered;
  return *memory;
}

std::optional<CommittedMempool> recall(const storage::DataDirPaths& paths,
                                       const storage::ZadCommitSummary& identity) {
  Remembered& memory = remembered();
  std::lock_guard lock(memory.mutex);
  auto it = memory.by_engine_dir.find(paths.engine_dir.string());
  if (it == memory.by_engine_dir.end() || it->second.identity != identity) return std::nullopt;
  return it->second;
}

void remember(const storage::DataDirPaths& paths, CommittedMempool committed) {
  Remembered& memory = remembered();
  std::lock_guard lock(memory.mutex);
  memory.by_engine_dir[paths.engine_dir.string()] = std::move(committed);
}

Result<CommittedMempool> read_state_mempool(const config::Config& config,
                                            const storage::DataDirPaths& paths,
                                            const storage::FastStoragePointer& pointer) {
  ORV_ASSIGN_OR_RETURN(storage::LoadedZadState loaded,
                       storage::load_zad_state_visiting_coins(
                           paths.engine_dir, config.network.name, pointer,
                           [](chain::PersistedUtxo&&) {}, [] {}));
  auto txids = std::make_shared<std::vector<chain::Hash32>>();
  txids->reserve(loaded.state.mempool.size());
  for (const chain::Transaction& tx : loaded.state.mempool) txids->push_back(chain::compute_txid(tx));
  return CommittedMempool{
      storage::zad_commit_summary(pointer),
      std::make_shared<const std::vector<chain::Transaction>>(std::move(loaded.state.mempool)),
      std::move(txids)};
}

std::vector<chain::Transaction> take_in(const config::Config& config, chain::ChainState& chain,
                                        const CommittedMempool& committed) {
  if (!committed.txs) return {};
  return admit_missing_transactions(chain, *committed.txs, *committed.txids, config);
}

}  // namespace

Result<std::optional<CommittedMempool>> read_committed_mempool(const config::Config& config) {
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  Error last;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (!storage::zad_pointer_exists(paths)) return std::optional<CommittedMempool>();
    ORV_ASSIGN_OR_RETURN(storage::CommittedZadPointer committed,
                         storage::read_zad_pointer_retrying(paths, config));
    if (std::optional<CommittedMempool> known =
            recall(paths, storage::zad_commit_summary(committed.pointer)))
      return known;
    Result<CommittedMempool> read = read_state_mempool(config, paths, committed.pointer);
    if (read.ok()) {
      remember(paths, *read);
      return std::optional<CommittedMempool>(std::move(read).value());
    }
    last = std::move(read).error();
  }
  return std::move(last).context("read the committed mempool");
}

std::vector<chain::Transaction> admit_missing_transactions(chain::ChainState& chain,
                                                           std::span<const chain::Transaction> txs,
                                                           std::span<const chain::Hash32> txids,
                                                           const config::Config& config) {
  const uint64_t limit = mempool_limit(config);
  std::vector<const chain::Transaction*> missing;
  {
    const chain::MempoolIndex& present = ensure_mempool_index(chain);
    for (size_t i = 0; i < txs.size() && i < txids.size() && missing.size() < limit; ++i)
      if (present.txid_set.count(txids[i]) == 0) missing.push_back(&txs[i]);
  }
  if (missing.empty()) return {};
  const uint32_t next_height = chain::chain_next_height(chain);
  Result<PoolShareContext> context = build_pool_share_context(config, *chain.blocks, next_height);
  if (!context.ok()) return {};
  const chain::MempoolIndex& index = ensure_mempool_index(chain);
  index_mempool_pool_shares(*context, config.pools.share_stale_blocks, *chain.blocks,
                            *chain.mempool, next_height, std::nullopt, index.txids);
  uint64_t share_count = index.share_count;
  std::vector<chain::Transaction> admitted;
  for (const chain::Transaction* tx : missing) {
    if (accept_to_mempool(chain, *tx, config, *context, share_count).ok()) admitted.push_back(*tx);
  }
  return admitted;
}

std::vector<chain::Transaction> take_in_committed_mempool(const config::Config& config,
                                                          chain::ChainState& live) {
  Result<std::optional<CommittedMempool>> committed = read_committed_mempool(config);
  if (!committed.ok() || !*committed) return {};
  return take_in(config, live, **committed);
}

Status save_chain_keeping_committed_mempool(const config::Config& config,
                                            const chain::ChainState& chain) {
  const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
  chain::ChainState joined = chain;
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    std::optional<storage::ZadCommitSummary> written;
    {
      // Read, join and commit as one step of this process's writers; the writer lock, taken
      // by the commit, then tells whether another process committed since the read.
      ORV_ASSIGN_OR_RETURN(storage::StorageGuard guard, storage::lock_storage_mutex());
      Result<std::optional<CommittedMempool>> committed = read_committed_mempool(config);
      // No engine yet, or a committed state that cannot be read: the ordinary save creates
      // the engine, or recovers and reports as it always does.
      if (!committed.ok() || !*committed) break;
      joined = chain;
      take_in(config, joined, **committed);
      ORV_ASSIGN_OR_RETURN(written, storage::commit_chain_over_identity(
                                        config, paths, joined, (*committed)->identity));
      if (written) remember(paths, CommittedMempool{*written, nullptr, nullptr});
    }
    if (written) {
      // Outside the storage mutex, as save_chain does: neither may wait for another save.
      storage::publish_live_chain(config, joined);
      storage::schedule_storage_maintenance(config);
      return {};
    }
  }
  return storage::save_chain(config, joined);
}

void note_own_commit(const config::Config& config, const storage::ZadCommitSummary& identity) {
  remember(storage::data_dir_paths(config.node.data_dir), CommittedMempool{identity, nullptr, nullptr});
}

void forget_committed_mempools() {
  Remembered& memory = remembered();
  std::lock_guard lock(memory.mutex);
  memory.by_engine_dir.clear();
}

}  // namespace orv::mempool
