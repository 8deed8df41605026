#include "sync/official/official_adoption.h"

#include "mempool/rebuild.h"
#include "mempool/relayed_accept.h"
#include "p2p/session/intake.h"
#include "storage/commit.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "sync/adoption/adoption.h"

namespace orv::sync {
namespace {

// A download runs for up to minutes while the node goes on taking transactions into its live
// chain. The save below replaces the live chain with the adopted one, so what came in since
// `local` was taken joins the adopted chain first, as in peer adoption: on an unchanged live
// tip the live mempool is re-admitted on top of the adopted one; when the live chain moved
// meanwhile, the adopted chain must beat it as it stands, and then the live chain's pending
// transactions and abandoned blocks are re-admitted as in any switch. False: it does not.
Result<bool> take_in_live_mempool(const config::Config& config, const chain::ChainState& local,
                                  chain::ChainState& adopted) {
  std::shared_ptr<storage::LiveChainEntry> entry = storage::live_chain_registry_get(config.node.data_dir);
  if (!entry) return true;
  chain::ChainState live;
  {
    ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, entry->mutex.lock());
    live = entry->chain;
  }
  if (chain::chain_tip_hash(live) == chain::chain_tip_hash(local)) {
    if (live.mempool != local.mempool) mempool::merge_live_mempool(adopted, live, config);
    return true;
  }
  ORV_ASSIGN_OR_RETURN(bool switched, switch_to_heavier_chain(live, adopted, config, false));
  if (switched) adopted = std::move(live);
  return switched;
}

}  // namespace

Result<chain::ChainState> official_local_chain(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(std::optional<chain::ChainState> live,
                       storage::try_snapshot_live_chain(config.node.data_dir));
  if (live) return std::move(*live);
  return storage::load_chain(config);
}

Result<std::optional<chain::ChainState>> adopt_official_candidate(const config::Config& config,
                                                                  const chain::ChainState& local,
                                                                  chain::ChainState candidate) {
  chain::ChainState adopted = local;
  ORV_ASSIGN_OR_RETURN(bool switched,
                       switch_to_heavier_chain(adopted, std::move(candidate), config, false));
  if (!switched) return std::optional<chain::ChainState>();
  // Acceptances of submitted transactions commit what they admit and answer "accepted": held
  // off from the live mempool's copy until this save has published, so that none is dropped
  // by it. The catch-up writer this thread holds comes before this mutex.
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard acceptance, mempool::transaction_acceptance_mutex().lock());
  ORV_ASSIGN_OR_RETURN(bool still_wins, take_in_live_mempool(config, local, adopted));
  if (!still_wins) return std::optional<chain::ChainState>();
  if (Status saved = storage::save_chain(config, adopted); !saved.ok()) {
    // Another writer committed at least as much meanwhile: this download is simply not needed.
    if (is_storage_refusal(saved.error())) return std::optional<chain::ChainState>();
    return std::move(saved).error();
  }
  p2p::publish_network_tip(config.network.name, adopted);
  return std::optional<chain::ChainState>(std::move(adopted));
}

}  // namespace orv::sync
