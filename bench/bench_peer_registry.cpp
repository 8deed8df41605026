// What the peer registry costs a running node:
// - bytes written to the peer files in one minute by a node whose four idle peers send their
//   peer lists every 4 s, as idle sessions do, with stamps that move on each 30-second
//   refresh, and the registry refresh after every message; once with the four peers only and
//   once with each relaying 60 further records (each host's relayed share keeps 32); the minute is
//   played on the clock seam in 50 ms steps with the node loop's pass every second, after a
//   first minute that took every peer in, so the counter is one minute's bytes, not scaled;
// - messages per second of one identified session (so that the registry refresh runs after
//   every message) with the registry in memory (a file of 256 records behind it), against the
//   same session whose records only remember the last one merged (the registry reads
//   removed); the two sessions take turns in every iteration and the counters give the median
//   of each and their ratio.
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
#include "loopback_session.h"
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
    orv::bench::LoopbackSession in_memory(config, chain, std::make_shared<p2p::FilePeerRecords>(), hello);
    orv::bench::LoopbackSession no_registry(config, chain, std::make_shared<orv::bench::NoPeerFiles>(), hello);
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
