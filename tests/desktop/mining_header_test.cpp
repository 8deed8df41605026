// The miners' shared primitives: the CPU worker plan, the 80-byte header and its fast check
// against the consensus rule, the duty-cycle pauses and the stop-and-join of a cycle's threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chain/difficulty.h"
#include "desktop/mining/mining_header.h"
#include "records/hashing.h"

namespace orv::desktop {
namespace {

TEST(CpuWorkerPlan, PercentAndProcessorsGiveThreadsAndDuty) {
  struct Case {
    uint8_t percent;
    uint32_t processors;
    uint64_t override_workers;
    CpuWorkerPlan plan;
  };
  const Case cases[] = {
      {50, 8, 0, {4, 100}},
      {100, 8, 0, {16, 100}},  // two threads per logical processor at 100 %
      {10, 8, 0, {1, 80}},
      {1, 1, 0, {1, 5}},       // the 0.05 floor
      {50, 1, 0, {1, 50}},
      {0, 8, 0, {1, 8}},       // 0 plans as 1 %
      {250, 8, 0, {16, 100}},  // above 100 plans as 100 %
      {84, 8, 0, {7, 96}},
      {30, 0, 0, {1, 30}},     // no processor count reported: one
      {40, 8, 3, {3, 40}},     // an override takes the percentage as its duty
      {0, 8, 64, {64, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_cpu_workers(c.percent, c.processors, c.override_workers), c.plan)
        << int(c.percent) << "% of " << c.processors << " override " << c.override_workers;
  }
}

// A header whose hash is known, with the target set right at, just under and above it.
TEST(FastPowCheck, AgreesWithTheConsensusRuleAtTheBoundary) {
  chain::BlockHeader header;
  header.version = 1;
  header.time = 1'700'000'000;
  header.bits = 0x207fffff;
  header.nonce = 7;
  header.merkle_root[0] = 0xab;
  const chain::BlockHeaderBytes bytes = write_header80(header);
  ASSERT_EQ(bytes, chain::serialize_block_header(header));
  EXPECT_EQ(bytes[76], 7);

  const chain::Hash32 digest = chain::block_header_hash(header);
  chain::TargetBytes equal;  // the digest read byte-reversed, most significant byte first
  for (size_t i = 0; i < 32; ++i) equal[i] = digest[31 - i];
  EXPECT_TRUE(fast_pow_check(bytes, equal));

  chain::TargetBytes below = equal;  // smaller in its last byte that can shrink
  size_t at = 31;
  while (below[at] == 0) --at;
  --below[at];
  EXPECT_FALSE(fast_pow_check(bytes, below));

  chain::TargetBytes above{};
  above.fill(0xff);
  EXPECT_TRUE(fast_pow_check(bytes, above));

  // The nonce is read from bytes 76..79: another nonce is another hash.
  chain::BlockHeaderBytes other = bytes;
  other[76] = 8;
  EXPECT_FALSE(fast_pow_check(other, equal));
}

using std::chrono::duration;
using std::chrono::steady_clock;

double seconds_paused(void (*pause)(uint8_t, duration<double>, const std::atomic<bool>&,
                                    const std::atomic<bool>&),
                      uint8_t duty, double busy, bool stopped = false) {
  std::atomic<bool> stop{stopped}, cycle{false};
  const auto start = steady_clock::now();
  pause(duty, duration<double>(busy), stop, cycle);
  return duration<double>(steady_clock::now() - start).count();
}

// Only lower bounds are asserted: a loaded machine may sleep longer, never shorter.
TEST(DutyCyclePause, SleepsTheIdleShareOfTheSliceAndNotAfterAStop) {
  EXPECT_GE(seconds_paused(sleep_for_duty_cycle, 50, 0.02), 0.02);
  EXPECT_GE(seconds_paused(sleep_for_gpu_duty_cycle, 25, 0.01), 0.03);
  EXPECT_GE(seconds_paused(sleep_for_gpu_duty_cycle, 50, 0.0004), 0.0004);
  // Duty 0 behaves as duty 1: 99 times the busy time.
  EXPECT_GE(seconds_paused(sleep_for_duty_cycle, 0, 0.0002), 0.0198);
}

// Upper bounds where no pause may happen at all: generous enough for any scheduler.
TEST(DutyCyclePause, ReturnsAtOnceWhenThereIsNothingToPause) {
  EXPECT_LT(seconds_paused(sleep_for_duty_cycle, 100, 10.0), 1.0);
  EXPECT_LT(seconds_paused(sleep_for_gpu_duty_cycle, 100, 10.0), 1.0);
  EXPECT_LT(seconds_paused(sleep_for_duty_cycle, 1, 10.0, true), 1.0);
  EXPECT_LT(seconds_paused(sleep_for_gpu_duty_cycle, 1, 10.0, true), 1.0);
  // 0.4 ms of pause at duty 50 is under the CPU pause's floor.
  EXPECT_LT(seconds_paused(sleep_for_duty_cycle, 50, 0.0004), 0.0004 + 0.5);
}

TEST(DutyCyclePause, AStopFromAnotherThreadEndsALongPause) {
  std::atomic<bool> stop{false}, cycle{false};
  std::thread stopper([&] { cycle = true; });
  const auto start = steady_clock::now();
  sleep_for_duty_cycle(1, duration<double>(1000.0), stop, cycle);  // would pause ~27 hours
  stopper.join();
  EXPECT_LT(duration<double>(steady_clock::now() - start).count(), 60.0);
}

TEST(MiningWorkerSet, StopAndJoinSetsTheFlagAndJoinsInStartOrder) {
  MiningWorkerSet set;
  stop_and_join_mining_threads(set);  // empty: only the flag
  EXPECT_TRUE(set.stop->load());

  MiningWorkerSet running;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    running.threads.emplace_back([&, flag = running.stop] {
      while (!flag->load()) std::this_thread::yield();
      ++ended;
    });
  }
  stop_and_join_mining_threads(running);
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(running.threads.empty());
  stop_and_join_mining_threads(running);  // again: nothing left to join
}

TEST(MiningWorkerSet, ADroppedSetJoinsItsThreads) {
  std::atomic<bool> ended{false};
  {
    MiningWorkerSet set;
    set.threads.emplace_back([&, flag = set.stop] {
      while (!flag->load()) std::this_thread::yield();
      ended = true;
    });
  }  // a joinable std::thread dropped here would end the process
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace orv::desktop
