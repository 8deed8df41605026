/*
 * Reads frames from a peer on a separate thread while the owner does other work. run() reads,
 * keep() queues each outcome and decides whether reading goes on, and next() hands the queue to
 * the owner in order. The queue, `ended_` and `owner_waiting_` are shared under one mutex, while
 * `done_` tells the reader to stop at its next outcome. A started read is ended with finish(),
 * which returns a frame, or abandon(), which cancels it.
 */
#include "p2p/transport/frame_prefetch.h"

#include "platform/thread.h"

namespace orv::p2p {
namespace {

// A read that timed out with nothing, as opposed to a link that failed.
bool is_quiet_read(const Error& error) {
  return error.kind() == ErrorKind::kTimedOut || error.kind() == ErrorKind::kWouldBlock;
}

// Any error counts as passed, so a cancelled context also ends the wait.
bool deadline_passed(MonotonicInstant deadline) {
  Result<std::chrono::nanoseconds> left = operation_time_remaining(deadline);
  return !left.ok() || left->count() <= 0;
}

}  // namespace

void SessionWakeup::set(std::atomic<bool>& flag) {
  {
    // Storing under the mutex means a waiter that tests the flag under it cannot miss the change
    // between its test and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    flag.store(true);
  }
  changed_.notify_all();
}

bool FramePrefetch::start() {
  // The context belongs to the calling thread, so it is copied here and installed again in run().
  context_ = current_operation_context();
  // The parent's tokens still stop the read; a free slot takes the one that abandons it.
  if (!context_.second_cancel_token) {
    context_.second_cancel_token = stop_;
  } else if (!context_.first_cancel_token) {
    context_.first_cancel_token = stop_;
  }
  Result<std::thread> thread = platform::spawn_named_thread("orv-sync-prefetch", [this] { run(); });
  if (!thread.ok()) return false;
  thread_ = std::move(thread).value();
  return true;
}

Result<WireMessage> FramePrefetch::finish() {
  // Set before the join: from now on a quiet read is delivered and an announcement no longer
  // prolongs the reading, so the thread ends with its next outcome. After the join no lock is
  // needed. The queue must still hold a frame that next() has not taken.
  done_.store(true);
  thread_.join();
  Result<WireMessage> first = std::move(frames_.front());
  frames_.clear();
  return first;
}

Result<WireMessage> FramePrefetch::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Lets the reader deliver a quiet read as the answer, so this wait ends with a timeout error if
  // the peer stays silent. Call only while exhausted() is false, as nothing is queued after the
  // end.
  owner_waiting_ = true;
  arrived_.wait(lock, [this] { return !frames_.empty(); });
  owner_waiting_ = false;
  Result<WireMessage> frame = std::move(frames_.front());
  frames_.pop_front();
  // Once reading has ended the flag stays set, even with an empty queue.
  if (frames_.empty() && !ended_) ready_.store(false);
  return frame;
}

bool FramePrefetch::exhausted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_ && frames_.empty();
}

size_t FramePrefetch::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

bool FramePrefetch::keep(Result<WireMessage> frame) {
  // `run` points into `frame`, so the tests on it come before the frame is moved into the queue.
  // Without `run_from_` no chain counts as another run, and the first one ends the reading.
  const auto* run = frame.ok() ? std::get_if<msg::Chain>(&*frame) : nullptr;
  const bool other_run = run != nullptr && run_from_ && run->start_height != *run_from_ &&
                         other_runs_ < kOtherRunsBeforeRun;
  if (other_run) ++other_runs_;
  const bool mempool = reach_ == Reach::kThroughToRun && frame.ok() &&
                       std::holds_alternative<msg::Mempool>(*frame) && mempools_ < kMempoolsBeforeRun;
  if (mempool) ++mempools_;
  const bool announcement = reach_ == Reach::kThroughToRun && frame.ok() && !done_.load() &&
                            (std::holds_alternative<msg::Inv>(*frame) ||
                             std::holds_alternative<msg::Ping>(*frame) ||
                             std::holds_alternative<msg::Pong>(*frame) ||
                             std::holds_alternative<msg::Addr>(*frame) ||
                             std::holds_alternative<msg::PeerList>(*frame) || other_run || mempool);
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(frame));
    // The limit counts this frame too: the one that fills the queue to kFramesBeforeRun ends the
    // reading, even if it is an announcement.
    more = announcement && frames_.size() < kFramesBeforeRun;
    ended_ = !more;
    if (wakeup_ == nullptr) ready_.store(true);
  }
  arrived_.notify_all();
  // Called after the queue's mutex is released, so the two locks are not nested.
  if (wakeup_ != nullptr) wakeup_->set(ready_);
  return more;
}

void FramePrefetch::abandon() {
  // Does nothing if the thread never started or was already joined.
  if (!thread_.joinable()) return;
  done_.store(true);
  stop_.set();
  thread_.join();
}

void FramePrefetch::run() {
  OperationScope scope(context_);
  const std::optional<MonotonicInstant> deadline = context_.deadline;
  for (;;) {
    Result<WireMessage> frame = read_frame(reader_, limit_);
    if (!frame.ok() && is_quiet_read(frame.error())) {
      // A quiet read is normally dropped and the read repeated. It is delivered, and so ends the
      // reading, when the owner is finishing or waiting on an empty queue, or when the deadline
      // has passed. Other failures go straight to keep().
      bool deliver = done_.load() || (deadline && deadline_passed(*deadline));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Frames already queued are the owner's next answer; a quiet read only ends a wait
        // for nothing.
        if (!frames_.empty() && !done_.load()) continue;
        deliver = deliver || owner_waiting_;
      }
      if (!deliver) continue;
    }
    if (!keep(std::move(frame))) return;
  }
}

}  // namespace orv::p2p
