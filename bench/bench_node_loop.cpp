// The running node's periodic loop and its peer files.
//
// One loop pass (committed-identity reconcile, relay selection, status line) over a chain of
// 10,000 blocks and one of 100,000, both with a 20,000-transaction mempool and committed in
// their own data directories. The two passes alternate inside every iteration, so that drift
// hits both; "ratio" is the long chain's pass over the short one's (the pass must not grow
// with the chain). Then the peer book (512 addresses) and the peer registry (256 records),
// each saved (flushed to disk) and loaded.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "p2p/node/node_loop.h"
#include "p2p/peers/peer_book.h"
#include "p2p/peers/peer_registry.h"
#include "random_blocks.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage_bench_fixture.h"
#include "support/chain_builder.h"
#include "util/clock.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

constexpr size_t kMempoolSize = 20'000;

std::string fmt_address(int i) {
  return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1:17444";
}

chain::Transaction mempool_transaction(std::mt19937_64& rng) {
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint{bench::random_hash(rng), 0}, bench::random_bytes(rng, 106), 0xFFFFFFFF});
  tx.outputs.push_back(chain::TxOut{10'000, bench::random_bytes(rng, 25)});
  return tx;
}

// A committed chain of `blocks` linked blocks and the loop of a node running on it.
struct LoopFixture {
  LoopFixture(size_t blocks, std::mt19937_64& rng) {
    config = test::regtest_test_config();
    config.node.data_dir = dir.path().string();
    chain::ChainState chain;
    chain.network = config.network.name;
    chain.blocks = std::make_shared<std::vector<chain::Block>>();
    chain.blocks->reserve(blocks);
    for (size_t i = 0; i < blocks; ++i) {
      chain::Block block = bench::random_block(rng, 1);
      block.header.bits = 0x207fffff;
      if (i > 0) block.header.prev_block_hash = chain::block_header_hash(chain.blocks->back().header);
      chain.blocks->push_back(std::move(block));
    }
    chain.utxos = std::make_shared<chain::UtxoSet>();
    bench::add_synthetic_utxos(*chain.utxos, 1000);
    chain.mempool = std::make_shared<std::vector<chain::Transaction>>();
    for (size_t i = 0; i < kMempoolSize; ++i) chain.mempool->push_back(mempool_transaction(rng));
    auto written = storage::write_zad_full_generation(config.network.name, storage::data_dir_paths(dir.path()), chain, false);
    if (!written.ok()) error = written.error().full_text();

    p2p::NodeHandles h;
    h.live_chain = std::make_shared<storage::LiveChainEntry>(chain);
    h.mempool_dirty = std::make_shared<std::atomic<bool>>(false);
    h.peer_set = std::make_shared<p2p::PeerSet>();
    p2p::LoopSeams seams;
    seams.collect_candidates = [](const config::Config&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
    seams.start_outbound = [](const std::string&) -> Status { return {}; };
    seams.relay = [](std::vector<chain::Transaction> txs, uint64_t) { benchmark::DoNotOptimize(txs.data()); };
    seams.print_stdout = [this](const std::string& line) { status_bytes += line.size(); };
    // Every pass 15 s after the last: relay selection and the status line are due in each.
    seams.now = [this] { return now += std::chrono::seconds(15); };
    loop = std::make_unique<p2p::NodeLoop>(config, h, seams, std::vector<std::string>{});
  }

  double pass_seconds() {
    const auto start = Clock::now();
    loop->run_pass();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  bench::ScratchDir dir;
  config::Config config;
  std::string error;
  MonotonicInstant now = Clock::now();
  size_t status_bytes = 0;
  std::unique_ptr<p2p::NodeLoop> loop;
};

void BM_LoopPass10kVs100kBlocks(benchmark::State& state) {
  std::mt19937_64 rng(20);
  LoopFixture short_chain(10'000, rng), long_chain(100'000, rng);
  for (LoopFixture* f : {&short_chain, &long_chain}) {
    if (!f->error.empty()) {
      state.SkipWithError(f->error.c_str());
      return;
    }
    f->pass_seconds();  // the first pass fills the work cache, as a node's first pass does
  }
  double short_total = 0, long_total = 0;
  bool long_first = false;
  for (auto _ : state) {
    double short_time, long_time;
    if (long_first) {
      long_time = long_chain.pass_seconds();
      short_time = short_chain.pass_seconds();
    } else {
      short_time = short_chain.pass_seconds();
      long_time = long_chain.pass_seconds();
    }
    long_first = !long_first;
    state.SetIterationTime(long_time);
    short_total += short_time;
    long_total += long_time;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pass_10k_ms"] = short_total / n * 1e3;
  state.counters["pass_100k_ms"] = long_total / n * 1e3;
  state.counters["ratio"] = short_total > 0 ? long_total / short_total : 0;
  benchmark::DoNotOptimize(short_chain.status_bytes + long_chain.status_bytes);
}
BENCHMARK(BM_LoopPass10kVs100kBlocks)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

config::Config peer_file_config(const bench::ScratchDir& dir) {
  config::Config config = test::regtest_test_config();
  config.node.data_dir = dir.path().string();
  return config;
}

void BM_PeerBook512SaveAndLoad(benchmark::State& state) {
  bench::ScratchDir dir;
  const config::Config config = peer_file_config(dir);
  std::set<std::string> peers;
  for (int i = 0; peers.size() < 512; ++i) peers.insert(fmt_address(i));
  for (auto _ : state) {
    if (Status saved = p2p::save_peer_book(config, peers); !saved.ok()) {
      state.SkipWithError(saved.error().full_text().c_str());
      return;
    }
    auto loaded = p2p::load_peer_book(config);
    if (!loaded.ok() || loaded->size() != 512) {
      state.SkipWithError("peer book did not read back");
      return;
    }
  }
}

void BM_PeerRegistry256SaveAndLoad(benchmark::State& state) {
  bench::ScratchDir dir;
  std::mt19937_64 rng(256);
  std::vector<p2p::P2PObservedPeer> records;
  const uint64_t now = unix_time_now();
  for (int i = 0; i < 256; ++i) {
    p2p::P2PObservedPeer peer;
    peer.node_id = chain::hash32_to_hex(bench::random_hash(rng)).substr(0, 32);
    peer.observed_addr = fmt_address(i);
    peer.listen_addr = fmt_address(i);
    peer.height = static_cast<uint32_t>(rng() % 100'000);
    peer.tip_hash = chain::hash32_to_hex(bench::random_hash(rng));
    peer.user_agent = "/ORV Rure:1.8.6/";
    peer.role = "node";
    peer.last_seen_unix = now - static_cast<uint64_t>(i);
    records.push_back(std::move(peer));
  }
  const std::string data_dir = dir.path().string();
  for (auto _ : state) {
    if (Status saved = p2p::save_peer_registry(data_dir, records); !saved.ok()) {
      state.SkipWithError(saved.error().full_text().c_str());
      return;
    }
    auto loaded = p2p::load_peer_registry(data_dir);
    if (!loaded.ok() || loaded->size() != 256) {
      state.SkipWithError("registry did not read back");
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_PeerBook512SaveAndLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerRegistry256SaveAndLoad)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
