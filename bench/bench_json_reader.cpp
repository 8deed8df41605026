// The strict JSON reader against the simdjson fast path on the same block JSON, in one run:
// the two passes alternate inside every iteration so that machine drift hits both alike.
// The figure to watch is the counter strict_vs_simdjson (the strict rate over simdjson's).

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "chain/records_json.h"
#include "chain/records_json_fields.h"
#include "random_blocks.h"

namespace {

using namespace orv::chain;

// Blocks of spends with distinct signatures, keys and hashes, as a journal holds them.
std::vector<std::string> block_lines(size_t& bytes) {
  std::mt19937_64 rng(11);
  std::vector<std::string> lines;
  bytes = 0;
  for (int n = 0; n < 64; ++n) {
    const Block b = orv::bench::random_block(rng, 200);
    lines.push_back(to_json_string(b));
    bytes += lines.back().size();
  }
  return lines;
}

void BM_ReadBlocksStrictVsSimdjson(benchmark::State& state) {
  size_t bytes = 0;
  const std::vector<std::string> lines = block_lines(bytes);
  using Clock = std::chrono::steady_clock;
  Clock::duration simd{}, strict{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const std::string& line : lines) {
      auto block = record_from_json_text<Block>(line);
      if (!block.ok()) state.SkipWithError("simdjson read failed");
      benchmark::DoNotOptimize(block);
    }
    const auto t1 = Clock::now();
    for (const std::string& line : lines) {
      auto block = orv::read_json_document<Block>(line);
      if (!block.ok()) state.SkipWithError("strict read failed");
      benchmark::DoNotOptimize(block);
    }
    const auto t2 = Clock::now();
    simd += t1 - t0;
    strict += t2 - t1;
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  const double simd_s = std::chrono::duration<double>(simd).count();
  const double strict_s = std::chrono::duration<double>(strict).count();
  state.counters["simdjson_MBps"] = total / simd_s / 1e6;
  state.counters["strict_MBps"] = total / strict_s / 1e6;
  state.counters["strict_vs_simdjson"] = simd_s / strict_s;
  state.SetBytesProcessed(static_cast<int64_t>(2 * total));
}
BENCHMARK(BM_ReadBlocksStrictVsSimdjson)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
