/*
 * Turns a CPU percentage into a thread count and a duty cycle, tests a serialized header against a
 * target, and paces and ends the hashing threads. Both duty-cycle sleeps compute their pause from
 * the last busy time and wait in the same interruptible loop. Stopping a worker set raises its
 * flag before joining, and its destructor takes the same path.
 */
#include "desktop/mining/mining_header.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mining/header_hasher.h"

namespace orv::desktop {
namespace {

using Seconds = std::chrono::duration<double>;

void pause_until(Seconds pause, const std::atomic<bool>& stop, const std::atomic<bool>& cycle_stop) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(pause);
  // Short steps, so that a stop is seen within about 10 ms even at a 1 % duty cycle.
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || stop.load(std::memory_order_relaxed) ||
        cycle_stop.load(std::memory_order_relaxed))
      return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(10)));
  }
}

// busy * (100 - d) / d, with duty 0 taken as 1; nothing at 100 or more.
std::optional<Seconds> duty_pause(uint8_t duty_percent, Seconds busy) {
  // At 25 % a busy slice of 10 ms gives 10 * 75 / 25 = 30 ms of pause, so the thread works 10 of
  // every 40 ms.
  if (duty_percent >= 100) return std::nullopt;
  const double d = duty_percent == 0 ? 1.0 : static_cast<double>(duty_percent);
  return Seconds(busy.count() * (100.0 - d) / d);
}

}  // namespace

CpuWorkerPlan plan_cpu_workers(uint8_t cpu_percent, uint32_t logical_processors,
                               uint64_t worker_override) {
  const uint32_t n = std::max<uint32_t>(logical_processors, 1);
  const uint8_t p = cpu_percent == 0 ? 1 : std::min<uint8_t>(cpu_percent, 100);
  // An override fixes the thread count, and the whole percentage then becomes the duty cycle of
  // each thread.
  if (worker_override != 0) return CpuWorkerPlan{worker_override, p};
  // Below 100 % the base is one thread per processor, at 100 % two. With 8 processors, 30 % wants
  // 2.4 threads, which becomes 3 threads at 80 % duty; 100 % gives 16 threads at full duty.
  const float base = p < 100 ? static_cast<float>(n) : 2.0f * static_cast<float>(n);
  const float want = std::max(static_cast<float>(p) * base / 100.0f, 0.05f);
  const float ceiled = std::max(1.0f, std::ceil(want));
  const float capped = std::min(base, ceiled);
  // Casting a float of 2^64 or more to uint64_t is undefined, so such a value takes the maximum
  // instead.
  uint64_t workers = capped >= 18446744073709551615.0f ? std::numeric_limits<uint64_t>::max()
                                                       : static_cast<uint64_t>(capped);
  workers = std::max<uint64_t>(workers, 1);
  const float duty = std::round(want / static_cast<float>(workers) * 100.0f);
  return CpuWorkerPlan{workers, static_cast<uint8_t>(std::clamp(duty, 1.0f, 100.0f))};
}

chain::BlockHeaderBytes write_header80(const chain::BlockHeader& header) {
  return chain::serialize_block_header(header);
}

bool fast_pow_check(const chain::BlockHeaderBytes& header, const chain::TargetBytes& target) {
  // The nonce is read back lowest byte first, matching the header layout, because the hasher takes
  // it as a separate argument.
  const uint32_t nonce = static_cast<uint32_t>(header[76]) | static_cast<uint32_t>(header[77]) << 8 |
                         static_cast<uint32_t>(header[78]) << 16 |
                         static_cast<uint32_t>(header[79]) << 24;
  return chain::hash_meets_target(mining::HeaderHasher(header).hash(nonce), target);
}

void sleep_for_duty_cycle(uint8_t duty_percent, std::chrono::duration<double> busy,
                          const std::atomic<bool>& stop, const std::atomic<bool>& cycle_stop) {
  const std::optional<Seconds> pause = duty_pause(duty_percent, busy);
  if (!pause || pause->count() <= 0.0005) return;
  pause_until(*pause, stop, cycle_stop);
}

void sleep_for_gpu_duty_cycle(uint8_t duty_percent, std::chrono::duration<double> busy,
                              const std::atomic<bool>& stop, const std::atomic<bool>& cycle_stop) {
  const std::optional<Seconds> pause = duty_pause(duty_percent, busy);
  // There is no lower limit here as in the CPU version; a pause of zero returns at the first
  // deadline check.
  if (!pause) return;
  pause_until(*pause, stop, cycle_stop);
}

// A moved-from set has no threads and a null stop pointer, so the check for threads also keeps the
// destructor from using that pointer.
MiningWorkerSet::~MiningWorkerSet() {
  // A joinable std::thread dropped ends the process; a set is never left holding one.
  if (!threads.empty()) stop_and_join_mining_threads(*this);
}

void stop_and_join_mining_threads(MiningWorkerSet& set) {
  // The flag must be set before the joins, or they could wait on threads that were never told to
  // end.
  set.stop->store(true);
  // The threads are taken out of the set first, so a second call or the destructor finds nothing
  // left to join.
  std::vector<std::thread> threads = std::move(set.threads);
  set.threads.clear();
  for (std::thread& thread : threads)
    if (thread.joinable()) thread.join();
}

}  // namespace orv::desktop
