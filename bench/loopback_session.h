#pragma once
// A peer session of the node over loopback for the session benches.

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "chain/chain_state.h"
#include "p2p/session/session.h"
#include "p2p/transport/framing.h"
#include "records/hashing.h"
#include "storage/live_registry.h"
#include "sync/session/chain_sync_service.h"

namespace orv::bench {

inline Status save_no_chain(const config::Config&, const chain::ChainState&) { return {}; }

// Peer records without files or a registry: a merged record is only remembered by node id,
// so that an unchanged peer is found as it is with a registry, without any reading.
class NoPeerFiles final : public p2p::PeerRecords {
 public:
  Status save_peer_book(const config::Config&, const std::vector<std::string>&,
                        const std::vector<std::string>&) override {
    return {};
  }
  Result<std::vector<p2p::P2PObservedPeer>> registry(const config::Config&) override {
    return std::vector<p2p::P2PObservedPeer>{};
  }
  Result<std::optional<p2p::P2PObservedPeer>> registry_entry(const config::Config&,
                                                             std::string_view node_id) override {
    if (last_ && last_->node_id == node_id) return last_;
    return std::optional<p2p::P2PObservedPeer>();
  }
  Status merge_into_registry(const config::Config&, p2p::P2PObservedPeer peer,
                             const p2p::RegistrySource&) override {
    last_ = std::move(peer);
    return {};
  }
  bool is_own_peer_address(const config::Config&, std::string_view) override { return false; }
  PoisonMutex& registry_mutex() override { return mutex_; }

 private:
  std::optional<p2p::P2PObservedPeer> last_;
  PoisonMutex mutex_{"peer registry write"};
};

// One session of the node on loopback over `records`, started with `hello` when given (an
// identified peer), and a client that floods it with inv and ping.
class LoopbackSession {
 public:
  LoopbackSession(const config::Config& config, const chain::ChainState& chain, std::shared_ptr<p2p::PeerRecords> records,
             const std::optional<p2p::VersionMessage>& hello)
      : config_(config) {
    handles_.peers.live_chain = std::make_shared<storage::LiveChainEntry>(chain);
    handles_.peers.peer_set = std::make_shared<p2p::PeerSet>();
    handles_.peers.mempool_dirty = std::make_shared<std::atomic<bool>>(false);
    handles_.peers.records = std::move(records);
    handles_.peers.sync = sync::make_chain_sync_service(writer_);
    handles_.peers.save = save_no_chain;
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    auto client = platform::TcpSocket::connect(*listener->local_address(), std::chrono::seconds(10));
    auto served = listener->accept();
    if (!client.ok() || !served.ok()) std::abort();
    client_.emplace(std::move(client).value());
    session_ = std::thread([this, s = std::move(served).value()]() mutable {
      (void)p2p::run_peer_session(std::move(s), "10.7.7.7:17000", false, false, config_, handles_);
    });
    reader_.emplace(p2p::new_frame_reader(std::move(client_->duplicate()).value()));
    inv_ = p2p::msg::Inv{chain::chain_tip_height(chain), chain::hash32_to_hex(chain::chain_tip_hash(chain)), "0"};
    if (hello) {
      if (!p2p::serialize_wire_message(*client_, *hello).ok()) std::abort();
      round(2);
    }
  }
  ~LoopbackSession() {
    handles_.stop.set();
    (void)client_->shutdown_both();
    session_.join();
  }

  // Sends `messages` (inv and ping in turn) and reads up to the last pong; false when the
  // session's answers stopped.
  bool round(uint64_t messages) {
    const uint64_t first = nonce_;
    std::thread sender([&] {
      for (uint64_t i = 0; i < messages / 2; ++i) {
        (void)p2p::serialize_wire_message(*client_, inv_);
        (void)p2p::serialize_wire_message(*client_, p2p::msg::Ping{first + i});
      }
    });
    const uint64_t last = first + messages / 2 - 1;
    for (;;) {
      auto m = p2p::read_frame(*reader_, 1 << 20);
      if (!m.ok()) {
        sender.join();
        return false;
      }
      if (auto* pong = std::get_if<p2p::msg::Pong>(&*m); pong && pong->nonce == last) break;
    }
    sender.join();
    nonce_ += messages / 2;
    return true;
  }

 private:
  const config::Config& config_;
  sync::CatchupWriter writer_;
  p2p::SessionHandles handles_;
  std::optional<platform::TcpSocket> client_;
  std::optional<p2p::FrameReader> reader_;
  std::thread session_;
  p2p::msg::Inv inv_;
  uint64_t nonce_ = 0;
};

}  // namespace orv::bench
