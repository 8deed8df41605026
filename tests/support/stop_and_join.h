#pragma once
// Stopping a process's background workers from a test. The process stop token cannot be
// cleared, so these run in a death-test child ("threadsafe" style: a fresh process that runs
// only the one test) and end it with an exit code that tells the parent what happened.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/thread.h"
#include "util/operation_context.h"

namespace orv::test {

// A one-shot event one thread raises and another waits for.
class Event {
 public:
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // False when `deadline` passed first.
  bool wait(std::chrono::seconds deadline = std::chrono::seconds(120)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Exit codes of the child.
inline constexpr int kJoinDidNotReturn = 3;
inline constexpr int kChildCheckFailed = 4;

// Sets the process stop token and joins every background worker. Returns once the join
// returned; when it has not after `deadline` (generous enough for a sanitizer build: it only
// catches a wait that does not follow the token) the child ends with kJoinDidNotReturn.
inline void stop_process_and_join(std::chrono::seconds deadline = std::chrono::seconds(120)) {
  process_stop_token().set();
  Event joined;
  std::thread joiner([&] {
    platform::join_background_threads();
    joined.raise();
  });
  if (!joined.wait(deadline)) {
    std::fprintf(stderr, "background workers still running after the stop token was set\n");
    std::_Exit(kJoinDidNotReturn);
  }
  joiner.join();
}

// Ends the child: 0 when `ok`, else kChildCheckFailed after printing `what`.
[[noreturn]] inline void exit_child(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "check failed: %s\n", what);
  std::fflush(stderr);
  std::_Exit(ok ? 0 : kChildCheckFailed);
}

}  // namespace orv::test
