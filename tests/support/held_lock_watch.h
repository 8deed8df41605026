#pragma once
// File operations that tell a test when a try of an advisory lock found it held elsewhere, so
// that the test lets the holder go only once a waiter has really waited.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/file_ops.h"

namespace orv::test {

class HeldLockWatch : public platform::ForwardingFileOps {
 public:
  HeldLockWatch() : ForwardingFileOps(platform::posix_file_ops()) {}

  Result<platform::FileLockState> try_lock(int fd, bool exclusive) override {
    Result<platform::FileLockState> state = base().try_lock(fd, exclusive);
    if (state.ok() && *state == platform::FileLockState::kHeldElsewhere) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++held_seen_;
      seen_.notify_all();
    }
    return state;
  }

  // Waits until `times` tries in all have found a lock held; false when that took longer than
  // `deadline` (a waiter that never came).
  bool wait_until_held_seen(int times, std::chrono::seconds deadline = std::chrono::minutes(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, deadline, [&] { return held_seen_ >= times; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable seen_;
  int held_seen_ = 0;
};

}  // namespace orv::test
