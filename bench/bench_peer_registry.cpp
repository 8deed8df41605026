// What the peer registry costs a running node:
// - bytes written to the peer files in one minute by a node whose four idle peers send their
//   peer lists every 4 s, as idle sessions do, with stamps that move on each 30-second
//   refresh, and the registry refresh after every message; once with the four peers only and
//   once with each relaying 60 further records (each host's relayed share keeps 32); the minute is
//   played on the clock seam in 50 ms steps with the node loop's pass every second, after a
//   first minute that took every peer in, so the counter is one minute's bytes, not scaled;
// - messages per second of one identified session (so that the registry refresh runs after
//   every message) with the registry in memory, against the same session with a registry
//   that reads and writes nothing; the two sessions take turns in every iteration and the
//   counters give the median of each and their ratio.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "chain/chain_state.h"
#include "p2p/discovery/peer_registry_records.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/session/session.h"
#include "p2p/transport/framing.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "seconds_of.h"
#include "storage/live_registry.h"
#include "support/chain_builder.h"
#include "sync/session/chain_sync_service.h"
#include "util/clock.h"
#include "util/environment.h"

namespace {

using namespace orv;

class CountingFileOps final : public platform::ForwardingFileOps {
 public:
  CountingFileOps() : ForwardingFileOps(platform::posix_file_ops()) {}
  Status write(int fd, std::string_view bytes) override {
    written.fetch_add(bytes.size());
    return ForwardingFileOps::write(fd, bytes);
  }
  std::atomic<uint64_t> written{0};
};

std::filesystem::path fresh_dir(const char* name) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("orv-bench-{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

p2p::P2PObservedPeer record(int peer, int i, uint64_t seen) {
  p2p::P2PObservedPeer p;
  p.node_id = fmt::format("{:02}{:030}", peer, i);
  p.observed_addr = fmt::format("10.{}.{}.{}:17000", peer, i / 200, i % 200);
  p.listen_addr = p.observed_addr;
  p.height = 1000;
  p.tip_hash = std::string(64, 'a');
  p.user_agent = "/ORV Rure:1.8.6/";
  p.role = "node";
  p.last_seen_unix = seen;
  return p;
}

// Peer p's stamp of a node it keeps seeing: its last 30-second refresh, staggered per pair.
uint64_t stamp(uint64_t start, int64_t elapsed_secs, int p, int node) {
  const int64_t phase = (p * 7 + node * 3) % 30;
  return start + static_cast<uint64_t>((elapsed_secs + phase) / 30 * 30);
}

void BM_PeerFileBytesPerMinute(benchmark::State& state) {
  constexpr int kPeers = 4;
  constexpr int64_t kStepNanos = 50'000'000;
  constexpr int kStepsPerMinute = 1200;
  const int extra = static_cast<int>(state.range(0));  // further records each peer relays
  config::Config config = test::regtest_test_config();
  const std::filesystem::path dir = fresh_dir("peer-files");
  config.node.data_dir = dir.string();
  constexpr uint64_t kStart = 1'800'000'000;
  auto clock = std::make_shared<ManualClock>();
  clock->set_unix_secs(kStart);
  auto ops = std::make_shared<CountingFileOps>();
  ScopedEnvironment env([&](Environment& e) {
    e.wall_clock = clock;
    e.file_ops = ops;
  });
  p2p::FilePeerRecords records;
  p2p::PeerSet peers;
  auto address = [](int p) { return fmt::format("10.{}.0.1:17000", p); };
  auto node_id = [](int p) { return fmt::format("ff{:030}", p); };
  for (int p = 0; p < kPeers; ++p) (void)p2p::record_peer_contact(config, peers, records, address(p));
  int64_t step = 0;
  auto play_minute = [&] {
    for (int i = 0; i < kStepsPerMinute; ++i, ++step) {
      clock->advance_nanos(kStepNanos);
      const int64_t elapsed = step * kStepNanos / 1'000'000'000;
      // An idle session re-sends its requests every 4 s, and so its peer list comes back:
      // one peer's list each second.
      if (step % 20 == 0) {
        const int p = static_cast<int>(step / 20 % kPeers);
        std::vector<p2p::P2PObservedPeer> list;
        for (int other = 0; other < kPeers; ++other) {
          if (other == p) continue;
          p2p::P2PObservedPeer r = record(other, 0, stamp(kStart, elapsed, p, other));
          r.node_id = node_id(other);
          r.observed_addr = r.listen_addr = address(other);
          list.push_back(std::move(r));
        }
        for (int n = 0; n < extra; ++n) list.push_back(record(p + 10, n, stamp(kStart, elapsed, p, n + 10)));
        if (!p2p::update_peer_registry(config, records, std::move(list), address(p)).ok()) std::abort();
      }
      // The refresh after every handled message.
      const int p = static_cast<int>(step % kPeers);
      (void)p2p::note_peer_version(config, records, address(p), node_id(p), address(p), 1000,
                                   std::string(64, 'a'), "/ORV Rure:1.8.6/", "node", "");
      if (step % 20 == 19) {  // the node loop's pass
        auto guard = records.registry_mutex().lock();
        if (!records.save_registry(config, false).ok()) std::abort();
      }
    }
  };
  play_minute();  // the first minute takes in every peer once
  uint64_t bytes = 0;
  for (auto _ : state) {
    const uint64_t before = ops->written.load();
    play_minute();
    bytes = ops->written.load() - before;
  }
  std::vector<p2p::P2PObservedPeer> held = *records.registry(config);
  state.counters["bytes_per_minute"] = static_cast<double>(bytes);
  state.counters["records"] = static_cast<double>(held.size());
  state.SetLabel(extra == 0 ? "four peers" : "four peers relaying 63 records each");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PeerFileBytesPerMinute)->Arg(0)->Arg(60)->Iterations(3)->Unit(benchmark::kMillisecond);

// A registry that neither reads nor writes: the floor of the throughput ratio.
class NoRegistry final : public p2p::PeerRecords {
 public:
  Status save_peer_book(const config::Config&, const std::vector<std::string>&,
                        const std::vector<std::string>&) override {
    return {};
  }
  Result<std::vector<p2p::P2PObservedPeer>> registry(const config::Config&) override {
    return std::vector<p2p::P2PObservedPeer>{};
  }
  Result<std::optional<p2p::P2PObservedPeer>> registry_entry(const config::Config&, std::string_view) override {
    return std::optional<p2p::P2PObservedPeer>();
  }
  Status merge_into_registry(const config::Config&, p2p::P2PObservedPeer, const p2p::RegistrySource&) override {
    return {};
  }
  bool is_own_peer_address(const config::Config&, std::string_view) override { return false; }
  PoisonMutex& registry_mutex() override { return mutex_; }

 private:
  PoisonMutex mutex_{"peer registry write"};
};

Status save_nothing(const config::Config&, const chain::ChainState&) { return {}; }

// One identified session on loopback over `records`.
class SessionRun {
 public:
  SessionRun(const config::Config& config, const chain::ChainState& chain, std::shared_ptr<p2p::PeerRecords> records,
             const p2p::VersionMessage& hello)
      : config_(config) {
    handles_.peers.live_chain = std::make_shared<storage::LiveChainEntry>(chain);
    handles_.peers.peer_set = std::make_shared<p2p::PeerSet>();
    handles_.peers.mempool_dirty = std::make_shared<std::atomic<bool>>(false);
    handles_.peers.records = std::move(records);
    handles_.peers.sync = sync::make_chain_sync_service(writer_);
    handles_.peers.save = save_nothing;
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    auto client = platform::TcpSocket::connect(*listener->local_address(), std::chrono::seconds(10));
    auto served = listener->accept();
    if (!client.ok() || !served.ok()) std::abort();
    client_.emplace(std::move(client).value());
    session_ = std::thread([this, s = std::move(served).value()]() mutable {
      (void)p2p::run_peer_session(std::move(s), "10.7.7.7:17000", false, false, config_, handles_);
    });
    reader_.emplace(p2p::new_frame_reader(std::move(client_->duplicate()).value()));
    inv_ = p2p::msg::Inv{hello.height, hello.tip_hash, "0"};
    if (!p2p::serialize_wire_message(*client_, hello).ok()) std::abort();
    round(2);
  }
  ~SessionRun() {
    handles_.stop.set();
    (void)client_->shutdown_both();
    session_.join();
  }

  // Sends `messages` (inv and ping in turn) and reads up to the last pong.
  void round(uint64_t messages) {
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
      if (!m.ok()) std::abort();
      if (auto* pong = std::get_if<p2p::msg::Pong>(&*m); pong && pong->nonce == last) break;
    }
    sender.join();
    nonce_ += messages / 2;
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_SessionWithRegistryInMemory(benchmark::State& state) {
  constexpr uint64_t kMessages = 2000;
  config::Config config = test::regtest_test_config();
  const std::filesystem::path dir = fresh_dir("registry-session");
  config.node.data_dir = dir.string();
  test::ChainBuilder builder(config);
  if (!builder.mine_empty_blocks(20, test::fixed_key(1)).ok()) std::abort();
  const chain::ChainState chain = test::in_memory_chain(builder);
  // A full registry, as a node that has run for a while holds (about 100 KB on disk).
  std::vector<p2p::P2PObservedPeer> full;
  for (int i = 0; i < 256; ++i) full.push_back(record(1, i, unix_time_now()));
  if (!p2p::save_peer_registry(config.node.data_dir, full).ok()) std::abort();

  p2p::VersionMessage hello;
  hello.protocol = 2;
  hello.network = config.network.name;
  hello.magic = config.network.magic;
  hello.user_agent = "/peer:1/";
  hello.height = chain::chain_tip_height(chain);
  hello.tip_hash = chain::hash32_to_hex(chain::chain_tip_hash(chain));
  hello.work = "0";
  hello.genesis_hash = chain::hash32_to_hex(chain::block_header_hash(builder.blocks()[0].header));
  hello.node_id = "00112233445566778899aabbccddeeff";
  hello.role = "node";

  std::vector<double> memory_rates, floor_rates;
  {
    SessionRun in_memory(config, chain, std::make_shared<p2p::FilePeerRecords>(), hello);
    SessionRun no_registry(config, chain, std::make_shared<NoRegistry>(), hello);
    for (auto _ : state) {
      memory_rates.push_back(kMessages / bench::seconds_of([&] { in_memory.round(kMessages); }));
      floor_rates.push_back(kMessages / bench::seconds_of([&] { no_registry.round(kMessages); }));
    }
  }
  const double memory = median(memory_rates), floor = median(floor_rates);
  state.counters["msgs_per_s_in_memory"] = memory;
  state.counters["msgs_per_s_no_registry"] = floor;
  state.counters["ratio"] = memory / floor;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_SessionWithRegistryInMemory)->Iterations(21)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
