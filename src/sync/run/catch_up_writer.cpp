/*
 * Serialises catch-up runs with one mutex, a count of waiting callers and a per-thread nesting
 * depth. An outermost acquire takes the mutex and sets the depth to 1; nested ones only raise it.
 * Leaving the last level unlocks first and then runs the job parked on that thread. Depths and the
 * parked job are thread-local and need no lock, so a guard has to be released on the thread that
 * acquired it.
 */
#include "sync/run/catch_up_writer.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "storage/readonly_load.h"

namespace orv::sync {
namespace {

// Depth per writer of the calling thread; a thread rarely knows more than one writer.
struct DepthEntry {
  const CatchupWriter* writer;
  uint32_t depth;
};
thread_local std::vector<DepthEntry> t_depths;
thread_local std::function<void()> t_deferred_job;

void run_deferred_job() {
  if (!t_deferred_job) return;
  // Moved out before the call, so the slot is free again and a job may park a successor without
  // destroying the function that is running.
  std::function<void()> job = std::move(t_deferred_job);
  t_deferred_job = nullptr;
  job();
}

}  // namespace

// The reference points into a vector that grows when the thread meets another writer; do not keep
// it across such a lookup.
uint32_t& CatchupWriter::depth_slot() const {
  for (DepthEntry& entry : t_depths) {
    if (entry.writer == this) return entry.depth;
  }
  t_depths.push_back(DepthEntry{this, 0});
  return t_depths.back().depth;
}

uint32_t CatchupWriter::depth_of_this_thread() const { return depth_slot(); }

bool CatchupWriter::held_elsewhere() {
  // Must come before try_lock: trying a std::mutex the thread already owns is undefined behaviour.
  if (depth_slot() > 0) return false;
  if (waiting_.load() > 0) return true;
  if (!mutex_.try_lock()) return true;
  mutex_.unlock();
  return false;
}

CatchupWriter& CatchupWriter::process() {
  static CatchupWriter writer;
  return writer;
}

// Clearing the source's writer and scope flag makes its destructor do nothing, so one acquisition
// is counted down once.
CatchupWriterGuard::CatchupWriterGuard(CatchupWriterGuard&& other) noexcept
    : writer_(std::exchange(other.writer_, nullptr)),
      outcome_(other.outcome_),
      lock_(std::move(other.lock_)),
      in_scope_(std::exchange(other.in_scope_, false)),
      poison_(other.poison_) {}

CatchupWriterGuard& CatchupWriterGuard::operator=(CatchupWriterGuard&& other) noexcept {
  if (this != &other) {
    // The guard's own acquisition is left first; otherwise its level would stay in the thread's
    // depth for good.
    release_catchup_writer(*this);
    writer_ = std::exchange(other.writer_, nullptr);
    outcome_ = other.outcome_;
    lock_ = std::move(other.lock_);
    in_scope_ = std::exchange(other.in_scope_, false);
    poison_ = other.poison_;
  }
  return *this;
}

CatchupWriterGuard::~CatchupWriterGuard() { release_catchup_writer(*this); }

void CatchupWriterGuard::release_lock() {
  if (!lock_.owns_lock()) return;
  // Set while the mutex is still held, so the next caller to lock it sees the flag in acquire.
  if (poison_ && writer_) writer_->poisoned_.store(true);
  lock_.unlock();
}

Result<CatchupWriterGuard> CatchupWriter::acquire(bool wait, MonotonicInstant deadline) {
  OperationScope scope(OperationContext{deadline, std::nullopt, std::nullopt});
  auto remaining = operation_time_remaining(deadline);
  if (!remaining.ok()) {
    // A default guard carries kBusy, so running out of time is a normal result and not an error.
    if (remaining.error().kind() == ErrorKind::kTimedOut) return CatchupWriterGuard{};
    return std::move(remaining).error();
  }
  uint32_t& depth = depth_slot();
  CatchupWriterGuard guard;
  guard.writer_ = this;
  // Decided before the mutex is touched, since locking it again would be undefined. The nested
  // guard owns no lock, only a level.
  if (depth > 0) {
    if (depth < std::numeric_limits<uint32_t>::max()) ++depth;
    guard.outcome_ = WriterOutcome::kNested;
    guard.in_scope_ = true;
    return guard;
  }
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (wait) {
    // Announced before the first try and kept through the sleeps, so callers that do not wait
    // stand back even if the mutex is free between two tries. Each way out of the loop must take
    // it off again.
    waiting_.fetch_add(1);
    for (;;) {
      auto left = operation_time_remaining(deadline);
      if (!left.ok()) {
        waiting_.fetch_sub(1);
        if (left.error().kind() == ErrorKind::kTimedOut) return CatchupWriterGuard{};
        return std::move(left).error();
      }
      if (lock.try_lock()) break;
      // Never sleeps past the deadline: with 20 ms left the pause is 20 ms, not 50.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(*left, kCatchupWriterRetry));
    }
    waiting_.fetch_sub(1);
  } else if (waiting_.load() > 0 || !lock.try_lock()) {
    return CatchupWriterGuard{};
  }
  if (poisoned_.load()) {
    lock.unlock();
    return Error(std::string(kCatchupWriterPoisoned));
  }
  // Raised only once the lock is held and the writer is known to be usable; the earlier returns
  // leave the depth at 0.
  depth = 1;
  guard.outcome_ = WriterOutcome::kAcquired;
  guard.lock_ = std::move(lock);
  guard.in_scope_ = true;
  return guard;
}

Result<CatchupWriterGuard> acquire_catchup_writer(bool wait, MonotonicInstant deadline) {
  return CatchupWriter::process().acquire(wait, deadline);
}

void leave_sync_scope(CatchupWriterGuard& guard) {
  if (!guard.in_scope_ || !guard.writer_) return;
  // Cleared first, so a second call, such as the destructor's after an explicit release, changes
  // nothing.
  guard.in_scope_ = false;
  uint32_t& depth = guard.writer_->depth_slot();
  if (depth == 0) return;
  --depth;
  if (depth != 0) return;
  guard.release_lock();
  guard.outcome_ = WriterOutcome::kNested;
  // Runs last, with depth 0 and the mutex free, so the job can acquire the writer itself.
  run_deferred_job();
}

void release_catchup_writer(CatchupWriterGuard& guard) {
  leave_sync_scope(guard);
  guard.release_lock();
}

void defer_until_writer_released(std::function<void()> job) { t_deferred_job = std::move(job); }

bool park_while_writer_held(std::function<void()> job) {
  if (CatchupWriter::process().depth_of_this_thread() == 0) return false;
  defer_until_writer_released(std::move(job));
  return true;
}

Result<CatchupWriterGuard> begin_sync_session(const config::Config& config, SyncReport& report,
                                              uint64_t budget_ms, bool wait,
                                              std::string_view label, CatchupWriter& writer) {
  const auto now = std::chrono::steady_clock::now();
  // The cap of 10^12 ms is 10^18 ns, which still fits a signed 64-bit nanosecond count; a huge
  // budget would overflow the addition below.
  const uint64_t capped = std::min<uint64_t>(budget_ms, 1'000'000'000'000ULL);
  OperationScope outer(OperationContext{now + std::chrono::milliseconds(capped), std::nullopt,
                                        std::nullopt});
  // A budget of 60000 waits at most 30000 ms. One of 200 gives 1000 here, but the outer scope
  // still ends the wait after 200.
  const uint64_t inner_ms = std::min<uint64_t>(std::max<uint64_t>(budget_ms, 1000), 30000);
  ORV_ASSIGN_OR_RETURN(CatchupWriterGuard guard,
                       writer.acquire(wait, now + std::chrono::milliseconds(inner_ms)));
  if (guard.outcome() == WriterOutcome::kBusy) {
    report_set_busy(report, label);
    return guard;
  }
  // Read while the writer is held, so the report starts from a chain no other catch-up run is
  // changing.
  auto chain = storage::load_chain_snapshot(config);
  if (!chain.ok()) {
    release_catchup_writer(guard);
    return std::move(chain).error();
  }
  begin_sync_report(report, label, *chain);
  return guard;
}

}  // namespace orv::sync
