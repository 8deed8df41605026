/*
 * Compares the identity of the live chain with the one committed on disk and pulls in what the
 * live side lacks. Height, tip and mempool digest choose the path: all equal ends the pass, an
 * equal tip reads just the committed mempool, and anything else loads the committed chain. Those
 * loads run without the chain lock; the committed identity is then read again under the lock, and
 * a change in between abandons the pass. Chain work comes from a small process-wide cache with its
 * own mutex.
 */
#include "p2p/node/reconcile.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "mempool/admission.h"
#include "mempool/committed_mempool.h"
#include "mempool/rebuild.h"
#include "records/hashing.h"
#include "storage/data_dir.h"
#include "storage/load_chain.h"
#include "util/clock.h"

namespace orv::p2p {
namespace {

constexpr size_t kWorkCacheEntries = 8;

struct WorkEntry {
  chain::Hash32 tip{};
  size_t height = 0;
  chain::BigUint work;
};

struct WorkCache {
  std::mutex mutex;
  std::vector<WorkEntry> entries;  // most recent last
};

WorkCache& work_cache() {
  // Never destroyed: the loop may still ask during exit.
  static WorkCache* cache = new WorkCache;
  return *cache;
}

void print_skipped(const char* tag, const Error& error) {
  std::fprintf(stderr, "%s committed-state reconcile skipped: %s\n", tag, error.full_text().c_str());
}

bool same_txid_sets(chain::ChainState& a, chain::ChainState& b) {
  const chain::MempoolIndex& x = mempool::ensure_mempool_index(a);
  const chain::MempoolIndex& y = mempool::ensure_mempool_index(b);
  // Sets hold no duplicates, so equal sizes plus containment in one direction prove equality.
  if (x.txid_set.size() != y.txid_set.size()) return false;
  for (const chain::Hash32& txid : x.txid_set)
    if (y.txid_set.count(txid) == 0) return false;
  return true;
}

}  // namespace

Result<chain::BigUint> cached_chain_work(std::span<const chain::Block> blocks) {
  if (blocks.empty()) return chain::BigUint();
  const size_t height = blocks.size() - 1;
  const chain::Hash32 tip = chain::block_header_hash(blocks.back().header);
  std::optional<WorkEntry> base;
  {
    // The lock covers just the lookup, and `base` is a copy, so another thread may evict the entry
    // while the work is summed. Two threads may compute the same tip at once, which merely stores
    // it twice.
    std::lock_guard lock(work_cache().mutex);
    auto& entries = work_cache().entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->height == height && it->tip == tip) return it->work;
      // A header hash commits to every block below it: the same hash at the same height is
      // the same chain up to there.
      if (it->height < height && (!base || it->height > base->height) &&
          chain::block_header_hash(blocks[it->height].header) == it->tip)
        base = *it;
    }
  }
  // For 101 blocks (height 100) and a matching entry at height 97, the sum resumes at index 98 and
  // adds three blocks. Without a match the whole chain is summed.
  Result<chain::BigUint> work = base ? chain::add_chain_work(base->work, blocks, base->height + 1)
                                     : chain::compute_chain_work(blocks);
  // A failure is not stored, so the next call computes again.
  if (!work.ok()) return work;
  std::lock_guard lock(work_cache().mutex);
  auto& entries = work_cache().entries;
  entries.push_back(WorkEntry{tip, height, *work});
  // A hit does not move its entry, so this drops the one stored longest ago: the ninth push evicts
  // the first.
  if (entries.size() > kWorkCacheEntries) entries.erase(entries.begin());
  return work;
}

chain::Hash32 mempool_digest_of(chain::ChainState& chain) {
  // This is a copy, so sorting leaves the order in the chain's index alone. Once sorted, the
  // mempools A, B and B, A give the same digest.
  std::vector<chain::Hash32> txids = mempool::ensure_mempool_index(chain).txids;
  std::sort(txids.begin(), txids.end());
  std::vector<uint8_t> joined;
  joined.reserve(txids.size() * 32);
  for (const chain::Hash32& txid : txids) joined.insert(joined.end(), txid.begin(), txid.end());
  return chain::double_sha256(joined);
}

Result<std::optional<storage::ZadCommitSummary>> chain_identity(const config::Config& config,
                                                                chain::ChainState& chain) {
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // Without a block there is no tip to identify, and the size minus one below would wrap around.
  if (blocks.empty()) return std::optional<storage::ZadCommitSummary>();
  ORV_ASSIGN_OR_RETURN(chain::BigUint work, cached_chain_work(blocks));
  storage::ZadCommitSummary id;
  id.magic = "ORV-ZAD-1";
  id.network = config.network.name;
  id.total_work_hex = work.to_hex();
  id.tip_hash = chain::block_header_hash(blocks.back().header);
  id.mempool_digest = mempool_digest_of(chain);
  // The clock can make two identities of an unchanged chain differ, so reconcile_committed_state
  // compares chosen fields with the live side, not whole summaries.
  id.committed_at_unix = unix_time_now();
  id.schema_version = 1;
  id.committed_height = static_cast<uint32_t>(blocks.size() - 1);
  id.tip_version = static_cast<uint32_t>(blocks.back().transactions.size());
  return std::optional<storage::ZadCommitSummary>(std::move(id));
}

Result<std::optional<storage::ZadCommitSummary>> live_chain_identity(const config::Config& config) {
  std::shared_ptr<storage::LiveChainEntry> entry = storage::live_chain_registry_get(config.node.data_dir);
  if (!entry) return std::optional<storage::ZadCommitSummary>();
  // Held through the whole computation, because chain_identity reads both the blocks and the
  // mempool index and they must belong to the same state.
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, entry->mutex.lock());
  return chain_identity(config, entry->chain);
}

std::vector<chain::Transaction> merge_loaded_mempool(chain::ChainState& live,
                                                     std::span<const chain::Transaction> loaded_mempool,
                                                     const config::Config& config) {
  std::vector<chain::Hash32> txids;
  txids.reserve(loaded_mempool.size());
  // Entry i of txids belongs to entry i of loaded_mempool; admission receives the two side by
  // side.
  for (const chain::Transaction& tx : loaded_mempool) txids.push_back(chain::compute_txid(tx));
  return mempool::admit_missing_transactions(live, loaded_mempool, txids, config);
}

Result<std::vector<chain::Transaction>> reconcile_loaded_chain(chain::ChainState& live,
                                                               const chain::ChainState& loaded,
                                                               const config::Config& config) {
  if (chain::chain_tip_hash(live) == chain::chain_tip_hash(loaded))
    return merge_loaded_mempool(live, *loaded.mempool, config);
  // Both work values come before the first change, as they are the steps that can return an error
  // here: a failure leaves `live` with its blocks and mempool as they were.
  ORV_ASSIGN_OR_RETURN(chain::BigUint live_work, cached_chain_work(*live.blocks));
  ORV_ASSIGN_OR_RETURN(chain::BigUint loaded_work, cached_chain_work(*loaded.blocks));
  // Merging before the choice offers the committed transactions to `live` even when its own blocks
  // win.
  std::vector<chain::Transaction> relay = merge_loaded_mempool(live, *loaded.mempool, config);
  // On equal work the loaded chain wins unless it is shorter: against 100 live blocks, 100 or 101
  // loaded ones are adopted and 99 are not.
  const bool adopt = loaded_work > live_work ||
                     (loaded_work == live_work && loaded.blocks->size() >= live.blocks->size());
  if (!adopt) return relay;
  // Has to run while `live` still holds the old blocks and mempool, which the move below replaces.
  std::vector<chain::Transaction> offered = mempool::collect_disconnected_transactions(
      *live.blocks, *live.mempool, *loaded.blocks, *loaded.mempool);
  // A copy, because the caller compares the loaded chain with `live` afterwards to set mark_dirty.
  chain::ChainState adopted = loaded;
  mempool::rebuild_mempool(adopted, std::move(offered), config);
  // A large mempool is handed on in part: of 100 transactions the first 64 are appended, of 10 all
  // ten.
  const size_t n = std::min(adopted.mempool->size(), kAdoptedRelayLimit);
  relay.insert(relay.end(), adopted.mempool->begin(), adopted.mempool->begin() + static_cast<std::ptrdiff_t>(n));
  live = std::move(adopted);
  return relay;
}

namespace {

ReconcileOutcome reconcile_committed_mempool(const config::Config& config, storage::LiveChainEntry& live) {
  ReconcileOutcome outcome;
  // Read before the chain lock is taken, so other users of the live chain do not wait for the
  // disk; the identity check under the lock makes up for the gap.
  Result<std::optional<mempool::CommittedMempool>> read = mempool::read_committed_mempool(config);
  if (!read.ok()) {
    print_skipped("HF123", read.error());
    return outcome;
  }
  if (!*read) return outcome;
  const mempool::CommittedMempool& committed = **read;
  Result<PoisonMutex::Guard> guard = live.mutex.lock();
  if (!guard.ok()) {
    print_skipped("HF123", guard.error());
    return outcome;
  }
  Result<std::optional<storage::ZadCommitSummary>> again = storage::read_zad_identity(config);
  // Another writer committed since the read, or a block moved the live tip: the next pass.
  if (!again.ok() || !*again || **again != committed.identity ||
      chain::chain_tip_hash(live.chain) != committed.identity.tip_hash)
    return outcome;
  if (committed.txs)
    outcome.relay = mempool::admit_missing_transactions(live.chain, *committed.txs, *committed.txids, config);
  // The digests differ when the live mempool holds transactions the commit lacks, or when
  // admission did not take some of the committed ones.
  outcome.mark_dirty = mempool_digest_of(live.chain) != committed.identity.mempool_digest;
  outcome.synced_identity = committed.identity;
  return outcome;
}

}  // namespace

ReconcileOutcome reconcile_committed_state(const config::Config& config, storage::LiveChainEntry& live) {
  ReconcileOutcome outcome;
  Result<std::optional<storage::ZadCommitSummary>> read = storage::read_zad_identity(config);
  // An unreadable identity and an absent one are treated alike: the pass ends with an empty
  // outcome and no message.
  const std::optional<storage::ZadCommitSummary> committed = read.ok() ? *read : std::nullopt;
  if (!committed) return outcome;
  std::optional<storage::ZadCommitSummary> current;
  {
    // This guard ends with its block, because both later paths lock the same mutex again.
    Result<PoisonMutex::Guard> guard = live.mutex.lock();
    if (!guard.ok()) {
      print_skipped("HF123", guard.error());
      return outcome;
    }
    Result<std::optional<storage::ZadCommitSummary>> id = chain_identity(config, live.chain);
    // If no live identity can be formed, `current` stays empty, both comparisons below fail and
    // the full load is taken.
    if (id.ok()) current = *id;
  }
  if (current && current->committed_height == committed->committed_height &&
      current->tip_hash == committed->tip_hash && current->mempool_digest == committed->mempool_digest) {
    outcome.synced_identity = committed;
    return outcome;
  }

  // Same tip: only the mempools differ, and the committed one is read without the blocks.
  if (current && current->committed_height == committed->committed_height &&
      current->tip_hash == committed->tip_hash)
    return reconcile_committed_mempool(config, live);

  Result<storage::OpenedChain> opened = storage::open_fast_chain_engine(
      config, storage::data_dir_paths(config.node.data_dir), false);
  if (!opened.ok()) {
    print_skipped("HF123", opened.error());
    return outcome;
  }
  Result<PoisonMutex::Guard> guard = live.mutex.lock();
  if (!guard.ok()) {
    print_skipped("HF123", guard.error());
    return outcome;
  }
  Result<std::optional<storage::ZadCommitSummary>> again = storage::read_zad_identity(config);
  // Another writer committed between the load and the lock: the next pass sees it.
  if (!again.ok() || !*again || **again != opened->summary) return outcome;
  Result<std::vector<chain::Transaction>> relay = reconcile_loaded_chain(live.chain, opened->chain, config);
  if (!relay.ok()) {
    print_skipped("HF132", relay.error());
    return outcome;
  }
  outcome.relay = std::move(relay).value();
  // Compared as sets, so a mempool that differs just in order does not ask for a save.
  outcome.mark_dirty = !same_txid_sets(live.chain, opened->chain);
  outcome.synced_identity = opened->summary;
  return outcome;
}

}  // namespace orv::p2p
