// Adoption of a 4,096-block official tail by a node that holds only genesis (the
// official-http-tail-strong strategy end to end: the tip record and the tail through a fake
// curl, the tail read, every block connected, one commit, the live chain of a running node), against the floor of validating
// the same blocks alone in memory. The two are alternated in the same run so that drift hits
// both; the median round of each is compared, in blocks per second (a single fast or slow
// round of either, as the allocator's and the workers' state varies, moves no figure).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "fake_curl.h"
#include "official_fixture.h"
#include "spend_chain.h"
#include "storage/commit.h"
#include "storage/live_registry.h"
#include "support/chain_builder.h"
#include "sync/adoption/adoption.h"
#include "sync/strategies/strategy_http_tail.h"
#include "util/process_mode.h"

namespace {

namespace chain = orv::chain;

constexpr size_t kTailBlocks = 4096;
constexpr int kSpendsPerBlock = 10;
constexpr int kRounds = 5;

// Distinct signed spends in every block, so that validation does its real work.
const orv::test::ChainBuilder& builder() {
  static const orv::test::ChainBuilder built =
      orv::bench::spend_chain(orv::test::official_test_config(), kTailBlocks + 1, kSpendsPerBlock);
  return built;
}

struct Figures {
  std::vector<double> floor;
  std::vector<double> adoption;
};

double median(std::vector<double> seconds) {
  std::sort(seconds.begin(), seconds.end());
  return seconds.empty() ? std::numeric_limits<double>::infinity() : seconds[seconds.size() / 2];
}
Figures& figures() {
  static Figures f;
  return f;
}

// The fake download service, owned by main for the whole run.
orv::test::FakeCurl* g_service = nullptr;
orv::test::FakeCurl& service() { return *g_service; }

void publish_tail(orv::test::FakeCurl& curl) {
  const auto& blocks = builder().blocks();
  curl.serve("testnet/snapshots/tip.json", orv::test::tip_json(orv::test::tip_of("testnet", blocks)));
  curl.serve("testnet/snapshots/tail-4096.json", orv::test::tail_json("testnet", blocks, 1));
}

void BM_ValidateTailBlocksFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<chain::Block> copy = builder().blocks();
    const auto start = std::chrono::steady_clock::now();
    auto replayed = orv::sync::build_candidate_chain(std::move(copy), builder().config());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!replayed.ok()) std::abort();
    figures().floor.push_back(seconds);
    state.SetIterationTime(seconds);
    state.counters["blocks_per_s"] = kTailBlocks / seconds;
  }
}

void BM_AdoptOfficialTail(benchmark::State& state) {
  static int round = 0;
  for (auto _ : state) {
    orv::config::Config config = orv::test::official_test_config();
    config.node.data_dir = (service().root() / ("node-" + std::to_string(round++))).string();
    orv::test::ChainBuilder genesis(config);
    if (!orv::storage::save_chain(config, orv::test::in_memory_chain(genesis)).ok()) std::abort();
    // As in a running node: the chain lives in the process's registry, so reading the local
    // tip is a copy, not a replay of the stored chain.
    auto live = std::make_shared<orv::storage::LiveChainEntry>(orv::test::in_memory_chain(genesis));
    if (!orv::storage::LiveChainRegistry::instance().register_entry(config.node.data_dir, live).ok())
      std::abort();
    const auto start = std::chrono::steady_clock::now();
    auto report = orv::sync::sync_official_http_tail(config, 600000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!report.ok() || report->height != kTailBlocks) {
      std::fprintf(stderr, "adoption failed: %s\n",
                   report.ok() ? report->terminal.c_str() : report.error().full_text().c_str());
      std::abort();
    }
    figures().adoption.push_back(seconds);
    state.SetIterationTime(seconds);
    state.counters["blocks_per_s"] = kTailBlocks / seconds;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::set_cli_process_mode();  // commits finish their maintenance inline
  builder();  // built before any timing
  orv::test::FakeCurl curl;
  g_service = &curl;
  publish_tail(curl);
  for (int round = 0; round < kRounds; ++round) {
    auto* floor = benchmark::RegisterBenchmark("BM_ValidateTailBlocksFloor/4096", BM_ValidateTailBlocksFloor);
    auto* measured = benchmark::RegisterBenchmark("BM_AdoptOfficialTail/4096", BM_AdoptOfficialTail);
    for (auto* b : {floor, measured}) b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double floor = median(figures().floor);
  const double adoption = median(figures().adoption);
  std::printf("median of %d rounds: validation floor %.0f blocks/s; tail adoption %.0f blocks/s; "
              "ratio %.2fx (target <= 1.30x)\n",
              kRounds, kTailBlocks / floor, kTailBlocks / adoption, adoption / floor);
  return 0;
}
