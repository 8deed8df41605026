#include "desktop/mining/pool_share_prep.h"

#include "chain/chain_state.h"
#include "records/hashing.h"

namespace orv::desktop {

ShareParent share_parent_of(const chain::ChainState& chain) {
  if (chain.blocks->empty()) return ShareParent{};
  return ShareParent{chain::chain_tip_height(chain), chain::chain_tip_hash(chain)};
}

Result<wallet::WalletKey> find_pool_share_key(std::string_view, const wallet::WalletFile&,
                                              std::string_view) {
  return Error("pool share key lookup is not available in this build");
}

Result<bool> is_share_parent_current(const config::Config&, const ShareParent&) {
  return Error("share parent check is not available in this build");
}

ShareSearchOutcome search_pool_share_nonce(const config::Config&, const chain::Hash32&,
                                           std::string_view, const ShareParent&, uint64_t&,
                                           const std::atomic<bool>&,
                                           std::chrono::steady_clock::time_point) {
  return share_search::Failed{Error("pool share search is not available in this build")};
}

Result<PreparedPoolShare> prepare_pool_share(const config::Config&, chain::ChainState&,
                                             const chain::Hash32&, const wallet::WalletKey&,
                                             const ShareParent&, uint64_t,
                                             const std::atomic<bool>&) {
  return Error("pool share preparation is not available in this build");
}

Result<GuiPoolActionDone> run_pool_join(const PoolJoinWork&) {
  return Error("pool join is not available in this build");
}

void run_pool_join_worker(Sender<WorkerOutcome<GuiPoolActionDone>> out, PoolJoinWork work) {
  out.send(worker_outcome(run_pool_join(work)));
}

}  // namespace orv::desktop
