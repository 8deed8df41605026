// The mine command's nonce search at duty 100 against the header-hash kernel it runs on, in
// the same run: the floor (the kernel's own find_nonce over the same span) and the command's
// search alternate in short slices so that clock drift hits both. "ratio" = command / kernel.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "chain/difficulty.h"
#include "mining/header_hasher.h"
#include "orvd/mine_command.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSlice = 200000;

chain::Block bench_block(uint32_t salt) {
  chain::Block b;
  b.header.version = 3;
  for (size_t i = 0; i < 32; ++i) b.header.prev_block_hash[i] = static_cast<uint8_t>(i + salt);
  b.header.time = 1'765'000'000 + salt;
  b.header.bits = 0x1d00ffff;  // nothing in the searched range meets it
  return b;
}

void BM_MineSearchAgainstKernel(benchmark::State& state) {
  chain::TargetBytes target = *chain::compact_to_target_bytes(0x1d00ffff);
  double kernel_s = 0, mine_s = 0, kernel_n = 0, mine_n = 0;
  uint32_t salt = 0;
  for (auto _ : state) {
    chain::Block block = bench_block(++salt);  // a distinct header each slice
    auto t0 = Clock::now();
    const mining::HeaderHasher hasher(block.header);
    benchmark::DoNotOptimize(hasher.find_nonce(0, kSlice, target));
    auto t1 = Clock::now();
    uint64_t hashes = 0;
    benchmark::DoNotOptimize(orvd::search_block_nonces(block, 100, hashes, kSlice));
    auto t2 = Clock::now();
    kernel_s += std::chrono::duration<double>(t1 - t0).count();
    mine_s += std::chrono::duration<double>(t2 - t1).count();
    kernel_n += kSlice;
    mine_n += static_cast<double>(hashes);
  }
  state.counters["kernel_hps"] = kernel_n / kernel_s;
  state.counters["mine_hps"] = mine_n / mine_s;
  state.counters["ratio"] = (mine_n / mine_s) / (kernel_n / kernel_s);
}
BENCHMARK(BM_MineSearchAgainstKernel)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
