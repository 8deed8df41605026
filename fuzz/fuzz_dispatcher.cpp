// The peer message dispatcher fed arbitrary decoded messages against an in-memory chain: no
// crash, and nothing a peer sends grows the node's state past its bounds. Each line of the
// input that decodes is one message of one session; the chain starts from the same twelve
// blocks for every input, while the peer set and the registry live across inputs as they do
// in a running node.
//
// The texts "$genesis" and "$tip" in an input stand for the chain's genesis and tip hashes,
// so that mutations keep reaching the paths behind the chain identity checks. With the
// environment variable ORV_FUZZ_WRITE_SEEDS set to a directory, the first run writes the seed
// inputs there (real blocks and spends on top of the chain) and exits.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/chain_state.h"
#include "p2p/session/dispatch.h"
#include "p2p/transport/framing.h"
#include "records/hashing.h"
#include "support/chain_builder.h"
#include "sync/session/chain_sync_service.h"
#include "util/clock.h"

using namespace orv;
using namespace orv::p2p;

namespace {

// merge_into_registry drops one entry before it adds a new one at this size, so entries_ holds at
// most 256 records however many inputs the process has run.
constexpr size_t kRegistryCap = 256;
// Lines past the 32nd are ignored. A line that does not decode still uses up one of the 32.
constexpr size_t kMaxMessagesPerInput = 32;

// The registry in memory with the file's cap: first-hand records are never overridden by
// second-hand ones. Every record the dispatcher hands over is checked against its bounds.
class BoundedRecords final : public PeerRecords {
 public:
  Status save_peer_book(const config::Config&, const std::vector<std::string>& peers,
                        const std::vector<std::string>&) override {
    if (peers.size() > kPeerSetCap) std::abort();
    return {};
  }
  Result<std::vector<P2PObservedPeer>> registry(const config::Config&) override {
    std::vector<P2PObservedPeer> out;
    for (const auto& [id, entry] : entries_) out.push_back(entry.peer);
    return out;
  }
  // Bounds are checked first, so a bad record aborts even where it would not be stored. A known
  // node id is then replaced in place, except that a second-hand record leaves a first-hand one
  // untouched and still reports success.
  Status merge_into_registry(const config::Config&, P2PObservedPeer peer, const RegistrySource& source) override {
    check_record(peer);
    const bool first_hand = source.first_hand;
    auto it = entries_.find(peer.node_id);
    if (it != entries_.end()) {
      if (!first_hand && it->second.first_hand) return {};
      it->second = Entry{std::move(peer), first_hand || it->second.first_hand};
      return {};
    }
    // The entry dropped is the one with the smallest node id in the map's order, not the oldest
    // record. Replacing a known id returns above, so it evicts nothing.
    if (entries_.size() >= kRegistryCap) entries_.erase(entries_.begin());
    // The id is copied out first because peer is moved into the Entry in the same call, and the
    // order in which arguments are evaluated is not fixed.
    std::string id = peer.node_id;
    entries_.emplace(std::move(id), Entry{std::move(peer), first_hand});
    return {};
  }
  bool is_own_peer_address(const config::Config&, std::string_view address) override {
    return address == "127.0.0.1:19444";
  }
  PoisonMutex& registry_mutex() override { return mutex_; }

 private:
  // Accepts an empty text or exactly 64 lower-case digits. Upper case fails, so a hash must have
  // been normalised or refused before it is handed over.
  static bool hex64_or_empty(std::string_view text) {
    return text.empty() || (text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                            }));
  }
  static void check_record(const P2PObservedPeer& peer) {
    if (peer.node_id.empty() || peer.node_id.size() > 128) std::abort();
    if (!hex64_or_empty(peer.tip_hash)) std::abort();
    if (peer.user_agent.size() > 256 || peer.role.size() > 32 || peer.miner_address.size() > 128) std::abort();
    if (peer.observed_addr.size() > 255 || peer.listen_addr.size() > 255) std::abort();
    // A last-seen time may lead this clock by one second at most. The peer_list seed claims
    // 4'000'000'000, so such a value has to be cut down or dropped before the record gets here.
    if (peer.last_seen_unix > uint64_t{unix_time_now()} + 1) std::abort();
  }

  struct Entry {
    P2PObservedPeer peer;
    bool first_hand = false;
  };
  std::map<std::string, Entry> entries_;
  PoisonMutex mutex_{"peer registry write"};
};

// Swallows what the dispatcher passes on for other peers. Only the transaction relay is checked,
// for its batch size and for a fan-out of at most 8.
class CountingDiffusion final : public Diffusion {
 public:
  void diffuse_block(const config::Config&, const chain::Block&, std::string_view) override {}
  void diffuse_transaction(const config::Config&, const chain::Transaction&, std::string_view) override {}
  void relay_transactions(const config::Config&, std::vector<chain::Transaction> txs,
                          std::string_view, uint64_t fan_out) override {
    if (txs.size() > kRelayLimitAfterBatch || fan_out > 8) std::abort();
  }
  void queue_chain_diffusion(const config::Config&, std::string_view) override {}
};

struct DirectoryRemovedAtExit {
  std::filesystem::path dir;
  ~DirectoryRemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The peer set, the records and the socket carry over between inputs. handles.live_chain is left
// unset here and must be assigned before a dispatch or check_bounds. config is declared first
// because both chain builders are initialised from it.
struct Fixture {
  config::Config config = test::regtest_test_config();
  test::ChainBuilder before_tip{config};  // twelve blocks, the last one's parent
  test::ChainBuilder base{config};
  std::string genesis;
  std::string tip;
  sync::CatchupWriter writer;
  CountingDiffusion diffusion;
  PeerHandles handles;
  platform::TcpSocket socket;  // the dispatcher's end; a thread drains the other

  Fixture() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orv-fuzz-dispatcher-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The fixture is never destroyed; its directory still goes with the process.
    static DirectoryRemovedAtExit remover{dir};
    config.node.data_dir = dir.string();
    config.p2p.max_blocks_per_message = 16;
    if (!before_tip.mine_empty_blocks(11, test::fixed_key(1)).ok()) std::abort();
    // base is before_tip plus one block, so the two differ only in the tip. write_seeds uses the
    // shorter one to grow a fork from the tip's parent.
    base = before_tip;
    if (!base.mine_empty_blocks(1, test::fixed_key(1)).ok()) std::abort();
    genesis = chain::hash32_to_hex(chain::block_header_hash(base.blocks().front().header));
    tip = chain::hash32_to_hex(chain::block_header_hash(base.blocks().back().header));
    handles.peer_set = std::make_shared<PeerSet>();
    handles.mempool_dirty = std::make_shared<std::atomic<bool>>(false);
    handles.records = std::make_shared<BoundedRecords>();
    handles.sync = sync::make_chain_sync_service(writer);
    handles.diffusion = &diffusion;
    handles.save = [](const config::Config&, const chain::ChainState&) -> Status { return {}; };
    connect();
  }

  // Builds a loopback pair. Port 0 lets the system pick a free port, and connecting before
  // accepting works on one thread because the kernel finishes the handshake for a listening socket
  // by itself.
  void connect() {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    if (!listener.ok()) std::abort();
    auto a = platform::TcpSocket::connect(*listener->local_address(), std::chrono::seconds(30));
    auto b = listener->accept();
    if (!a.ok() || !b.ok()) std::abort();
    socket = std::move(a).value();
    auto drained = std::make_shared<platform::TcpSocket>(std::move(b).value());
    // Replies have to be read by someone: with a full socket buffer, a blocking write in the
    // dispatcher would stall. The thread is detached, so it owns its socket through the shared
    // pointer, and it ends on a closed connection or an error.
    std::thread([drained] {
      std::vector<char> sink(1 << 16);
      for (;;) {
        auto got = drained->receive(sink.data(), sink.size());
        if (!got.ok() || *got == 0) return;
      }
    }).detach();
  }

  std::string substitute(std::string_view line) const {
    std::string out(line);
    for (const auto& [token, value] : {std::pair<std::string_view, const std::string*>{"$genesis", &genesis},
                                       {"$tip", &tip}}) {
      // The search resumes behind the inserted text: a "$tip" at offset 10 becomes 64 digits and
      // the next search starts at 74. Inserted text is therefore never scanned again for the same
      // token.
      for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + value->size())) {
        out.replace(at, token.size(), *value);
      }
    }
    return out;
  }
};

// Built on the first call, where a failed set-up step aborts. The object is never deleted, so its
// socket stays open until the process ends.
Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Runs after each dispatched message, so a breach stops at the message that caused it. The inner
// scope releases the peer set's lock before the chain's lock is taken, so this function never
// holds both. A lock that cannot be taken counts as a failure.
void check_bounds(const Fixture& f, const PeerSessionState& state) {
  {
    auto guard = f.handles.peer_set->mutex.lock();
    if (!guard.ok()) std::abort();
    const PeerSet& peers = *f.handles.peer_set;
    if (peers.addresses.size() > kPeerSetCap || peers.unverified.size() > kUnverifiedCap) std::abort();
    for (const auto& [source, count] : peers.unverified_per_source)
      if (count > kUnverifiedPerSource) std::abort();
  }
  if (state.user_agent.size() > 256 || state.tip_hash.size() > 64 || state.role.size() > 32 ||
      state.miner_address.size() > 128 || state.node_id.size() > 128 || state.listen_addr.size() > 255) {
    std::abort();
  }
  auto guard = f.handles.live_chain->mutex.lock();
  if (!guard.ok()) std::abort();
  const chain::ChainState& live = f.handles.live_chain->chain;
  if (live.mempool->size() > f.config.mempool.max_transactions) std::abort();
  if (live.blocks->empty()) std::abort();
}

// ---- seeds ----

std::string line_of(const WireMessage& m) { return encode_wire_message(m) + "\n"; }

// tip_hash may be a token or a literal hash. "$genesis" stays a token in the seed file, and
// substitute fills it in when the seed is run.
VersionMessage peer_version(const Fixture& f, uint32_t height, std::string tip_hash, std::string role) {
  VersionMessage v;
  v.protocol = 2;
  v.network = "regtest";
  v.magic = "0x0b110907";
  v.user_agent = "/seed:1/";
  v.height = height;
  v.tip_hash = std::move(tip_hash);
  v.work = "0";
  v.genesis_hash = "$genesis";
  v.listen_addr = "10.9.9.9:17000";
  v.node_id = "00112233445566778899aabbccddeeff";
  v.role = std::move(role);
  (void)f;
  return v;
}

void write_seeds(const Fixture& f, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / (name + ".txt"), std::ios::binary) << text;
  };
  test::ChainBuilder next = f.base;
  if (!next.mine_empty_blocks(1, test::fixed_key(1)).ok()) std::abort();
  const chain::Block next_block = next.blocks().back();
  // With twelve blocks in before_tip, the fork's three blocks sit at heights 12 to 14 while base
  // ends at 12. It branches at the tip's parent and ends two blocks higher; key 2 makes its blocks
  // differ from base's.
  test::ChainBuilder fork = f.before_tip;
  if (!fork.mine_empty_blocks(3, test::fixed_key(2)).ok()) std::abort();
  const std::vector<chain::Block> fork_blocks(fork.blocks().end() - 3, fork.blocks().end());
  test::ChainBuilder spender = f.base;
  std::vector<chain::Transaction> txs;
  for (int i = 0; i < 3; ++i) {
    auto tx = spender.add_spend(test::fixed_key(1), test::fixed_key(3), 10'000 + i, 1'000'000);
    if (!tx.ok()) std::abort();
    txs.push_back(*tx);
  }
  const uint32_t height = static_cast<uint32_t>(f.base.blocks().size() - 1);

  write("version_same_tip", line_of(peer_version(f, height, "$tip", "node")));
  write("version_higher", line_of(peer_version(f, height + 5, std::string(64, 'c'), "miner")));
  write("version_lower", line_of(peer_version(f, 3, chain::hash32_to_hex(chain::block_header_hash(
                                                        f.base.blocks()[3].header)), "node")));
  write("version_submitter", line_of(peer_version(f, height, "$tip", "tx-submit")));
  write("inv_higher", line_of(msg::Inv{height + 2, std::string(64, 'd'), "ff"}));
  write("get_headers", line_of(msg::GetHeaders{2}));
  write("get_chain", line_of(msg::GetChain{5}));
  std::vector<chain::IndexedHeader> headers;
  for (uint32_t h = 0; h < 3; ++h) {
    headers.push_back(chain::IndexedHeader{h, chain::hash32_to_hex(chain::block_header_hash(f.base.blocks()[h].header)),
                                           f.base.blocks()[h].header});
  }
  write("headers", line_of(msg::Headers{headers}));
  write("chain_extends", line_of(msg::Chain{height + 1, {next_block}}));
  // Two lines in one input: the version announces the fork's tip at height 14, then the chain
  // message delivers its blocks from height 12, the height of base's own tip.
  write("chain_fork", line_of(peer_version(f, height + 2, chain::hash32_to_hex(chain::block_header_hash(
                                                              fork_blocks.back().header)), "node")) +
                          line_of(msg::Chain{height, fork_blocks}));
  // next_block belongs at height 13 but is offered as starting at 15, which leaves a hole above
  // the tip.
  write("chain_gap", line_of(msg::Chain{height + 3, {next_block}}));
  write("chain_held", line_of(msg::Chain{1, {f.base.blocks()[1], f.base.blocks()[2]}}));
  write("chain_empty", line_of(msg::Chain{7, {}}));
  write("block_next", line_of(msg::Block{next_block}));
  write("block_stale", line_of(msg::Block{fork_blocks.back()}));
  write("submit_block", line_of(msg::SubmitBlock{9, next_block}));
  write("block_ack", line_of(msg::BlockAck{9, "$tip", "accepted", height, "$tip", ""}));
  write("tx", line_of(msg::Tx{txs[0]}));
  write("submit_tx", line_of(msg::SubmitTx{4, txs[1]}));
  write("tx_ack", line_of(msg::TxAck{4, std::string(64, 'e'), "rejected", height, "$tip", "no"}));
  write("get_mempool", line_of(msg::GetMempool{}));
  write("mempool", line_of(msg::Mempool{txs}));
  write("get_addr", line_of(msg::GetAddr{}));
  write("addr", line_of(msg::Addr{{"10.0.0.1:17000", "tcp://10.0.0.2:17000", "bad", "[::1]:1", "seed.example:17444"}}));
  write("get_peer_list", line_of(msg::GetPeerList{}));
  P2PObservedPeer peer{"aabbccddeeff00112233445566778899", "10.3.3.3:17000", "10.3.3.4:17000", 4,
                       std::string(64, 'a'), "/x:1/", "node", "", 4'000'000'000};
  write("peer_list", line_of(msg::PeerList{{peer}}));
  write("ping_pong_reject", line_of(msg::Ping{1}) + line_of(msg::Pong{2}) + line_of(msg::Reject{"bad\x01thing"}));
  write("session", line_of(peer_version(f, height, "$tip", "node")) + line_of(msg::Inv{height, "$tip", "0"}) +
                       line_of(msg::GetAddr{}) + line_of(msg::Block{next_block}) + line_of(msg::Mempool{txs}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  if (const char* seeds = std::getenv("ORV_FUZZ_WRITE_SEEDS")) {
    write_seeds(f, seeds);
    std::exit(0);
  }
  // A fresh chain made from base for each input, so blocks and transactions accepted from one
  // input do not reach the next.
  f.handles.live_chain = std::make_shared<storage::LiveChainEntry>(test::in_memory_chain(f.base));
  PeerSessionState state;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The parity of the size picks the session's direction for the whole input: 41 bytes run as
  // dialled, 42 as not dialled.
  const bool dialled = size % 2 == 1;
  for (size_t n = 0; n < kMaxMessagesPerInput && !input.empty(); ++n) {
    const size_t feed = input.find('\n');
    const std::string_view line = input.substr(0, feed);
    input = feed == std::string_view::npos ? std::string_view() : input.substr(feed + 1);
    auto message = read_wire_message(f.substitute(line));
    if (!message.ok()) continue;
    const std::string_view peer = n % 2 == 0 ? "10.1.2.3:17000" : "tcp://10.1.2.4:17000";
    (void)dispatch_peer_message(f.config, peer, std::move(*message), f.socket, f.handles, state, dialled);
    check_bounds(f, state);
  }
  return 0;
}
