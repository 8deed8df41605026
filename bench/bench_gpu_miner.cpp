// The OpenCL nonce scan against the CPU header-hash kernel on the same cores: the OpenCL
// runtime's device (PoCL's CPU device where there is no graphics card) scans a range in
// tuned-size batches, and the CPU kernel scans a range of the same size with one thread per
// logical processor. Rounds alternate so that drift in the machine's load hits both; each
// side's median gives its hashes per second, and "gpu_over_cpu" their ratio.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "alternated_medians.h"
#include "chain/difficulty.h"
#include "desktop/gpu/gpu_miner.h"
#include "mining/header_hasher.h"
#include "records/hashing.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kNoncesPerRound = uint64_t{1} << 23;  // four full batches
constexpr uint64_t kBatch = 2'097'152;
constexpr int kRounds = 7;

chain::BlockHeader bench_header() {
  chain::BlockHeader h;
  h.version = 3;
  for (size_t i = 0; i < 32; ++i) h.prev_block_hash[i] = static_cast<uint8_t>(i * 3);
  h.time = 1'765'000'000;
  h.bits = 0x1c00ffff;  // nothing in the scanned ranges meets it
  return h;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_OpenClAgainstCpuKernel(benchmark::State& state) {
  desktop::set_opencl_cpu_devices_admitted(true);
  Result<desktop::GpuMiner> miner = desktop::init_opencl_miner("all");
  if (!miner.ok()) {
    state.SkipWithError(miner.error().full_text().c_str());
    return;
  }
  const chain::BlockHeader header = bench_header();
  const chain::BlockHeaderBytes bytes = chain::serialize_block_header(header);
  const chain::TargetBytes target = chain::compact_to_target_bytes(header.bits).value();
  const mining::HeaderHasher hasher(header);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  uint64_t next = 0;
  bool failed = false;

  auto opencl_round = [&] {
    const auto start = Clock::now();
    for (uint64_t done = 0; done < kNoncesPerRound;) {
      Result<desktop::ScanOutcome> outcome = desktop::dispatch_opencl_scan(*miner, bytes, target, next, kBatch);
      if (!outcome.ok() || outcome->covered == 0) {
        failed = true;
        break;
      }
      benchmark::DoNotOptimize(outcome->nonce);
      done += outcome->covered;
      next = (next + outcome->covered) % (uint64_t{1} << 32);
    }
    return seconds_since(start);
  };
  auto cpu_round = [&] {
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    const uint64_t each = kNoncesPerRound / threads;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        auto found = hasher.find_nonce(static_cast<uint32_t>(t * each), each, target);
        benchmark::DoNotOptimize(found);
      });
    }
    for (std::thread& worker : workers) worker.join();
    return seconds_since(start);
  };

  opencl_round();  // the first launches pay for the device's own compilation
  for (auto _ : state) {
    auto [opencl_secs, cpu_secs] = bench::alternated_medians(kRounds, opencl_round, cpu_round);
    const double opencl_rate = kNoncesPerRound / opencl_secs;
    const double cpu_rate = (kNoncesPerRound / threads * threads) / cpu_secs;
    state.counters["opencl_hashes_per_s"] = opencl_rate;
    state.counters["cpu_hashes_per_s"] = cpu_rate;
    state.counters["gpu_over_cpu"] = opencl_rate / cpu_rate;
    state.counters["cpu_threads"] = threads;
  }
  if (failed) state.SkipWithError("an OpenCL dispatch failed");
  std::fprintf(stderr, "device: %s\n", miner->device_label().c_str());
}
BENCHMARK(BM_OpenClAgainstCpuKernel)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
