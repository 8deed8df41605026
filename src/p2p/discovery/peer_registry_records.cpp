#include "p2p/discovery/peer_registry_records.h"

#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/peers/peer_targets.h"

namespace orv::p2p {

Status FilePeerRecords::save_peer_book(const config::Config& config, const std::vector<std::string>& peers) {
  return p2p::save_peer_book(config, peers);
}

Result<std::vector<P2PObservedPeer>> FilePeerRecords::registry(const config::Config& config) {
  return load_peer_registry(config.node.data_dir);
}

Status FilePeerRecords::merge_into_registry(const config::Config& config, P2PObservedPeer peer,
                                            bool first_hand) {
  if (!first_hand && first_hand_ids_.count(peer.node_id) > 0) return {};
  if (first_hand) first_hand_ids_.insert(peer.node_id);
  return record_peer_registry_held(config.node.data_dir,
                                   [&](std::vector<P2PObservedPeer>& list) -> Result<bool> {
                                     upsert_observed_peer(list, std::move(peer));
                                     return true;
                                   });
}

bool FilePeerRecords::is_own_peer_address(const config::Config& config, std::string_view address) {
  return p2p::is_own_peer_address(config, address);
}

PoisonMutex& FilePeerRecords::registry_mutex() { return peer_registry_write_mutex(); }

}  // namespace orv::p2p
