#pragma once
// The parts the solo and the pool miner share, with their own texts: the CPU nonce-lane scan
// of a hashing thread, one cycle's threads and its watch loop, and the road of a found block
// (recheck of the parent, storage, relay, the outcome). Not for callers outside mining/.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "desktop/base/channel.h"
#include "desktop/gpu/gpu_batch_tuner.h"
#include "desktop/mining/hit_channel.h"
#include "desktop/mining/miner_events.h"
#include "desktop/mining/mining_header.h"
#include "mining/mining_guards.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::desktop::mining_cycle {

// What a CPU hashing thread shares with its cycle.
struct CpuLane {
  HitSender hits;
  Sender<MinerEvent> events;
  std::shared_ptr<std::atomic<uint64_t>> hash_counter;
  StopFlag stop;
  StopFlag cycle_stop;
  uint64_t first_extra_nonce = 0;
  uint64_t stride = 1;
  uint8_t duty_percent = 100;
};

struct CpuTexts {
  std::string_view rebuild_warning;  // "{}": the error with its causes
  std::string_view target_warning;
  std::string_view verify_warning;
  std::string_view rejected_hit;
};

// The candidate of one extra-nonce.
using CandidateBuilder = std::function<Result<chain::Block>(uint64_t extra_nonce)>;

// Nonces hashed between two flushes of the shared counter and two duty-cycle pauses.
inline constexpr uint64_t kCpuSliceNonces = 8192;

// Scans lanes k, k + n, ... until a stop flag is set, a block is found (the cycle flag is set
// before it is sent) or a failure (also sets the cycle flag). Never throws.
void run_cpu_lanes(CpuLane lane, const CandidateBuilder& build, const CpuTexts& texts);

// What a GPU hashing thread shares with its cycle.
struct GpuLane {
  HitSender hits;
  Sender<MinerEvent> events;
  std::string selector;
  std::shared_ptr<GpuDeviceTotals> gpu_totals;
  StopFlag stop;
  StopFlag cycle_stop;
  uint64_t work_items_override = 0;
  uint64_t first_extra_nonce = 0;
  uint32_t height = 0;
  uint8_t gpu_percent = 0;
};

struct GpuTexts {
  std::string_view unavailable;  // "{}": the selector ("All" when blank), then the error
  std::string_view build_failed;
  std::string_view target_failed;
  std::string_view scan_failed;
  std::string_view verify_failed;
  std::string_view rejected_hit;
};

// Drives one OpenCL device over lanes first, first + 1, ...: tuned batches, device totals,
// rate samples and the GPU duty pause; ends as run_cpu_lanes does, but a failure ends only
// this thread. Never throws.
void run_gpu_lanes(GpuLane lane, const CandidateBuilder& build, const GpuTexts& texts);

// Waits in 100 ms steps, at most `steps`, ending early when `stop` is set.
void wait_steps(const std::atomic<bool>& stop, int steps);

// x + y, held at the largest value.
uint64_t saturating_add(uint64_t x, uint64_t y);

// The node's guard services, made on first use (only P2P runs ask for them).
class GuardServices {
 public:
  GuardServices();
  ~GuardServices();
  mining::MiningGuardServices& get();

 private:
  std::unique_ptr<mining::MiningGuardServices> services_;
};

struct CycleTexts {
  std::string_view cpu_thread_prefix;    // "orv-solo-cpu-"
  std::string_view safety_waiting;       // "{}": the guard's error
  std::string_view safety_ok;            // peers, adopted, connected, height
  std::string_view parent_refreshing;    // "{}": the guard's error
  std::string_view parent_ok;            // peers, height
  std::string_view latest_tip;           // a cycle that ended without a block
  std::string_view watcher_paused;       // "{}": the watcher's reason
  std::string_view submit_guard;         // "{}": the guard's error
  std::string_view tip_changed;
  std::string_view delivery_warning;     // "{}": the relay's error
  std::string_view delivery_acknowledged;  // "{}": the relay summary
  std::string_view delivery_pending;
};

// What became of a found block.
enum class SubmitEnd { kHandled, kStopped };

// One cycle's threads, hit channel and counter. Dropping it stops and joins its threads.
class MiningCycle {
 public:
  MiningCycle(Sender<MinerEvent> events, StopFlag stop);
  ~MiningCycle();
  MiningCycle(const MiningCycle&) = delete;
  MiningCycle& operator=(const MiningCycle&) = delete;

  const StopFlag& cycle_stop() const { return set_.stop; }
  const std::shared_ptr<std::atomic<uint64_t>>& hash_counter() const { return counter_; }
  // A sender for one more thread.
  HitSender hit_sender() const { return *own_sender_; }
  size_t started() const { return set_.threads.size(); }

  // Starts CPU thread k for k = 0 .. workers - 1 named prefix + k. When one cannot start, the
  // started ones are stopped and joined, the text is sent and returned as a permanent error.
  Status start_cpu_threads(std::string_view prefix, uint64_t workers,
                           const std::function<std::function<void()>(uint64_t k)>& body);
  // Starts GPU thread g for each selector, named prefix + g; one that cannot start is
  // reported and left out.
  void start_gpu_threads(std::string_view prefix, const std::vector<std::string>& selectors,
                         const std::function<std::function<void()>(uint64_t g, const std::string&)>& body);
  // Starts one thread; its start error, if any.
  Status start_thread(std::string name, std::function<void()> body);

  // Drops the worker's own hit sender, so that the channel disconnects once every thread ended.
  void release_own_sender() { own_sender_.reset(); }

  // The watch loop: a hit, or nothing when a flag was set, every thread ended, the tip moved
  // or the canonical watcher objected. Sends the rate samples.
  std::optional<chain::Block> watch(const config::Config& config, uint32_t tip_height,
                                    const chain::Hash32& tip_hash, GuardServices& services,
                                    const CycleTexts& texts, uint64_t& hash_total,
                                    uint64_t workers, uint32_t height, uint8_t duty);

  // Once the threads are started: the no-worker error when none did, else HashingStarted,
  // the watch loop and the wind-down. The hit, or nothing.
  Result<std::optional<chain::Block>> hash(const config::Config& config, uint32_t tip_height,
                                           const chain::Hash32& tip_hash, GuardServices& services,
                                           const CycleTexts& texts, uint64_t& hash_total,
                                           const CpuWorkerPlan& plan, uint32_t height);

  // hash(), then the road of its hit (submit_found_block, `mode` naming the block), or the
  // latest_tip text when the cycle ended without one (kHandled). kStopped once the plan stopped.
  Result<SubmitEnd> hash_and_submit(const config::Config& config, uint32_t tip_height,
                                    const chain::Hash32& tip_hash, GuardServices& services,
                                    const CycleTexts& texts, uint64_t& hash_total,
                                    const CpuWorkerPlan& plan, uint32_t height, std::string_view mode);

  // Stops and joins every thread, takes the pending hit (dropped when the plan stopped) and
  // sends the final rate sample.
  std::optional<chain::Block> wind_down(std::optional<chain::Block> hit, uint64_t& hash_total,
                                        uint64_t workers, uint32_t height, uint8_t duty);

 private:
  void sample_rate(uint64_t& hash_total, uint64_t workers, uint32_t height, uint8_t duty,
                   bool only_when_hashed);

  Sender<MinerEvent> events_;
  StopFlag stop_;
  MiningWorkerSet set_;
  std::shared_ptr<std::atomic<uint64_t>> counter_;
  std::optional<HitSender> own_sender_;
  std::optional<HitReceiver> receiver_;
  std::chrono::steady_clock::time_point rate_clock_;
};

// The guards before hashing (with P2P only): false when one refused; its text was sent and
// up to 2 s (safety) or 3 s (parent) waited, cut short by a stop.
bool pass_safety_guard(const config::Config& config, GuardServices& services,
                       Sender<MinerEvent>& events, const std::atomic<bool>& stop,
                       const CycleTexts& texts);
bool pass_parent_guard(const config::Config& config, uint32_t tip_height,
                       const chain::Hash32& tip_hash, GuardServices& services,
                       Sender<MinerEvent>& events, const std::atomic<bool>& stop,
                       const CycleTexts& texts);

// The road of a found block whose parent is at `parent_height`: submit guard (P2P), reload
// and parent check, the coinbase's MAX_MONEY check, storage under the chain update lock,
// relay (P2P), then BlockMined or StaleCandidate after a final reload.
Result<SubmitEnd> submit_found_block(const config::Config& config, chain::Block block,
                                     uint32_t parent_height, std::string_view mode,
                                     Sender<MinerEvent>& events, GuardServices& services,
                                     const CycleTexts& texts, const std::atomic<bool>& stop);

// "{} ORV + {} VUK" of a block, or "amount exceeds MAX_MONEY" for a coinbase above it.
Result<std::string> block_reward_text(std::string_view address_prefix, const chain::Block& block);

// The error's text with its causes in a status text.
void send_status(Sender<MinerEvent>& events, std::string text);

}  // namespace orv::desktop::mining_cycle
