/*
 * Keeps a mutex-guarded count that each LiveWorker raises when made and lowers when destroyed,
 * with wait_idle sleeping until it reads zero.
 */
#include "desktop/base/live_workers.h"

namespace orv::desktop {

void ThreadCount::add() {
  std::lock_guard lock(mutex_);
  ++count_;
}

void ThreadCount::remove() {
  {
    std::lock_guard lock(mutex_);
    --count_;
  }
  // Sent after unlocking, so a waiter may already have seen zero and returned; the object must
  // still exist here.
  ended_.notify_all();
}

size_t ThreadCount::running() {
  std::lock_guard lock(mutex_);
  return count_;
}

bool ThreadCount::wait_idle(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, patience, [&] { return count_ == 0; });
}

LiveWorker::LiveWorker(ThreadCount& count) : count_(count) { count_.add(); }
LiveWorker::~LiveWorker() { count_.remove(); }

ThreadCount& live_worker_count() {
  // Allocated and never deleted, so late threads can still call remove.
  static auto* count = new ThreadCount;
  return *count;
}

std::shared_ptr<LiveWorker> start_live_worker() { return std::make_shared<LiveWorker>(live_worker_count()); }

size_t live_workers() { return live_worker_count().running(); }
bool wait_for_live_workers(std::chrono::milliseconds patience) { return live_worker_count().wait_idle(patience); }

}  // namespace orv::desktop
