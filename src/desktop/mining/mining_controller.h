#pragma once
// The controller of one mining plan: the body of the thread "orv-solo-controller" or
// "orv-pool-controller". It runs the plan's miner worker again and again until the plan's
// stop flag is set or the worker fails permanently, retries a transient failure after 5 s,
// and always sets the stop flag before it sends its one Finished.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/base/channel.h"
#include "desktop/gpu/gpu_batch_tuner.h"
#include "desktop/mining/miner_events.h"
#include "desktop/mining/mining_header.h"
#include "util/result.h"

namespace orv::desktop {

inline constexpr std::string_view kSoloControllerThread = "orv-solo-controller";
inline constexpr std::string_view kPoolControllerThread = "orv-pool-controller";

// Finished codes.
inline constexpr uint8_t kFinishedStopped = 0;
inline constexpr uint8_t kFinishedPlanEnded = 1;
inline constexpr uint8_t kFinishedReturned = 2;

// What a plan mines with; the controller keeps its own copy for the life of the plan.
struct MinerPlanValues {
  std::string config_path;
  std::string pool_id;  // empty for a solo plan
  std::string payout;
  std::string gpu_selector;
  uint8_t cpu_percent = 1;
  uint8_t gpu_percent = 0;
  uint64_t cpu_worker_override = 0;
  uint64_t gpu_work_items_override = 0;
};

// What lives across the worker runs of one plan.
struct ControllerCarry {
  uint64_t hash_total = 0;
  SharedGpuDeviceTotals gpu_totals = std::make_shared<GpuDeviceTotals>();
  std::optional<std::string> payout_pin;
};

// One run of the plan's worker.
using MinerWorkerRun =
    std::function<Status(const MinerPlanValues&, Sender<MinerEvent>, ControllerCarry&, StopFlag)>;
// The pause after a transient failure; returns early once `stop` is set.
using RetryPause = std::function<void(const StopFlag& stop)>;

// 50 steps of 100 ms, each first looking at the stop flag.
void pause_before_retry(const StopFlag& stop);

// The controller loop; returns the Finished code it sent. `pool` picks the retry text.
uint8_t supervise_miner(const MinerPlanValues& plan, Sender<MinerEvent> events, StopFlag stop, bool pool,
                        const MinerWorkerRun& run, const RetryPause& pause = pause_before_retry);

// The two controller bodies over the real workers.
uint8_t supervise_solo_miner(MinerPlanValues plan, Sender<MinerEvent> events, StopFlag stop);
uint8_t supervise_pool_miner(MinerPlanValues plan, Sender<MinerEvent> events, StopFlag stop);

}  // namespace orv::desktop
