#pragma once
// Worker threads that the program starts and does not join. Each holds a token from before its
// start until its body has ended, so that the program's end can wait for them: a worker still
// running while the process's statics are destroyed would work on freed state.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace orv::desktop {

// Running threads of one kind. Its owners never destroy it: a thread may end after the
// statics have gone.
class ThreadCount {
 public:
  void add();
  void remove();
  size_t running();
  // True once none runs; false when `patience` passed first.
  bool wait_idle(std::chrono::milliseconds patience);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  size_t count_ = 0;
};

// Counts one running thread from its making until its destruction.
class LiveWorker {
 public:
  explicit LiveWorker(ThreadCount& count);
  ~LiveWorker();
  LiveWorker(const LiveWorker&) = delete;
  LiveWorker& operator=(const LiveWorker&) = delete;

 private:
  ThreadCount& count_;
};

// The program's workers. The token is shared, so that it fits a copyable thread body; the
// worker counts until the last copy goes.
ThreadCount& live_worker_count();
std::shared_ptr<LiveWorker> start_live_worker();

size_t live_workers();
bool wait_for_live_workers(std::chrono::milliseconds patience);

}  // namespace orv::desktop
