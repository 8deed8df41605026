#pragma once
// The next frame of a connection, read and decoded on a thread of its own ("orv-sync-prefetch")
// while the thread that owns the connection works on the frame before it: a catch-up asks for
// the next run of blocks and has it on the way while it validates and saves the current one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "p2p/transport/framing.h"
#include "p2p/wire/wire_message.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::p2p {

// Wakes a thread that waits for one of several flags (a read ahead landing, a save ending).
class SessionWakeup {
 public:
  void set(std::atomic<bool>& flag);
  template <typename Done>
  void wait(Done done) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, done);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Quiet reads are read again until the owner asks for the frame: the peer was not kept
// waiting for an answer before then. The read in flight when it asks is the one the owner
// would have made itself. The reader is the prefetch's alone until finish() or abandon().
class FramePrefetch {
 public:
  // `wakeup` (may be null) is told when the frame is in; it must outlive the prefetch.
  FramePrefetch(FrameReader& reader, uint64_t limit, SessionWakeup* wakeup)
      : reader_(reader), limit_(limit), wakeup_(wakeup) {}
  FramePrefetch(const FramePrefetch&) = delete;
  FramePrefetch& operator=(const FramePrefetch&) = delete;
  ~FramePrefetch() { abandon(); }

  // Starts the read under the calling thread's deadline and cancel tokens. False when no
  // thread could be started: nothing is read ahead then.
  bool start();

  // The run that was asked for ahead of its turn is not wanted after all.
  void drop_run_from(uint32_t from) { unwanted_from_ = from; }
  std::optional<uint32_t> unwanted_from() const { return unwanted_from_; }

  // The frame (or the read's error) is in: finish() returns at once.
  bool ready() const { return ready_.load(); }

  // Waits for the frame (or the read's error).
  Result<WireMessage> finish();

  // The read stops as soon as it can and what it got is dropped. A read that no token of
  // its own can stop ends at its timeout.
  void abandon();

 private:
  void run();

  FrameReader& reader_;
  const uint64_t limit_;
  SessionWakeup* const wakeup_;
  OperationContext context_;
  CancelToken stop_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ready_{false};
  std::optional<uint32_t> unwanted_from_;
  std::optional<Result<WireMessage>> frame_;
  std::thread thread_;
};

}  // namespace orv::p2p
