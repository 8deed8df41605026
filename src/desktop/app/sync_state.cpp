/*
 * Keeps the latest sync observation of the process in one slot behind a mutex, next to a set of
 * atomic flags. A publisher replaces the record under the lock and readers take a copy.
 */
#include "desktop/app/sync_state.h"

#include "util/mutex.h"

namespace orv::desktop {
namespace {

struct Slot {
  PoisonMutex mutex{"sync observation"};
  std::optional<SyncObservation> value;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

SyncWorkerFlags& sync_worker_flags() {
  static SyncWorkerFlags flags;
  return flags;
}

std::optional<SyncObservation> read_sync_observation() {
  auto guard = slot().mutex.lock();
  if (!guard.ok()) return std::nullopt;
  return slot().value;
}

uint64_t last_observed_sync_height() {
  auto observation = read_sync_observation();
  return observation ? observation->sequence : 0;
}

uint64_t publish_sync_observation(SyncObservation observation) {
  bool was_poisoned = false;
  auto guard = slot().mutex.lock_and_recover(was_poisoned);
  uint64_t previous = slot().value ? slot().value->sequence : 0;
  // The caller's own sequence is overwritten: after 7 comes 8. At UINT64_MAX the number stays
  // instead of wrapping to 0, the answer for an empty slot.
  observation.sequence = previous == UINT64_MAX ? previous : previous + 1;
  slot().value = std::move(observation);
  return slot().value->sequence;
}

void reset_sync_observation_for_tests() {
  bool was_poisoned = false;
  auto guard = slot().mutex.lock_and_recover(was_poisoned);
  slot().value.reset();
}

}  // namespace orv::desktop
