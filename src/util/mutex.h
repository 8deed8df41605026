#pragma once
// A mutex that remembers a failed holder. C++ has no poisoning of its own: a holder whose
// work fails half-way marks the guard, and every later lock reports "<name> mutex poisoned".

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "util/result.h"

namespace orv {

class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), lock_(std::move(other.lock_)) {
      other.owner_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    // Marks the mutex poisoned: the protected state may be half-changed.
    void poison() { if (owner_) owner_->poisoned_.store(true); }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  enum class TryState { kLocked, kBusy, kPoisoned };

  explicit PoisonMutex(std::string name) : name_(std::move(name)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  const std::string& name() const { return name_; }
  bool is_poisoned() const { return poisoned_.load(); }
  // Error text of this mutex when poisoned.
  Error poisoned_error() const { return Error(name_ + " mutex poisoned"); }

  // Waits for the mutex; fails when a holder poisoned it.
  Result<Guard> lock();
  // Waits for the mutex even when poisoned, and clears the mark: for state whose every value
  // is valid, where the caller reports `was_poisoned` and repairs what it owns.
  Guard lock_and_recover(bool& was_poisoned);
  // One attempt; `state` tells why no guard came back.
  std::optional<Guard> try_lock(TryState* state = nullptr);

 private:
  std::string name_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace orv
