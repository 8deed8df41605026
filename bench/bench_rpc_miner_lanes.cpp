// The RPC miner's lane worker against the bare nonce kernel it runs on, and its workers side
// by side against one of them, each pair in alternated slices of the same run so that clock
// drift and neighbours' load hit both sides.
//   lane_vs_kernel: hashes/s of one lane worker ÷ hashes/s of HeaderHasher::find_nonce.
//   scaling: hashes/s of N = min(4, cores) workers at once ÷ (N × hashes/s of one worker).
//   scaling_cpu: the same per second of the threads' own CPU time, which a machine busy with
//   other work leaves intact: below 1 only where the workers slow each other down.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "mining/header_hasher.h"
#include "rpc_miner/cpu_worker.h"
#include "seconds_of.h"

namespace {

using namespace orv;

constexpr uint64_t kNonceEnd = uint64_t{1} << 32;

// A job no nonce solves (a zero target), far from expiry.
rpc_miner::LaneWork bench_lane(uint64_t first, uint64_t step) {
  rpc_miner::LaneWork lane;
  lane.job_id = "bench";
  lane.expires_at_unix = UINT64_MAX;
  for (size_t i = 0; i < lane.header_prefix.size(); ++i) lane.header_prefix[i] = static_cast<uint8_t>(i);
  lane.first_nonce = first;
  lane.nonce_step = step;
  return lane;
}

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One worker on the calling thread, as the kernel it is compared with runs.
uint64_t run_inline(const rpc_miner::LaneWork& lane) {
  std::shared_ptr<rpc_miner::CandidateChannel> channel;
  rpc_miner::CandidateChannel::Sender sender = rpc_miner::make_candidate_channel(channel);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> hashes{0};
  rpc_miner::cpu_worker_loop(lane, stop, hashes, sender);
  return hashes.load();
}

// Runs `lanes` workers at once, each over its own lane to its end; the hashes, and the CPU
// seconds of the workers' threads added to `cpu_secs`.
uint64_t run_workers(const std::vector<rpc_miner::LaneWork>& lanes, double& cpu_secs) {
  std::shared_ptr<rpc_miner::CandidateChannel> channel;
  rpc_miner::CandidateChannel::Sender sender = rpc_miner::make_candidate_channel(channel);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> hashes{0};
  std::vector<double> cpu(lanes.size(), 0.0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < lanes.size(); ++i) {
    threads.emplace_back([&, i] {
      const double start = thread_cpu_secs();
      rpc_miner::cpu_worker_loop(lanes[i], stop, hashes, sender);
      cpu[i] = thread_cpu_secs() - start;
    });
  }
  for (std::thread& t : threads) t.join();
  for (double c : cpu) cpu_secs += c;
  return hashes.load();
}

void BM_LaneWorkerVsKernel(benchmark::State& state) {
  constexpr uint64_t kSlice = 1 << 18;
  const rpc_miner::LaneWork lane = bench_lane(kNonceEnd - kSlice, 1);
  chain::BlockHeaderBytes header{};
  std::copy(lane.header_prefix.begin(), lane.header_prefix.end(), header.begin());
  const mining::HeaderHasher hasher(header);
  const chain::TargetBytes zero{};
  double kernel_secs = 0, lane_secs = 0, kernel_hashes = 0, lane_hashes = 0;
  for (auto _ : state) {
    kernel_secs += bench::seconds_of([&] {
      benchmark::DoNotOptimize(hasher.find_nonce(static_cast<uint32_t>(kNonceEnd - kSlice), kSlice, zero));
    });
    kernel_hashes += kSlice;
    lane_secs += bench::seconds_of([&] { lane_hashes += static_cast<double>(run_inline(lane)); });
  }
  const double kernel_rate = kernel_hashes / kernel_secs;
  const double lane_rate = lane_hashes / lane_secs;
  state.counters["kernel_hashes_per_s"] = kernel_rate;
  state.counters["lane_hashes_per_s"] = lane_rate;
  state.counters["lane_vs_kernel"] = lane_rate / kernel_rate;
}
BENCHMARK(BM_LaneWorkerVsKernel)->MinTime(3.0)->UseRealTime();

void BM_LaneWorkersScaling(benchmark::State& state) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const uint64_t n = std::min(4u, cores);
  constexpr uint64_t kPerWorker = 1 << 18;
  const std::vector<rpc_miner::LaneWork> one{bench_lane(kNonceEnd - kPerWorker, 1)};
  std::vector<rpc_miner::LaneWork> many;
  for (uint64_t i = 0; i < n; ++i) many.push_back(bench_lane(kNonceEnd - kPerWorker * n + i, n));
  double one_secs = 0, many_secs = 0, one_hashes = 0, many_hashes = 0, one_cpu = 0, many_cpu = 0;
  for (auto _ : state) {
    one_secs += bench::seconds_of([&] { one_hashes += static_cast<double>(run_workers(one, one_cpu)); });
    many_secs += bench::seconds_of([&] { many_hashes += static_cast<double>(run_workers(many, many_cpu)); });
  }
  const double one_rate = one_hashes / one_secs;
  const double many_rate = many_hashes / many_secs;
  state.counters["threads"] = static_cast<double>(n);
  state.counters["one_worker_hashes_per_s"] = one_rate;
  state.counters["all_workers_hashes_per_s"] = many_rate;
  state.counters["scaling"] = many_rate / (static_cast<double>(n) * one_rate);
  state.counters["scaling_cpu"] = (many_hashes / many_cpu) / (one_hashes / one_cpu);
}
BENCHMARK(BM_LaneWorkersScaling)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
