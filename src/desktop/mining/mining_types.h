#pragma once
// The mining records the desktop core keeps: the plan, the running miner's handle and its
// figures. The mining subsystem sends the events and owns the supervisors.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "desktop/base/channel.h"
#include "desktop/base/gui_types.h"
#include "desktop/mining/miner_events.h"

namespace orv::desktop {

struct SoloIntent {
  std::string payout;
};
struct PoolIntent {
  std::string pool_id;
  std::string payout;
};
using MiningIntent = std::variant<SoloIntent, PoolIntent>;

struct PendingMinerRestart {
  MiningIntent intent;
  Instant due;
  uint64_t generation = 0;
  std::string reason;
};

struct GpuDeviceStats {
  double rate = 0;
  uint64_t hashes = 0;
  uint64_t work_items = 0;
};

struct MinedBlockRecord {
  std::string block_hash;
  std::string reward_text;
  Instant found_at;
  uint64_t figure = 0;
  uint32_t height = 0;
  uint32_t guard_counter = 0;
  bool guard_flag = false;
};

// The running miner. A run dropped while its controller still runs stops the plan and lets
// the thread finish on its own: a joinable std::thread must never be destroyed.
struct MinerRun {
  MinerRun(Receiver<MinerEvent> events_in, MiningIntent intent_in, std::optional<std::thread> controller_in = {},
           uint64_t generation_in = 0,
           std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false))
      : events(std::move(events_in)),
        intent(std::move(intent_in)),
        controller(std::move(controller_in)),
        generation(generation_in),
        stop_flag(std::move(stop)) {}
  MinerRun(MinerRun&&) = default;
  MinerRun& operator=(MinerRun&& other) noexcept {
    if (this != &other) {
      let_controller_go();
      events = std::move(other.events);
      intent = std::move(other.intent);
      controller = std::move(other.controller);
      other.controller.reset();
      generation = other.generation;
      stop_flag = std::move(other.stop_flag);
      last_stop_kind = other.last_stop_kind;
      stop_requested = other.stop_requested;
      controller_done = std::move(other.controller_done);
    }
    return *this;
  }
  ~MinerRun() { let_controller_go(); }

  void let_controller_go() {
    if (!controller || !controller->joinable()) return;
    if (stop_flag) stop_flag->store(true);
    controller->detach();
  }

  Receiver<MinerEvent> events;
  MiningIntent intent;
  std::optional<std::thread> controller;  // joined by the frame step once `controller_done` is set
  uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  uint8_t last_stop_kind = 3;
  // Set by a stop request or a plan change: only the events that matter after a stop apply.
  bool stop_requested = false;
  // Set by the controller thread as its last act; the run is then finished and joined.
  std::shared_ptr<std::atomic<bool>> controller_done;
};

struct BenchmarkResult {
  double hash_rate = 0;
  double seconds = 0;
};

}  // namespace orv::desktop
