#pragma once
// What every desktop miner shares: the CPU worker plan that turns the user's percentage into
// threads and a duty cycle, the 80-byte header that is hashed, the fast proof-of-work test,
// the two duty-cycle pauses and the stop-and-join of one mining cycle's threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "chain/difficulty.h"
#include "records/hashing.h"
#include "records/records.h"

namespace orv::desktop {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct CpuWorkerPlan {
  uint64_t workers = 1;      // at least 1
  uint8_t duty_percent = 100;  // 1..100
  friend bool operator==(const CpuWorkerPlan&, const CpuWorkerPlan&) = default;
};

// Computed once per miner run, in single precision as the plan has always been computed.
CpuWorkerPlan plan_cpu_workers(uint8_t cpu_percent, uint32_t logical_processors,
                               uint64_t worker_override);

// The header laid out exactly as block_header_hash hashes it; the nonce is bytes 76..79.
chain::BlockHeaderBytes write_header80(const chain::BlockHeader& header);

// Whether the header's double SHA-256, byte-reversed, is at most `target` (the consensus rule).
bool fast_pow_check(const chain::BlockHeaderBytes& header, const chain::TargetBytes& target);

// The pause after a busy slice of `busy`, so that the thread hashes `duty_percent` of the
// time; returns early when either flag is set. The CPU pause skips pauses of 0.5 ms or less.
void sleep_for_duty_cycle(uint8_t duty_percent, std::chrono::duration<double> busy,
                          const std::atomic<bool>& stop, const std::atomic<bool>& cycle_stop);
void sleep_for_gpu_duty_cycle(uint8_t duty_percent, std::chrono::duration<double> busy,
                              const std::atomic<bool>& stop, const std::atomic<bool>& cycle_stop);

// The hashing threads of one cycle in start order and the cycle's stop flag. Only the worker
// that started them joins them; a set dropped with threads in it joins them first.
struct MiningWorkerSet {
  std::vector<std::thread> threads;
  StopFlag stop = make_stop_flag();

  MiningWorkerSet() = default;
  MiningWorkerSet(const MiningWorkerSet&) = delete;
  MiningWorkerSet& operator=(const MiningWorkerSet&) = delete;
  MiningWorkerSet(MiningWorkerSet&&) = default;
  MiningWorkerSet& operator=(MiningWorkerSet&&) = delete;
  ~MiningWorkerSet();
};

// Sets the set's stop flag, then joins and removes every thread in start order.
void stop_and_join_mining_threads(MiningWorkerSet& set);

}  // namespace orv::desktop
