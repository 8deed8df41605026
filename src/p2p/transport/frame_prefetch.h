#pragma once
// The next frame of a connection, read and decoded on a thread of its own ("orv-sync-prefetch")
// while the thread that owns the connection works on the frame before it: a catch-up asks for
// the next run of blocks and has it on the way while it validates and saves the current one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
//
// Read through to a run (for a session that asked for one): an announcement, a keep-alive or
// a gossip of addresses (inv, ping, pong, addr, peer_list) that comes before the run is
// queued and reading goes on, up to kFramesBeforeRun of them, since a peer announces its tip
// beside every answer (and its addresses on a new session) and the run would otherwise wait
// in the socket, the peer blocked on sending it, until the owner is through. So is one run from another
// height when the prefetch knows where the awaited run starts: a peer that pushed a run to a
// node that asked for it as well answers the request with the same run again, before the run
// asked for next. So is one mempool: a new session asks the peer for its mempool, and the
// answer comes between the run the peer pushed and the one asked for next. The owner takes
// the frames in order with next(); the reader is the prefetch's until exhausted() or abandon().
inline constexpr size_t kFramesBeforeRun = 8;
inline constexpr size_t kOtherRunsBeforeRun = 1;
inline constexpr size_t kMempoolsBeforeRun = 1;

class FramePrefetch {
 public:
  enum class Reach { kOneFrame, kThroughToRun };
  // `wakeup` (may be null) is told when the frame is in; it must outlive the prefetch.
  // `run_from`: where the run read through to starts, when known.
  FramePrefetch(FrameReader& reader, uint64_t limit, SessionWakeup* wakeup, Reach reach = Reach::kOneFrame,
                std::optional<uint32_t> run_from = std::nullopt)
      : reader_(reader), limit_(limit), wakeup_(wakeup), reach_(reach), run_from_(run_from) {}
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

  // Waits for the frame (or the read's error); one read through to a run gives only its
  // first frame this way.
  Result<WireMessage> finish();

  // The next frame read ahead, waiting for it. While none is queued, a quiet read ends the
  // reading and is the answer, as the owner's own read would have been.
  Result<WireMessage> next();
  // Nothing is queued and nothing more will be read: the owner reads the socket again.
  bool exhausted();
  // Frames read ahead and not yet taken.
  size_t queued();

  // The read stops as soon as it can and what it got is dropped. A read that no token of
  // its own can stop ends at its timeout.
  void abandon();

 private:
  void run();

  // Queues a frame read; true when reading goes on.
  bool keep(Result<WireMessage> frame);

  FrameReader& reader_;
  const uint64_t limit_;
  SessionWakeup* const wakeup_;
  const Reach reach_;
  const std::optional<uint32_t> run_from_;
  size_t other_runs_ = 0;  // on the reading thread
  size_t mempools_ = 0;    // on the reading thread
  OperationContext context_;
  CancelToken stop_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ready_{false};
  std::optional<uint32_t> unwanted_from_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Result<WireMessage>> frames_;
  bool ended_ = false;         // under mutex_: the thread reads no more
  bool owner_waiting_ = false;  // under mutex_
  std::thread thread_;
};

}  // namespace orv::p2p
