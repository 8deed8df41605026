#include "p2p/transport/frame_prefetch.h"

#include "platform/thread.h"

namespace orv::p2p {
namespace {

// A read that timed out with nothing, as opposed to a link that failed.
bool is_quiet_read(const Error& error) {
  return error.kind() == ErrorKind::kTimedOut || error.kind() == ErrorKind::kWouldBlock;
}

bool deadline_passed(MonotonicInstant deadline) {
  Result<std::chrono::nanoseconds> left = operation_time_remaining(deadline);
  return !left.ok() || left->count() <= 0;
}

}  // namespace

void SessionWakeup::set(std::atomic<bool>& flag) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flag.store(true);
  }
  changed_.notify_all();
}

bool FramePrefetch::start() {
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
  done_.store(true);
  thread_.join();
  return std::move(*frame_);
}

void FramePrefetch::abandon() {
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
    const bool again = !frame.ok() && is_quiet_read(frame.error()) && !done_.load() &&
                       !(deadline && deadline_passed(*deadline));
    if (!again) {
      frame_ = std::move(frame);
      if (wakeup_ != nullptr) {
        wakeup_->set(ready_);
      } else {
        ready_.store(true);
      }
      return;
    }
  }
}

}  // namespace orv::p2p
