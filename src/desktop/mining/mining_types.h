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

// The running miner.
struct MinerRun {
  Receiver<MinerEvent> events;
  MiningIntent intent;
  std::optional<std::thread> controller;  // detached by the starter when it is not joined
  uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
  uint8_t last_stop_kind = 3;
};

struct BenchmarkResult {
  double hash_rate = 0;
  double seconds = 0;
};

}  // namespace orv::desktop
