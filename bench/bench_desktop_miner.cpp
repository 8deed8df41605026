// The desktop solo miner's CPU hashing threads against the bare header kernel they run on,
// and how long a new tip leaves them idle.
//   threads_vs_kernel/N: hashes/s of N solo CPU threads ÷ hashes/s of N threads running
//   HeaderHasher::find_nonce on the same header, in alternated rounds of the same run.
//   scaling/N: (threads at N ÷ threads at 1) ÷ (kernel at N ÷ kernel at 1): 1 when the
//   threads scale as the kernel itself does.
//   The *_cpu figures are the same per second of the threads' own CPU time, which a machine
//   busy with other work leaves far less distorted than wall time.
//   new_tip_to_hashing: on a regtest data directory, the time from a block's BlockMined
//   (the new tip is stored) to HashingStarted of the next cycle (its threads hashing the
//   template on that tip), median over the run's cycles. A tip found by another node is seen
//   by the worker's 4 s tip check first.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "desktop/data/node_config.h"
#include "desktop/mining/solo_miner.h"
#include "desktop/desktop_fixture.h"
#include "mining/header_hasher.h"
#include "platform/thread.h"
#include "records/address.h"
#include "seconds_of.h"
#include "storage/commit.h"
#include "support/chain_builder.h"

namespace {

using namespace orv;
using namespace orv::desktop;
using Clock = std::chrono::steady_clock;

constexpr auto kSlice = std::chrono::milliseconds(400);

// A template no nonce solves (a target of 1).
std::shared_ptr<const mining::BlockTemplate> unsolvable_template() {
  mining::BlockTemplate t;
  t.height = 1000;
  t.coinbase_value = 5'000'000'000;
  t.bits = 0x03000001;
  t.version = 1;
  t.time = 1'700'000'000;
  t.prev_block_hash[0] = 0x42;
  return std::make_shared<const mining::BlockTemplate>(t);
}

const chain::Address& payout() {
  static const chain::Address address{"rorv", test::fixed_key(3).key_hash};
  return address;
}

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Rates {
  double wall = 0;  // hashes per second of wall time
  double cpu = 0;   // hashes per second of the threads' CPU time
};

// Runs `body` on `n` threads for one slice; `hashes` is what they hashed.
Rates timed_threads(uint64_t n, std::atomic<bool>& stop, const std::atomic<uint64_t>& hashes,
                    const std::function<void(uint64_t)>& body) {
  std::vector<std::thread> threads;
  std::vector<double> cpu(n, 0.0);
  const auto start = Clock::now();
  for (uint64_t k = 0; k < n; ++k)
    threads.emplace_back([&, k] {
      const double begin = thread_cpu_secs();
      body(k);
      cpu[k] = thread_cpu_secs() - begin;
    });
  std::this_thread::sleep_for(kSlice);
  stop = true;
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu_total = 0;
  for (double c : cpu) cpu_total += c;
  const double h = static_cast<double>(hashes.load());
  return {h / wall, h / std::max(cpu_total, 1e-9) * static_cast<double>(n)};
}

// Hashes per second of `n` solo CPU threads over one slice.
Rates solo_threads_rate(uint64_t n) {
  auto hit_channel = make_channel<chain::Block>();
  auto event_channel = make_channel<MinerEvent>();
  Sender<chain::Block>& hits = hit_channel.first;
  Sender<MinerEvent>& events = event_channel.first;
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  StopFlag stop = make_stop_flag(), cycle = make_stop_flag();
  const auto tpl = unsolvable_template();
  return timed_threads(n, *stop, *counter, [&](uint64_t k) {
    run_solo_cpu_worker({hits, events, payout(), tpl, counter, stop, cycle, k, n, 100});
  });
}

// Hashes per second of `n` threads on the bare kernel, each on its own header.
Rates kernel_rate(uint64_t n) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> hashes{0};
  chain::TargetBytes one{};
  one[31] = 1;
  return timed_threads(n, stop, hashes, [&](uint64_t k) {
    chain::BlockHeader header;
    header.version = 1;
    header.bits = 0x03000001;
    header.merkle_root[0] = static_cast<uint8_t>(k);
    const mining::HeaderHasher hasher(header);
    uint64_t done = 0;
    for (uint32_t nonce = 0; !stop.load(std::memory_order_relaxed); nonce += 8192, done += 8192)
      benchmark::DoNotOptimize(hasher.find_nonce(nonce, 8192, one));
    hashes += done;
  });
}

void BM_SoloThreadsVsKernel(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  std::vector<Rates> threads_one, kernel_one, threads_n, kernel_n;
  int round = 0;
  for (auto _ : state) {
    // Alternated, so that drift in the machine's load hits both sides.
    if (round++ % 2 == 0) {
      threads_n.push_back(solo_threads_rate(n));
      kernel_n.push_back(kernel_rate(n));
    } else {
      kernel_n.push_back(kernel_rate(n));
      threads_n.push_back(solo_threads_rate(n));
    }
    if (n > 1) {
      threads_one.push_back(solo_threads_rate(1));
      kernel_one.push_back(kernel_rate(1));
    }
  }
  auto median = [](const std::vector<Rates>& rates, double Rates::*field) {
    std::vector<double> values;
    for (const Rates& r : rates) values.push_back(r.*field);
    return bench::median_of(std::move(values));
  };
  for (auto [field, suffix] : {std::pair{&Rates::wall, ""}, std::pair{&Rates::cpu, "_cpu"}}) {
    const double t = median(threads_n, field), k = median(kernel_n, field);
    state.counters[std::string("threads_hashes_per_s") + suffix] = t;
    state.counters[std::string("kernel_hashes_per_s") + suffix] = k;
    state.counters[std::string("threads_vs_kernel") + suffix] = t / k;
    if (n > 1)
      state.counters[std::string("scaling") + suffix] =
          (t / median(threads_one, field)) / (k / median(kernel_one, field));
  }
  state.SetLabel("load " + bench::load_average());
}
BENCHMARK(BM_SoloThreadsVsKernel)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(10)->UseRealTime();

void BM_NewTipToHashing(benchmark::State& state) {
  desktop::testing::TempProfile profile;
  std::optional<ScopedEnvironment> env;
  desktop::testing::install_node_rules(env, profile.root());
  const std::string config_path = (profile.root() / "regtest.toml").string();
  desktop::testing::TempProfile::write(config_path,
                                       desktop::testing::regtest_node_toml(profile.root() / "node"));
  auto config = load_gui_node_config(config_path);
  if (!config.ok()) return state.SkipWithError(config.error().full_text().c_str());
  test::ChainBuilder builder(*config);
  builder.pay_coinbase_to(test::fixed_key(1));
  if (!builder.mine_empty_blocks(20, test::fixed_key(1)).ok() ||
      !storage::save_chain(*config, test::in_memory_chain(builder)).ok())
    return state.SkipWithError("chain");
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  std::vector<double> gaps;
  for (auto _ : state) {
    auto [events, received] = make_channel<MinerEvent>();
    StopFlag stop = make_stop_flag();
    uint64_t total = 0;
    std::optional<std::string> pin;
    std::thread worker([&, tx = events] {
      (void)run_solo_miner_worker(config_path, chain::address_to_string(payout()), 100, 0, n, 0, "",
                                  tx, total, nullptr, pin, stop);
    });
    std::optional<Clock::time_point> mined_at;
    size_t cycles = 0;
    while (cycles < 20) {
      std::optional<MinerEvent> event;
      if (received.recv_for(std::chrono::seconds(30), event) != PollState::kValue) break;
      if (std::holds_alternative<miner_event::BlockMined>(*event)) mined_at = Clock::now();
      if (std::holds_alternative<miner_event::HashingStarted>(*event) && mined_at) {
        gaps.push_back(std::chrono::duration<double>(Clock::now() - *mined_at).count());
        mined_at.reset();
        ++cycles;
      }
    }
    stop->store(true);
    worker.join();
  }
  // The chain's background status writers end before the data directory goes.
  platform::join_background_threads();
  if (gaps.empty()) return state.SkipWithError("no cycle");
  state.counters["new_tip_to_hashing_ms"] = bench::median_of(gaps) * 1e3;
  state.counters["cycles"] = static_cast<double>(gaps.size());
  state.SetLabel("load " + bench::load_average());
}
BENCHMARK(BM_NewTipToHashing)->Arg(2)->Arg(8)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
