/*
 * Checks LAN peer discovery at three levels: the beacon's text form, the rules for building and
 * believing one beacon, and the running loop. Loop tests pass run_lan_discovery a LanSocket held
 * in memory: LanBus copies a broadcast into the inboxes of its joined sockets, while
 * ScriptedSocket replays prepared results. LanNode supplies the config, node id and handles the
 * loop works on, and its WatchedRecords writes real files and wakes a test once a merge has
 * returned, so nothing sleeps for a guessed time. A loop runs until its stop token is set or it
 * returns an error, so threaded tests must set the token before they join.
 */
#include "p2p/discovery/lan_discovery.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "chain/genesis.h"
#include "p2p/discovery/peer_registry_records.h"
#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/transport/handshake.h"
#include "records/hashing.h"
#include "storage/commit_fixture.h"
#include "support/chain_builder.h"

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddress;

// Generous for a loaded machine under sanitizers; a passing run never waits this long.
constexpr auto kPatience = 120s;

// The listen address serves as both bind and advertised address. The network name has to match the
// one in sample_beacon, because a beacon naming another network is refused.
config::Config lan_config(const std::string& data_dir, const std::string& listen) {
  config::Config config = test::regtest_test_config();
  config.network.name = "regtest-lan";
  config.node.data_dir = data_dir;
  config.p2p.bind = listen;
  config.p2p.advertise_addr = listen;
  return config;
}

// The hash is computed from the config, so nodes that differ just in data directory and addresses
// get the same value and accept each other's beacons.
std::string genesis_hex(const config::Config& config) {
  return chain::hash32_to_hex(chain::block_header_hash(chain::build_genesis_block(config)->header));
}

// The values stand in the beacon's field order. The genesis hash is a filler, so tests that want
// the beacon accepted replace it and usually the listen address; network and magic already fit
// lan_config.
LanDiscoveryBeacon sample_beacon() {
  return {std::string(kLanDiscoveryMarker), 2, "regtest-lan", "0x0b110907", std::string(64, 'a'),
          "127.0.0.1:20001", "0123456789abcdef0123", "", 7, std::string(64, 'b'), "/ORV Rure:1.8.6/"};
}

TEST(LanDiscoveryPortTest, OneAboveTheDefaultPortAndTheLastPortStays) {
  config::Config config = test::regtest_test_config();
  // The last port maps to itself because 65535 + 1 would wrap to 0 in 16 bits; 65534 is the
  // highest port that still moves up. Port 0 gets no special treatment and gives 1.
  for (auto [port, discovery] : {std::pair<uint16_t, uint16_t>{17444, 17445}, {65534, 65535}, {65535, 65535}, {0, 1}}) {
    config.network.default_port = port;
    EXPECT_EQ(lan_discovery_port(config), discovery) << port;
  }
}

TEST(LanBeaconCodecTest, CompactObjectInFieldOrderReadBackInBothForms) {
  const LanDiscoveryBeacon beacon = sample_beacon();
  const std::string text = encode_lan_beacon(beacon);
  // Comparing the whole string pins the member order and the absence of spaces, which a parse and
  // compare would not notice.
  EXPECT_EQ(text, "{\"marker\":\"orv-lan-discovery-v1\",\"protocol\":2,\"network\":\"regtest-lan\","
                  "\"magic\":\"0x0b110907\",\"genesis_hash\":\"" + std::string(64, 'a') +
                  "\",\"listen_addr\":\"127.0.0.1:20001\",\"node_id\":\"0123456789abcdef0123\","
                  "\"miner_address\":\"\",\"height\":7,\"tip_hash\":\"" + std::string(64, 'b') +
                  "\",\"user_agent\":\"/ORV Rure:1.8.6/\"}");
  EXPECT_EQ(*parse_lan_beacon(text), beacon);
  // White space around the object is allowed, whereas other trailing text is refused in the next
  // test.
  EXPECT_EQ(*parse_lan_beacon(" " + text + " \n"), beacon);

  // The second accepted form is an array of the same eleven values without names, so position
  // alone decides which field a value fills.
  const std::string positional = "[\"orv-lan-discovery-v1\",2,\"regtest-lan\",\"0x0b110907\",\"" + std::string(64, 'a') +
                                 "\",\"127.0.0.1:20001\",\"0123456789abcdef0123\",\"\",7,\"" + std::string(64, 'b') +
                                 "\",\"/ORV Rure:1.8.6/\"]";
  EXPECT_EQ(*parse_lan_beacon(positional), beacon);

  // Another member is ignored, wherever it stands.
  std::string extra = text;
  // Position 1 is just behind the opening brace, so the unknown member comes before the known
  // ones, and its nested value must be skipped as a whole.
  extra.insert(1, "\"extra\":{\"nested\":[1,2]},");
  EXPECT_EQ(*parse_lan_beacon(extra), beacon);
}

TEST(LanBeaconCodecTest, UnreadableDatagrams) {
  const std::string text = encode_lan_beacon(sample_beacon());
  // Changes the first occurrence in a fresh copy of the valid text. The searched part must occur
  // there, or replace throws std::out_of_range.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // One element short of the eleven and one too many: the second drops the closing bracket of the
  // first and appends two values.
  const std::string ten = "[\"orv-lan-discovery-v1\",2,\"regtest-lan\",\"m\",\"g\",\"l\",\"n\",\"\",7,\"t\"]";
  const std::string twelve = ten.substr(0, ten.size() - 1) + ",\"u\",\"x\"]";
  for (const std::string& bad : {
           replaced("\"miner_address\":\"\",", ""),                        // a member missing
           replaced("\"height\":7", "\"height\":7,\"height\":8"),         // a member twice
           replaced("\"protocol\":2", "\"protocol\":4294967296"),         // beyond 32 bits
           replaced("\"height\":7", "\"height\":-1"),
           replaced("\"height\":7", "\"height\":\"7\""),
           ten, twelve, text + "x", text + text, std::string(), std::string("null"), std::string("[]"),
           text.substr(0, text.size() - 1)}) {
    EXPECT_FALSE(parse_lan_beacon(bad).ok()) << bad;
  }
}

// The in-process stand-in of a local network: every broadcast reaches every socket, the
// sender's own included, from the sender's source address.
class LanBus {
 public:
  class Socket final : public LanSocket {
   public:
    Socket(LanBus& bus, SocketAddress source) : bus_(bus), source_(source) {}
    // Takes no lock here, since send locks the bus mutex itself and that mutex is not recursive.
    Status broadcast(std::string_view datagram) override {
      bus_.send(source_, datagram);
      return {};
    }
    // Waits on the bus-wide condition but checks this socket's own inbox. A wait that runs out
    // gives an empty optional, not an error.
    Result<std::optional<platform::UdpDatagram>> receive(std::span<char> buffer, std::chrono::milliseconds wait) override {
      std::unique_lock lock(bus_.mutex_);
      if (!bus_.changed_.wait_for(lock, wait, [&] { return !inbox_.empty(); })) return std::optional<platform::UdpDatagram>{};
      auto [from, text] = std::move(inbox_.front());
      inbox_.pop_front();
      // Mimics UDP: a datagram longer than the buffer is cut to fit, flagged as truncated, and its
      // remainder is lost. With a 4-byte buffer, 6 bytes give size 4 and true.
      const size_t size = std::min(text.size(), buffer.size());
      std::copy_n(text.data(), size, buffer.data());
      return std::optional<platform::UdpDatagram>(platform::UdpDatagram{size, text.size() > buffer.size(), from});
    }
    // Guarded by the bus mutex, like the inbox; read it through sent_by.
    size_t sent = 0;

   private:
    friend class LanBus;
    LanBus& bus_;
    SocketAddress source_;
    std::deque<std::pair<SocketAddress, std::string>> inbox_;
  };

  // Sockets live behind unique_ptr, so the returned reference stays valid when the vector grows,
  // until the bus is destroyed. The lock matters because loops already running may broadcast while
  // later sockets join. A socket receives just what is sent after it joined.
  Socket& join(const std::string& source) {
    std::lock_guard lock(mutex_);
    sockets_.push_back(std::make_unique<Socket>(*this, *SocketAddress::parse(source)));
    return *sockets_.back();
  }
  void send(const SocketAddress& from, std::string_view datagram) {
    std::lock_guard lock(mutex_);
    for (auto& socket : sockets_) {
      // The count goes by source address, not by socket: a broadcast from an address shared by
      // three sockets raises all three counters.
      if (socket->source_ == from) ++socket->sent;
      socket->inbox_.emplace_back(from, std::string(datagram));
    }
    // The sockets share one condition variable and each inbox has just grown, so every waiter has
    // to wake.
    changed_.notify_all();
  }
  size_t sent_by(const Socket& socket) {
    std::lock_guard lock(mutex_);
    return socket.sent;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Socket>> sockets_;
};

// The node's file records, telling the test which node ids reached the registry.
class WatchedRecords final : public PeerRecords {
 public:
  Status save_peer_book(const config::Config& c, const std::vector<std::string>& peers,
                        const std::vector<std::string>& forgotten) override {
    return files_.save_peer_book(c, peers, forgotten);
  }
  Result<std::vector<P2PObservedPeer>> registry(const config::Config& c) override { return files_.registry(c); }
  Result<std::optional<P2PObservedPeer>> registry_entry(const config::Config& c, std::string_view id) override {
    return files_.registry_entry(c, id);
  }
  Status save_registry(const config::Config& c, bool force) override { return files_.save_registry(c, force); }
  Status merge_into_registry(const config::Config& c, P2PObservedPeer peer, const RegistrySource& source) override {
    // Copied first, because the peer is moved into the file records on the next line.
    const std::string id = peer.node_id;
    Status merged = files_.merge_into_registry(c, std::move(peer), source);
    // Locked after the file work, so the mutex is not held during it, and a woken test finds the
    // merge finished. The id is noted whatever status the merge returned.
    std::lock_guard lock(mutex_);
    merged_.insert(id);
    changed_.notify_all();
    return merged;
  }
  bool is_own_peer_address(const config::Config& c, std::string_view a) override {
    return files_.is_own_peer_address(c, a);
  }
  PoisonMutex& registry_mutex() override { return files_.registry_mutex(); }

  // The predicate is checked before sleeping, so an id merged before the call counts at once.
  // Returns false when the patience runs out.
  bool wait_for(const std::string& node_id) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return merged_.count(node_id) > 0; });
  }
  std::set<std::string> merged() {
    std::lock_guard lock(mutex_);
    return merged_;
  }

 private:
  FilePeerRecords files_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> merged_;
};

// One node's state as the discovery loop sees it. The handles point to the same WatchedRecords as
// the records member, which is how a test observes the loop's merges. It must outlive the thread
// running its loop.
struct LanNode {
  LanNode(const storage::testing::TempDir& dir, const std::string& name, const std::string& listen)
      : config(lan_config((dir.path() / name).string(), listen)) {
    // Created before the node id is requested, as that call works on this directory.
    std::filesystem::create_directories(config.node.data_dir);
    node_id = *local_node_id(config.node.data_dir);
    handles.live_chain = std::make_shared<storage::LiveChainEntry>(*chain::new_chain_from_genesis(config));
    handles.peer_set = std::make_shared<PeerSet>();
    handles.records = records;
  }
  std::set<std::string> peers() {
    // The set is copied while the guard is held, since the loop adds addresses to the same set
    // from its own thread.
    auto guard = handles.peer_set->mutex.lock();
    return handles.peer_set->addresses;
  }

  config::Config config;
  std::string node_id;
  std::shared_ptr<WatchedRecords> records = std::make_shared<WatchedRecords>();
  LanDiscoveryHandles handles;
};

class LanDiscoveryTest : public ::testing::Test {
 protected:
  storage::testing::TempDir dir_;
};

// Two nodes on one host find each other; a third that advertises nothing records them but is
// never recorded; a beacon pointing at a host other than its sender is believed by nobody.
TEST_F(LanDiscoveryTest, NodesOnOneNetworkRecordEachOtherFromTheirBeacons) {
  LanNode a(dir_, "a", "127.0.0.1:20001"), b(dir_, "b", "127.0.0.1:20002"), quiet(dir_, "c", "127.0.0.1:20003");
  quiet.config.p2p.advertise_addr.clear();  // a loopback bind advertises nothing

  LanBus bus;
  LanBus::Socket& spoofer = bus.join("10.9.9.9:20145");
  LanDiscoveryBeacon forged = sample_beacon();
  forged.genesis_hash = genesis_hex(a.config);
  forged.network = "regtest-lan";
  forged.magic = a.config.network.magic;
  forged.listen_addr = "127.0.0.1:20099";  // not the sender's host
  forged.node_id = "feedfacefeedfacefeed";
  ASSERT_TRUE(spoofer.broadcast(encode_lan_beacon(forged)).ok());

  std::vector<std::thread> loops;
  for (LanNode* node : {&a, &b, &quiet}) {
    LanSocket& socket = bus.join("127.0.0.1:20145");
    // The node pointer is captured by value because the loop variable changes; the socket
    // reference stays good because the bus owns the socket.
    loops.emplace_back([node, &socket] { EXPECT_TRUE(run_lan_discovery(node->config, node->handles, socket).ok()); });
  }
  // These are EXPECT, not ASSERT: leaving the test here would destroy joinable threads and
  // terminate the program, so even a failed wait must reach the stop and join below.
  EXPECT_TRUE(a.records->wait_for(b.node_id));
  EXPECT_TRUE(b.records->wait_for(a.node_id));
  EXPECT_TRUE(quiet.records->wait_for(a.node_id));
  EXPECT_TRUE(quiet.records->wait_for(b.node_id));
  for (LanNode* node : {&a, &b, &quiet}) node->handles.stop.set();
  for (std::thread& loop : loops) loop.join();

  // Read after the joins, so the sets can no longer change.
  EXPECT_EQ(a.peers(), (std::set<std::string>{"127.0.0.1:20002"}));
  EXPECT_EQ(b.peers(), (std::set<std::string>{"127.0.0.1:20001"}));
  EXPECT_EQ(quiet.peers(), (std::set<std::string>{"127.0.0.1:20001", "127.0.0.1:20002"}));
  for (LanNode* node : {&a, &b}) EXPECT_EQ(node->records->merged().count(quiet.node_id), 0u);
  for (LanNode* node : {&a, &b, &quiet}) EXPECT_EQ(node->records->merged().count(forged.node_id), 0u);

  // What a recorded the peer book and registry files keep.
  EXPECT_EQ(*load_peer_book(a.config), (std::set<std::string>{"127.0.0.1:20002"}));
  auto registry = load_peer_registry(a.config.node.data_dir);
  ASSERT_TRUE(registry.ok());
  auto entry = std::find_if(registry->begin(), registry->end(), [&](auto& p) { return p.node_id == b.node_id; });
  ASSERT_NE(entry, registry->end());
  // The observed address is the datagram's source, while the listen address is the one the beacon
  // claimed.
  EXPECT_EQ(entry->observed_addr, "127.0.0.1:20145");
  EXPECT_EQ(entry->listen_addr, "127.0.0.1:20002");
  EXPECT_EQ(entry->role, "auto-lan");
  // Node b has nothing but its genesis block, so its height is 0 and its tip is the genesis hash,
  // which is the same for both nodes.
  EXPECT_EQ(entry->height, 0u);
  EXPECT_EQ(entry->tip_hash, genesis_hex(a.config));
  EXPECT_EQ(entry->user_agent, "/ORV Rure:1.8.6/");
  EXPECT_EQ(bus.sent_by(spoofer), 1u);
}

TEST_F(LanDiscoveryTest, WhichBeaconsAreBelieved) {
  LanNode node(dir_, "a", "127.0.0.1:20001");
  const std::string genesis = genesis_hex(node.config);
  // An acceptable beacon as the baseline. Each refused case below changes one field of it, so the
  // refusal can be put down to that field.
  LanDiscoveryBeacon good = sample_beacon();
  good.genesis_hash = genesis;
  good.listen_addr = "127.0.0.1:20002";
  const SocketAddress source = *SocketAddress::parse("127.0.0.1:20145");
  const auto accepted = [&](const LanDiscoveryBeacon& beacon, const SocketAddress& from) {
    return accept_lan_beacon(node.config, beacon, node.node_id, genesis, from, *node.records);
  };
  EXPECT_TRUE(accepted(good, source));

  using Change = std::function<void(LanDiscoveryBeacon&)>;
  // Hashes are compared as exact text, so the same genesis hash in capitals is refused.
  std::string upper = genesis;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<const char*, Change>> refused = {
      {"marker", [](auto& b) { b.marker = "orv-lan-discovery-v2"; }},
      {"protocol 3", [](auto& b) { b.protocol = 3; }},
      {"network", [](auto& b) { b.network = "regtest"; }},
      {"magic", [](auto& b) { b.magic = "0x0b110908"; }},
      {"genesis", [](auto& b) { b.genesis_hash = std::string(64, 'c'); }},
      {"uppercase genesis", [&](auto& b) { b.genesis_hash = upper; }},
      {"own node id", [&](auto& b) { b.node_id = node.node_id; }},
      {"blank node id", [](auto& b) { b.node_id = "  "; }},
      {"own bind address", [](auto& b) { b.listen_addr = "tcp://127.0.0.1:20001"; }},
      {"empty listen", [](auto& b) { b.listen_addr = "tcp://"; }},
      {"another host", [](auto& b) { b.listen_addr = "127.0.0.2:20002"; }},
      {"a host name", [](auto& b) { b.listen_addr = "localhost:20002"; }},
  };
  for (const auto& [what, change] : refused) {
    // A fresh copy for each case, so that changes do not pile up.
    LanDiscoveryBeacon beacon = good;
    change(beacon);
    EXPECT_FALSE(accepted(beacon, source)) << what;
  }
  LanDiscoveryBeacon scheme = good;
  scheme.listen_addr = "tcp://127.0.0.1:20002";
  EXPECT_TRUE(accepted(scheme, source));
  // The unchanged good beacon fails once it arrives from another host, because its listen address
  // still names 127.0.0.1.
  EXPECT_FALSE(accepted(good, *SocketAddress::parse("192.0.2.7:20145")));
}

TEST_F(LanDiscoveryTest, WhatANodeAnnounces) {
  LanNode node(dir_, "a", "127.0.0.1:20001");
  chain::ChainState empty = node.handles.live_chain->chain;
  // Assigns a new vector instead of clearing the shared one, which would empty the node's live
  // chain as well.
  empty.blocks = std::make_shared<std::vector<chain::Block>>();
  auto beacon = build_lan_beacon(node.config, empty, node.node_id, "g");
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->height, 0u);
  // Without a tip block the beacon carries height 0 and 64 zeros as its tip hash.
  EXPECT_EQ(beacon->tip_hash, std::string(64, '0'));
  EXPECT_EQ(beacon->listen_addr, "127.0.0.1:20001");
  EXPECT_EQ(beacon->node_id, node.node_id);
  EXPECT_EQ(beacon->miner_address, "");

  // The surrounding spaces are there to be trimmed: the beacon must carry the bare address.
  node.config.mining.miner_address = " orv1abc ";
  test::ChainBuilder builder(node.config);
  ASSERT_TRUE(builder.mine_empty_blocks(3, test::fixed_key(1)).ok());
  chain::ChainState grown = storage::testing::chain_of(node.config, builder.blocks(), builder.utxos());
  beacon = build_lan_beacon(node.config, grown, node.node_id, "g");
  // Genesis has height 0, so three mined blocks put the tip at 3.
  EXPECT_EQ(beacon->height, 3u);
  EXPECT_EQ(beacon->tip_hash, chain::hash32_to_hex(chain::block_header_hash(builder.blocks().back().header)));
  EXPECT_EQ(beacon->miner_address, "orv1abc");

  // With just the loopback bind left there is no address to announce, and no beacon is built.
  node.config.p2p.advertise_addr.clear();
  EXPECT_FALSE(build_lan_beacon(node.config, grown, node.node_id, "g"));
}

// A socket that answers from a script, then waits for the stop.
class ScriptedSocket final : public LanSocket {
 public:
  Status broadcast(std::string_view) override { return {}; }
  Result<std::optional<platform::UdpDatagram>> receive(std::span<char> buffer, std::chrono::milliseconds) override {
    // An exhausted script sets the stop token and reports a plain timeout, so the loop ends by
    // itself and the test needs no second thread.
    if (script.empty()) {
      stop.set();
      return std::optional<platform::UdpDatagram>{};
    }
    auto next = std::move(script.front());
    script.pop_front();
    if (!next.ok()) return std::move(next).error();
    // A scripted text must fit the loop's receive buffer, since it is copied whole and reported as
    // not truncated; the longest one used here has 8192 bytes.
    std::copy(next->begin(), next->end(), buffer.data());
    return std::optional<platform::UdpDatagram>(
        platform::UdpDatagram{next->size(), false, *SocketAddress::parse("127.0.0.1:20145")});
  }
  std::deque<Result<std::string>> script;
  CancelToken stop;
};

TEST_F(LanDiscoveryTest, TimeoutsAndBadDatagramsPassButOtherReceiveFailuresAndAPoisonedPeerMutexEndIt) {
  LanNode node(dir_, "a", "127.0.0.1:20001");
  {
    ScriptedSocket socket;
    // The copied token shares its state with the socket's, so the socket's stop ends this loop.
    // Each block assigns a new one, because the previous token may already be set.
    node.handles.stop = socket.stop;
    // The loop has to get past all four entries to reach the stop, and a stop counts as success.
    socket.script = {Error("timed out", ErrorKind::kTimedOut), Error("would block", ErrorKind::kWouldBlock),
                     std::string("not json"), std::string(8192, ' ')};
    EXPECT_TRUE(run_lan_discovery(node.config, node.handles, socket).ok());
  }
  {
    ScriptedSocket socket;
    node.handles.stop = socket.stop;
    // An error of neither tolerated kind ends the loop at once, with the socket's message kept
    // behind the loop's own context.
    socket.script = {Error("network is down (os error 100)")};
    Status ended = run_lan_discovery(node.config, node.handles, socket);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().full_text(), "LAN discovery receive failed: network is down (os error 100)");
  }
  {
    // The beacon has to be acceptable, because a refused one would never lead the loop to the peer
    // mutex.
    LanDiscoveryBeacon beacon = sample_beacon();
    beacon.genesis_hash = genesis_hex(node.config);
    beacon.listen_addr = "127.0.0.1:20002";
    ScriptedSocket socket;
    node.handles.stop = socket.stop;
    socket.script = {encode_lan_beacon(beacon)};
    {
      auto guard = node.handles.peer_set->mutex.lock();
      ASSERT_TRUE(guard.ok());
      // The guard is moved into a local so that it can be poisoned while held. The block's end
      // then releases the lock, which the loop needs to take before it can report the poisoning.
      PoisonMutex::Guard held = std::move(guard).value();
      held.poison();
    }
    Status ended = run_lan_discovery(node.config, node.handles, socket);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().full_text(), "peer mutex poisoned");
  }
}

TEST_F(LanDiscoveryTest, ATakenDiscoveryPortCannotBeBound) {
  // Port 0 lets the system pick a free port, and the holder stays open to the end of the test so
  // that the port remains taken.
  auto holder = platform::UdpSocket::bind(*SocketAddress::parse("0.0.0.0:0"));
  ASSERT_TRUE(holder.ok());
  const uint16_t port = holder->local_address()->port();
  auto opened = open_lan_socket(port);
  ASSERT_FALSE(opened.ok());
  const std::string text = opened.error().full_text();
  // rfind from position 0 tests for a prefix; the system's own error text follows it and is left
  // open.
  EXPECT_EQ(text.rfind("failed to bind LAN discovery UDP port " + std::to_string(port) + ": ", 0), 0u) << text;
}

}  // namespace
}  // namespace orv::p2p
