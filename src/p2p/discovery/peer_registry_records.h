#pragma once
// The peer records a running node's sessions write: the peer book file and the peer registry
// of its data directory, the registry kept in memory by the process's store.

#include "p2p/session/dispatch.h"

namespace orv::p2p {

class FilePeerRecords final : public PeerRecords {
 public:
  Status save_peer_book(const config::Config& config, const std::vector<std::string>& peers,
                        const std::vector<std::string>& forgotten) override;
  // Takes registry_mutex() itself.
  Result<std::vector<P2PObservedPeer>> registry(const config::Config& config) override;
  // These three: the caller holds registry_mutex().
  Result<std::optional<P2PObservedPeer>> registry_entry(const config::Config& config,
                                                        std::string_view node_id) override;
  Status merge_into_registry(const config::Config& config, P2PObservedPeer peer,
                             const RegistrySource& source) override;
  Status save_registry(const config::Config& config, bool force) override;
  bool is_own_peer_address(const config::Config& config, std::string_view address) override;
  PoisonMutex& registry_mutex() override;

 private:
  // The store of the last data directory asked for; guarded by registry_mutex().
  PeerRegistryStore& store(const config::Config& config);
  PeerRegistryStore* store_ = nullptr;
};

}  // namespace orv::p2p
