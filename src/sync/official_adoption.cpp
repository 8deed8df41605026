/*
 * Supplies the local chain for an official sync and tries to put a downloaded candidate in its
 * place. A candidate has to win the switch, then be saved, before its tip is published; the caller
 * gets the new chain, or an empty optional when nothing was adopted.
 */
#include "sync/official_adoption.h"

#include "p2p/intake.h"
#include "storage/commit.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "sync/adoption.h"

namespace orv::sync {

Result<chain::ChainState> official_local_chain(const config::Config& config) {
  // A live chain in this process takes precedence; storage is read only when there is none.
  ORV_ASSIGN_OR_RETURN(std::optional<chain::ChainState> live,
                       storage::try_snapshot_live_chain(config.node.data_dir));
  if (live) return std::move(*live);
  return storage::load_chain(config);
}

Result<std::optional<chain::ChainState>> adopt_official_candidate(const config::Config& config,
                                                                  const chain::ChainState& local,
                                                                  chain::ChainState candidate) {
  // The switch works on a copy, so local stays as it was if the switch or the save fails.
  chain::ChainState adopted = local;
  ORV_ASSIGN_OR_RETURN(bool switched,
                       switch_to_heavier_chain(adopted, std::move(candidate), config, false));
  if (!switched) return std::optional<chain::ChainState>();
  if (Status saved = storage::save_chain(config, adopted); !saved.ok()) {
    // Another writer committed at least as much meanwhile: this download is simply not needed.
    if (is_storage_refusal(saved.error())) return std::optional<chain::ChainState>();
    return std::move(saved).error();
  }
  // Comes after the save, so a tip that was not stored is never announced.
  p2p::publish_network_tip(config.network.name, adopted);
  return std::optional<chain::ChainState>(std::move(adopted));
}

}  // namespace orv::sync
