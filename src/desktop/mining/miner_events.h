#pragma once
// The one record through which every thread of a desktop mining plan (the controller, the
// miner worker and its hashing threads) reports to the per-frame logic.

#include <cstdint>
#include <string>
#include <variant>

namespace orv::desktop {

namespace miner_event {

struct PayoutResolved {
  std::string payout;    // as typed
  std::string resolved;  // the formatted address
};
struct HashingStarted {
  uint64_t cpu_workers = 0;
  uint32_t height = 0;
  uint8_t duty_percent = 0;
};
struct CpuRate {
  double hashes_per_second = 0;
  uint64_t total_hashes = 0;  // of the whole plan, kept across worker restarts
  uint64_t cpu_workers = 0;
  uint32_t height = 0;
  uint8_t duty_percent = 0;
};
struct GpuStarted {
  std::string device;
  uint64_t work_items = 0;
  uint32_t height = 0;
  uint8_t duty_percent = 0;
};
struct GpuRate {
  std::string device;
  double hashes_per_second = 0;
  uint64_t device_total = 0;
  uint64_t batch_size = 0;
  uint32_t height = 0;
};
struct GpuStatus {
  std::string text;
};
struct GpuStopped {
  std::string device;
};
struct BlockMined {
  std::string block_hash;   // 64 lowercase hex digits
  std::string reward_text;  // "{} ORV + {} VUK"
  std::string mode;         // "solo", "pool", "pool_compat_…"
  uint64_t transactions = 0;
  uint32_t height = 0;
};
struct StaleCandidate {
  std::string local_hash;
  std::string active_hash;
  uint32_t height = 0;
};
struct Status {
  std::string text;
};
struct PlanEnded {
  std::string reason;
};
// 0 stopped on request, 1 ended by a permanent error, 2 the worker returned by itself.
struct Finished {
  uint8_t code = 0;
};

}  // namespace miner_event

// The alternatives in their declaration order; the index is what the per-frame logic switches on.
using MinerEvent =
    std::variant<miner_event::PayoutResolved, miner_event::HashingStarted, miner_event::CpuRate,
                 miner_event::GpuStarted, miner_event::GpuRate, miner_event::GpuStatus,
                 miner_event::GpuStopped, miner_event::BlockMined, miner_event::StaleCandidate,
                 miner_event::Status, miner_event::PlanEnded, miner_event::Finished>;

// The events the per-frame logic still applies while a stop was requested.
bool miner_event_kept_while_stopping(const MinerEvent& event);

}  // namespace orv::desktop
