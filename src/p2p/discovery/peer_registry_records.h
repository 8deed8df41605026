#pragma once
// The peer records a running node's sessions write: the peer book and the peer registry
// files of its data directory.

#include "p2p/session/dispatch.h"

namespace orv::p2p {

class FilePeerRecords final : public PeerRecords {
 public:
  Status save_peer_book(const config::Config& config, const std::vector<std::string>& peers) override;
  Result<std::vector<P2PObservedPeer>> registry(const config::Config& config) override;
  // The caller holds registry_mutex(). A second-hand record never replaces the entry of a
  // node this process has handshaken with.
  Status merge_into_registry(const config::Config& config, P2PObservedPeer peer, bool first_hand) override;
  bool is_own_peer_address(const config::Config& config, std::string_view address) override;
  PoisonMutex& registry_mutex() override;

 private:
  // Node ids recorded first-hand; guarded by registry_mutex().
  std::set<std::string> first_hand_ids_;
};

}  // namespace orv::p2p
