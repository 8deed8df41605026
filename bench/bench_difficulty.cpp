// next_block_bits under ASERT and compute_chain_work over full-length header lists. Both
// take the list as a view; neither copies it.

#include <benchmark/benchmark.h>

#include <vector>

#include "chain/difficulty.h"
#include "config/config.h"

namespace {

using orv::chain::Block;

// Times 60 s apart; bits either all equal or different in every block, as ASERT makes them.
std::vector<Block> make_headers(size_t n, bool varying_bits) {
  std::vector<Block> blocks(n);
  for (size_t i = 0; i < n; ++i) {
    blocks[i].header.time = 1600000000u + 60u * static_cast<uint32_t>(i);
    blocks[i].header.bits = varying_bits ? 0x1c0f0000u + static_cast<uint32_t>(i % 0xFFFF)
                                         : 0x1c0ffff0u;
  }
  return blocks;
}

orv::config::Config mainnet_config() {
  orv::config::Config config;
  config.network.name = "mainnet";
  config.consensus.target_spacing_secs = 60;
  config.consensus.difficulty_adjustment_interval = 10;
  config.consensus.difficulty_max_adjustment_factor = 4;
  config.consensus.pow_bits = "0x1e0fffff";
  config.consensus.genesis_bits = "0x1e0ffff0";
  return config;
}

void BM_NextBlockBitsAsert(benchmark::State& state) {
  const auto blocks = make_headers(100001, true);
  const auto config = mainnet_config();
  for (auto _ : state) {
    auto bits = orv::chain::next_block_bits(config, blocks, blocks.size(), 100001);
    if (!bits.ok()) state.SkipWithError(bits.error().full_text().c_str());
    benchmark::DoNotOptimize(bits);
  }
}
BENCHMARK(BM_NextBlockBitsAsert);

void BM_ComputeChainWork(benchmark::State& state) {
  const auto blocks = make_headers(100000, state.range(0) != 0);
  for (auto _ : state) {
    auto work = orv::chain::compute_chain_work(blocks);
    if (!work.ok()) state.SkipWithError(work.error().full_text().c_str());
    benchmark::DoNotOptimize(work);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(blocks.size()));
}
// Argument 1: bits differ from block to block; 0: one bits value throughout.
BENCHMARK(BM_ComputeChainWork)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_ComputeChainWorkHex(benchmark::State& state) {
  const auto blocks = make_headers(100000, true);
  for (auto _ : state) {
    auto hex = orv::chain::compute_chain_work_hex(blocks);
    benchmark::DoNotOptimize(hex);
  }
}
BENCHMARK(BM_ComputeChainWorkHex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
