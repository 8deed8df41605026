/*
 * Runs the real dispatcher on scripted messages, with the parts around it replaced or kept in
 * memory. DispatchHarness ties a chain, peer records, the sync service, a diffusion and a save
 * into one PeerHandles. A test calls dispatch() with what the peer says, then reads the answers
 * with sent() and looks at what the recorders hold. One session state lasts for the whole harness,
 * so the order of messages matters as it does on a connection, and sent() uses up what it returns.
 */
#pragma once
// One end of a loopback connection handed to the dispatcher, the other read by the test; an
// in-memory peer book and registry; a diffusion that records what it was asked to pass on.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "intake_fixture.h"
#include "p2p/session/dispatch.h"
#include "p2p/transport/framing.h"
#include "socket_pair.h"
#include "storage/data_dir_fixture.h"
#include "sync/session/chain_sync_service.h"

namespace orv::p2p::testing {

class MemoryPeerRecords final : public PeerRecords {
 public:
  // The book is replaced by each save, while dropped addresses pile up over all of them.
  Status save_peer_book(const config::Config&, const std::vector<std::string>& peers,
                        const std::vector<std::string>& dropped) override {
    ++book_saves;
    book = peers;
    forgotten.insert(forgotten.end(), dropped.begin(), dropped.end());
    return {};
  }
  // Like the file-backed records: a whole read takes the lock itself, a lookup runs under the
  // caller's lock.
  Result<std::vector<P2PObservedPeer>> registry(const config::Config&) override {
    if (fail_reads) return Error("registry unreadable");
    ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, mutex.lock());
    return entries;
  }
  Result<std::optional<P2PObservedPeer>> registry_entry(const config::Config&,
                                                        std::string_view node_id) override {
    if (fail_reads) return Error("registry unreadable");
    for (const P2PObservedPeer& peer : entries)
      if (peer.node_id == node_id) return std::optional<P2PObservedPeer>(peer);
    return std::optional<P2PObservedPeer>();
  }
  // Keeps one entry per node id: a known id is replaced, a new one appended. What was learned
  // first hand is not overwritten by hearsay: with "aa" in first_hand_ids, a listed "aa" is
  // ignored, though merges still counts the call.
  Status merge_into_registry(const config::Config&, P2PObservedPeer peer, const RegistrySource& source) override {
    const bool first_hand = source.first_hand;
    ++merges;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].node_id != peer.node_id) continue;
      if (!first_hand && first_hand_ids.count(peer.node_id)) return {};
      entries[i] = std::move(peer);
      if (first_hand) first_hand_ids.insert(entries[i].node_id);
      return {};
    }
    // The id has to be copied before the next line moves the peer away.
    if (first_hand) first_hand_ids.insert(peer.node_id);
    entries.push_back(std::move(peer));
    return {};
  }
  // Compares the exact text, so an address must be put into own in the form the dispatcher asks
  // with.
  bool is_own_peer_address(const config::Config&, std::string_view address) override {
    return own.count(std::string(address)) > 0;
  }
  // The mutex registry() locks. A caller that already holds it has to use registry_entry(), which
  // does not lock.
  PoisonMutex& registry_mutex() override { return mutex; }

  std::vector<P2PObservedPeer> entries;
  std::set<std::string> first_hand_ids;
  std::vector<std::string> book;
  std::vector<std::string> forgotten;
  std::set<std::string> own;
  int book_saves = 0;
  int merges = 0;
  bool fail_reads = false;
  PoisonMutex mutex{"peer registry write"};
};

class RecordingDiffusion final : public Diffusion {
 public:
  void diffuse_block(const config::Config&, const chain::Block& block, std::string_view source) override {
    blocks.push_back(block);
    sources.emplace_back(source);
  }
  void diffuse_transaction(const config::Config&, const chain::Transaction& tx,
                           std::string_view source) override {
    txs.push_back(tx);
    sources.emplace_back(source);
  }
  void relay_transactions(const config::Config&, std::vector<chain::Transaction> relayed,
                          std::string_view skip, uint64_t fan_out) override {
    relays.push_back(std::move(relayed));
    sources.emplace_back(skip);
    last_fan_out = fan_out;
  }
  void queue_chain_diffusion(const config::Config&, std::string_view source) override {
    ++chain_diffusions;
    sources.emplace_back(source);
  }
  std::vector<chain::Block> blocks;
  std::vector<chain::Transaction> txs;
  std::vector<std::vector<chain::Transaction>> relays;
  // One entry for each call of whatever kind, in call order, and for a relay the address to skip.
  // With mixed kinds its index does not match that of blocks or txs.
  std::vector<std::string> sources;
  uint64_t last_fan_out = 0;
  int chain_diffusions = 0;
};

// Marks the end of the answers in sent(). A dispatcher's ping with this nonce would end the
// reading early, so no test should provoke one.
inline constexpr uint64_t kSentinelNonce = 0x5e17'1e15'0000'0001ULL;
inline constexpr std::string_view kPeerAddress = "10.1.2.3:17000";

// A node around one chain and one connection to a scripted peer.
class DispatchHarness {
 public:
  // Members are built in the order they are declared: config_ reads builder_ and reader_ takes
  // over pair_.b, so neither pair may be swapped. dir_ comes after config_, which is why the data
  // directory is set in the body.
  explicit DispatchHarness(test::ChainBuilder builder, uint64_t max_blocks = 16)
      : builder_(std::move(builder)), config_(builder_.config()), pair_(test::loopback_socket_pair()),
        reader_(new_frame_reader(std::move(pair_.b))) {
    config_.node.data_dir = dir_.path().string();
    config_.p2p.max_blocks_per_message = max_blocks;
    handles_.live_chain = std::make_shared<storage::LiveChainEntry>(test::in_memory_chain(builder_));
    handles_.peer_set = std::make_shared<PeerSet>();
    handles_.mempool_dirty = std::make_shared<std::atomic<bool>>(false);
    handles_.records = records_;
    handles_.sync = sync::make_chain_sync_service(writer_);
    handles_.diffusion = &diffusion_;
    handles_.save = save_.saver();
  }

  Status dispatch(WireMessage message, bool dialled = true,
                  std::string_view address = kPeerAddress) {
    return dispatch_peer_message(config_, address, std::move(message), pair_.a, handles_, state_,
                                 dialled);
  }

  // Everything the dispatcher wrote so far: a ping of our own marks the end.
  std::vector<WireMessage> sent() {
    // Written to the same end as the dispatcher's answers, so it arrives behind them and the loop
    // can stop without a timeout.
    EXPECT_TRUE(serialize_wire_message(pair_.a, msg::Ping{kSentinelNonce}).ok());
    std::vector<WireMessage> out;
    for (;;) {
      auto frame = read_frame(reader_, 64 << 20);
      EXPECT_TRUE(frame.ok()) << frame.error().full_text();
      // EXPECT_TRUE does not leave the function; without this return a broken connection would be
      // read for ever.
      if (!frame.ok()) return out;
      if (auto* ping = std::get_if<msg::Ping>(&*frame); ping && ping->nonce == kSentinelNonce) {
        return out;
      }
      out.push_back(std::move(*frame));
    }
  }

  // Uses up the messages like sent(). A test that needs their contents too must call sent() once
  // and work from that.
  std::vector<std::string> sent_kinds() {
    std::vector<std::string> kinds;
    for (const WireMessage& m : sent()) kinds.emplace_back(wire_message_type(m));
    return kinds;
  }

  chain::ChainState live() {
    auto chain = snapshot_chain(*handles_.live_chain);
    EXPECT_TRUE(chain.ok());
    return *chain;
  }

  // Agrees with this node on protocol, network and genesis, so a test spoils just the field it is
  // about. The listen address differs from kPeerAddress, which lets a test tell the announced
  // address from the observed one.
  VersionMessage version_from_peer(uint32_t height, std::string tip_hash) const {
    VersionMessage v;
    v.protocol = 2;
    v.network = config_.network.name;
    v.magic = config_.network.magic;
    v.user_agent = "/peer:1/";
    v.height = height;
    v.tip_hash = std::move(tip_hash);
    v.work = "0";
    v.genesis_hash = chain::hash32_to_hex(chain::block_header_hash(builder_.blocks()[0].header));
    v.listen_addr = "10.9.9.9:17000";
    v.node_id = "00112233445566778899aabbccddeeff";
    v.role = "node";
    return v;
  }

  // Reads the builder's chain, not the live one: a block adopted through dispatch() does not
  // appear here, and height must not pass the builder's tip.
  std::string hash_at(uint32_t height) const {
    return chain::hash32_to_hex(chain::block_header_hash(builder_.blocks()[height].header));
  }

  test::ChainBuilder builder_;
  config::Config config_;
  storage::testing::TempDir dir_;
  test::SocketPair pair_;
  FrameReader reader_;
  sync::CatchupWriter writer_;
  std::shared_ptr<MemoryPeerRecords> records_ = std::make_shared<MemoryPeerRecords>();
  RecordingDiffusion diffusion_;
  RecordingSave save_;
  // Points at diffusion_ and is set up from writer_ and save_, so it stays declared after them and
  // is destroyed first.
  PeerHandles handles_;
  PeerSessionState state_;
};

}  // namespace orv::p2p::testing
