/*
 * Each way of locking hands out a guard that owns the lock, so the mutex stays held until the
 * guard is destroyed. Poisoning leaves it unlocked but refused.
 */
#include "util/mutex.h"

namespace orv {

Result<PoisonMutex::Guard> PoisonMutex::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (poisoned_.load()) return poisoned_error();
  return Guard(this, std::move(lock));
}

PoisonMutex::Guard PoisonMutex::lock_and_recover(bool& was_poisoned) {
  std::unique_lock<std::mutex> lock(mutex_);
  was_poisoned = poisoned_.exchange(false);
  return Guard(this, std::move(lock));
}

std::optional<PoisonMutex::Guard> PoisonMutex::try_lock(TryState* state) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another holder has the mutex, so this reading may be outdated at once.
    if (state) *state = poisoned_.load() ? TryState::kPoisoned : TryState::kBusy;
    return std::nullopt;
  }
  if (poisoned_.load()) {
    if (state) *state = TryState::kPoisoned;
    return std::nullopt;
  }
  if (state) *state = TryState::kLocked;
  return Guard(this, std::move(lock));
}

}  // namespace orv
