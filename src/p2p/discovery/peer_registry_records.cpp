/*
 * Binds the session layer's peer records to the peer book and the in-memory registry of the node's
 * data directory. Peer book and own-address calls go straight to free functions, while the
 * registry methods pass through store(), which remembers a pointer to the store last used. That
 * pointer is shared state, so a call that reaches it needs the registry mutex held.
 */
#include "p2p/discovery/peer_registry_records.h"

#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/peers/peer_targets.h"

namespace orv::p2p {

Status FilePeerRecords::save_peer_book(const config::Config& config, const std::vector<std::string>& peers,
                                       const std::vector<std::string>& forgotten) {
  // The p2p:: prefix is needed: an unqualified call would name this member itself.
  return p2p::save_peer_book(config, peers, forgotten);
}

Result<std::vector<P2PObservedPeer>> FilePeerRecords::registry(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, peer_registry_write_mutex().lock());
  return store(config).peers();
}

Result<std::optional<P2PObservedPeer>> FilePeerRecords::registry_entry(const config::Config& config,
                                                                       std::string_view node_id) {
  return store(config).find(node_id);
}

Status FilePeerRecords::merge_into_registry(const config::Config& config, P2PObservedPeer peer,
                                            const RegistrySource& source) {
  // Whatever merge() yields on success is dropped; a failure goes back to the caller.
  ORV_TRY(store(config).merge(std::move(peer), source));
  return {};
}

Status FilePeerRecords::save_registry(const config::Config& config, bool force) {
  return store(config).save(force);
}

bool FilePeerRecords::is_own_peer_address(const config::Config& config, std::string_view address) {
  return p2p::is_own_peer_address(config, address);
}

PoisonMutex& FilePeerRecords::registry_mutex() { return peer_registry_write_mutex(); }

PeerRegistryStore& FilePeerRecords::store(const config::Config& config) {
  // The process-wide lookup takes a lock of its own: not once per handled message.
  if (!store_ || store_->data_dir() != config.node.data_dir) store_ = &peer_registry_store(config.node.data_dir);
  return *store_;
}

}  // namespace orv::p2p
