#pragma once
// The process-wide state of the embedded node's sync/repair worker: the worker reports only
// through these, and the GUI thread reads them without waiting.

#include <atomic>
#include <cstdint>
#include <optional>

#include "desktop/data/wallet_snapshot.h"

namespace orv::desktop {

struct SyncWorkerFlags {
  std::atomic<bool> sync_worker_running{false};
  std::atomic<uint64_t> sync_worker_started_ms{0};
  std::atomic<bool> manual_repair_requested{false};
};
// The one instance of the process.
SyncWorkerFlags& sync_worker_flags();

// A copy of the last published observation; nothing before the first publication or when a
// publisher failed while holding the slot.
std::optional<SyncObservation> read_sync_observation();
// The published observation's sequence, 0 when there is none.
uint64_t last_observed_sync_height();

// The worker's side: replaces the record whole, with sequence = previous + 1 (saturating).
// Gives the sequence it published.
uint64_t publish_sync_observation(SyncObservation observation);

// Tests only: empties the slot.
void reset_sync_observation_for_tests();

}  // namespace orv::desktop
