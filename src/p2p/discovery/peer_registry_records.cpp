#include "p2p/discovery/peer_registry_records.h"

#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/peers/peer_targets.h"

namespace orv::p2p {

Status FilePeerRecords::save_peer_book(const config::Config& config, const std::vector<std::string>& peers,
                                       const std::vector<std::string>& forgotten) {
  return p2p::save_peer_book(config, peers, forgotten);
}

Result<std::vector<P2PObservedPeer>> FilePeerRecords::registry(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, peer_registry_write_mutex().lock());
  return peer_registry_store(config.node.data_dir).peers();
}

Result<std::optional<P2PObservedPeer>> FilePeerRecords::registry_entry(const config::Config& config,
                                                                       std::string_view node_id) {
  return peer_registry_store(config.node.data_dir).find(node_id);
}

Status FilePeerRecords::merge_into_registry(const config::Config& config, P2PObservedPeer peer,
                                            const RegistrySource& source) {
  ORV_TRY(peer_registry_store(config.node.data_dir).merge(std::move(peer), source));
  return {};
}

Status FilePeerRecords::save_registry(const config::Config& config, bool force) {
  return peer_registry_store(config.node.data_dir).save(force);
}

bool FilePeerRecords::is_own_peer_address(const config::Config& config, std::string_view address) {
  return p2p::is_own_peer_address(config, address);
}

PoisonMutex& FilePeerRecords::registry_mutex() { return peer_registry_write_mutex(); }

}  // namespace orv::p2p
