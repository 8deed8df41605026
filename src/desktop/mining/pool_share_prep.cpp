/*
 * Finds a nonce whose share hash meets the configured target, then hands that one nonce to the
 * submit code used for local shares. A share is bound to a pool, a miner address and a parent tip,
 * so the parent is compared before a slice hashes, again on a hit, and once more against a freshly
 * loaded chain before submission. Searching runs in slices: the caller owns the cursor and passes
 * it back in, so the next slice goes on where the last one ended. The Join action drives the whole
 * sequence itself, with a time limit and a stop flag that stays false.
 */
#include "desktop/mining/pool_share_prep.h"

#include <fmt/format.h>

#include "desktop/data/node_config.h"
#include "desktop/screens/pool_workers.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pool_share_target.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "storage/readonly_load.h"
#include "sync/tx/pool_share_submit.h"
#include "sync/tx/transaction_frame.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Tries between two looks at the clock and the stop flag.
constexpr uint64_t kTriesPerCheck = 256;

Error cancelled() { return Error("pool share preparation cancelled"); }

}  // namespace

// The empty check comes first, so the tip is not asked of a chain without blocks. An empty chain
// and one whose tip is at height 0 share the same height, and only the hash tells them apart.
ShareParent share_parent_of(const chain::ChainState& chain) {
  if (chain.blocks->empty()) return ShareParent{};
  return ShareParent{chain::chain_tip_height(chain), chain::chain_tip_hash(chain)};
}

Result<wallet::WalletKey> find_pool_share_key(std::string_view address_prefix,
                                              const wallet::WalletFile& wallet,
                                              std::string_view payout) {
  const std::string_view trimmed = trim_white_space(payout);
  if (trimmed.empty()) {
    // The default index comes from the wallet file, so it is checked against the key list: index 2
    // with two keys gives the same error as no default at all.
    if (!wallet.default_index || *wallet.default_index >= wallet.keys.size())
      return Error("wallet empty; create/import a local key first");
    return sync::find_pool_miner_key(address_prefix, wallet, std::nullopt);
  }
  return sync::find_pool_miner_key(address_prefix, wallet, std::string(trimmed));
}

Result<bool> is_share_parent_current(const config::Config& config, const ShareParent& parent) {
  // Three sources are tried, the nearest first: the live chain of this process, then the stored
  // commit summary, and last a full snapshot load. The first one present decides.
  if (std::shared_ptr<storage::LiveChainEntry> entry =
          storage::live_chain_registry_get(config.node.data_dir)) {
    // A writer holding the live chain reads as a changed parent: the search never waits.
    std::optional<PoisonMutex::Guard> guard = entry->mutex.try_lock();
    // The guard has to live until the comparison below is done, because the tip is read from the
    // shared chain.
    if (!guard) return false;
    return share_parent_of(entry->chain) == parent;
  }
  ORV_ASSIGN_OR_RETURN(const std::optional<storage::ZadCommitSummary> identity,
                       storage::read_zad_identity(config));
  // The summary already carries height and tip hash, so the blocks need not be loaded. A failed
  // read is returned as an error, not as a changed parent.
  if (identity) return ShareParent{identity->committed_height, identity->tip_hash} == parent;
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain_snapshot(config));
  return share_parent_of(chain) == parent;
}

ShareSearchOutcome search_pool_share_nonce(const config::Config& config,
                                           const chain::Hash32& pool_id, std::string_view miner,
                                           const ShareParent& parent, uint64_t& cursor,
                                           const std::atomic<bool>& stop,
                                           SteadyClock::time_point slice_deadline) {
  // Stop is tested before the deadline, so a slice that is both stopped and expired reports
  // Stopped.
  if (stop.load()) return share_search::Stopped{};
  if (SteadyClock::now() >= slice_deadline) return share_search::SliceElapsed{};
  // An empty result means the parent still stands and the search goes on. A value is the outcome
  // to return as it is, either a failed check or a changed parent.
  auto current = [&]() -> std::optional<ShareSearchOutcome> {
    Result<bool> now_current = is_share_parent_current(config, parent);
    if (!now_current.ok()) return share_search::Failed{now_current.error()};
    if (!*now_current) return share_search::ParentChanged{};
    return std::nullopt;
  };
  if (auto changed = current()) return *changed;
  // The target text is the same for every nonce of the slice.
  Result<uint32_t> bits = protocols::parse_share_target_bits(config.pools.share_target_bits);
  if (!bits.ok()) return share_search::Failed{bits.error()};
  // Pool, miner and parent are fixed here and only the nonce varies in the loop. A hash found for
  // one parent therefore says nothing about another, which is why a new tip ends the search.
  const protocols::ShareWorkHasher hasher(pool_id, miner, parent.height, parent.hash);
  for (uint64_t tried = 0;;) {
    // Entry has already made these checks, so zero tries skips them. They next run after 256
    // tries, then 512, which keeps clock reads out of the hot path. The parent is not looked at
    // here, so a moved tip shows at the next slice or on a hit.
    if (tried != 0 && tried % kTriesPerCheck == 0) {
      if (stop.load()) return share_search::Stopped{};
      if (SteadyClock::now() >= slice_deadline) return share_search::SliceElapsed{};
    }
    // Consumed before it is tested, so that no nonce is tried twice on one cursor.
    const uint64_t nonce = cursor++;
    Result<bool> meets = protocols::hash_meets_compact_target(hasher.hash(nonce), *bits);
    if (!meets.ok()) return share_search::Failed{meets.error()};
    if (*meets) {
      // The parent check between the two stop tests may load a chain and take time, so stop is
      // read on both sides of it. On Found the cursor already stands one past the returned nonce.
      if (stop.load()) return share_search::Stopped{};
      if (auto changed = current()) return *changed;
      if (stop.load()) return share_search::Stopped{};
      return share_search::Found{nonce};
    }
    // The counter returns to zero only after 2^64 tries, when the cursor has also come full circle
    // and would repeat nonces.
    if (++tried == 0) return share_search::Failed{Error("pool share nonce space exhausted")};
  }
}

Result<PreparedPoolShare> prepare_pool_share(const config::Config& config,
                                             chain::ChainState& chain,
                                             const chain::Hash32& pool_id,
                                             const wallet::WalletKey& key,
                                             const ShareParent& parent, uint64_t nonce,
                                             const std::atomic<bool>& stop) {
  if (stop.load()) return cancelled();
  ORV_ASSIGN_OR_RETURN(chain, storage::load_chain(config));
  if (stop.load()) return cancelled();
  // The tip may have moved between the hit and this load. The share's hash covers the old parent,
  // so the nonce is dropped and the caller has to search again.
  if (share_parent_of(chain) != parent) return Error("pool share parent changed; rebuilding");
  // The share road every local share takes (registry and key checks, signature, mempool
  // admission under the chain update lock, save, outbox and relay), held to the one nonce
  // found here.
  ORV_ASSIGN_OR_RETURN(const sync::ShareSubmission submitted,
                       sync::submit_pool_share(config, chain, pool_id, key, kGuiPoolShareOrigin,
                                               nonce, 1));
  // A stop seen this late does not undo the submission: the txid and nonce are still returned, and
  // only the acknowledgement count is reported as 0.
  return PreparedPoolShare{submitted.txid, submitted.nonce, stop.load() ? 0 : submitted.acknowledged,
                           chain.mempool->size()};
}

Result<GuiPoolActionDone> run_pool_join(const PoolJoinWork& work) {
  ORV_ASSIGN_OR_RETURN(const config::Config config,
                       load_gui_node_config(work.config_path, work.installed_daemon_data_dir));
  ORV_TRY(sync::guard_before_transaction(config));
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const wallet::WalletFile wallet, wallet::load_wallet_file(config));
  ORV_ASSIGN_OR_RETURN(const chain::Hash32 pool_id, chain::parse_hash32_hex(work.pool_id));
  ORV_ASSIGN_OR_RETURN(const wallet::WalletKey key,
                       find_pool_share_key(config.network.address_prefix, wallet, work.miner_address));
  // The parent is fixed once for the whole join. The key and pool ID are resolved before it, so
  // bad input fails without any hashing.
  const ShareParent parent = share_parent_of(chain);
  uint64_t cursor = 0;
  const std::atomic<bool> never_stopped{false};
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  // The limit is looked at between slices only: a share found in the last slice still goes.
  while (SteadyClock::now() < deadline) {
    // A slice lasts one second but never passes the overall limit: one begun 29.4 s in ends at 30
    // s. An elapsed slice matches none of the branches below and simply loops with the advanced
    // cursor.
    const auto slice = std::min(SteadyClock::now() + std::chrono::seconds(1), deadline);
    ShareSearchOutcome outcome =
        search_pool_share_nonce(config, pool_id, key.address, parent, cursor, never_stopped, slice);
    if (auto* failed = std::get_if<share_search::Failed>(&outcome)) return failed->error;
    // Join makes a single attempt at one parent and does not restart on the new tip, so the user
    // is told to retry.
    if (std::holds_alternative<share_search::ParentChanged>(outcome))
      return Error("Canonical parent changed during pool join. Retry, or start pool mining for "
                   "automatic preparation.");
    if (auto* found = std::get_if<share_search::Found>(&outcome)) {
      ORV_ASSIGN_OR_RETURN(const PreparedPoolShare share,
                           prepare_pool_share(config, chain, pool_id, key, parent, found->nonce,
                                              never_stopped));
      GuiPoolActionDone done;
      done.action_word = "join";
      done.txid = chain::hash32_to_hex(share.txid);
      done.pool_id = chain::hash32_to_hex(pool_id);
      done.message = fmt::format(
          "Pool share submitted with nonce {} and relayed to {} peer(s). It becomes active after "
          "confirmation in a block.",
          share.nonce, share.relayed_peers);
      done.acknowledgements = share.relayed_peers;
      done.second_counter = share.mempool_size;
      return done;
    }
  }
  return Error("Pool share preparation timed out after 30s. Start pool mining to continue "
               "automatic share preparation.");
}

void run_pool_join_worker(Sender<WorkerOutcome<GuiPoolActionDone>> out, PoolJoinWork work) {
  out.send(worker_outcome(run_pool_join(work)));
}

}  // namespace orv::desktop
