#pragma once
// The process-wide catch-up writer: every run that may change the chain through
// synchronisation holds it. It is re-entrant for the thread that holds it, and callers that
// wait for it are served before callers that must not wait, so a waiting manual or mining
// run is never overtaken by an automatic one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "config/config.h"
#include "sync/run/sync_report.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::sync {

// How long the holder of the catch-up writer waits for a live chain another thread holds for
// a moment (a reader's copy, the publisher's swap) before a snapshot fails as busy.
inline constexpr std::chrono::milliseconds kBusyChainPatience{1000};

inline constexpr std::string_view kCatchupWriterPoisoned = "catch-up writer mutex poisoned";
// Pause between two tries of a waiting caller.
inline constexpr std::chrono::milliseconds kCatchupWriterRetry{50};

class CatchupWriter;

enum class WriterOutcome { kAcquired, kNested, kBusy };

// The result of one acquisition: the lock itself (kAcquired), a marker of a nested
// acquisition by the holding thread (kNested), or nothing (kBusy). Releasing it is
// release_catchup_writer; the destructor does that for a guard still outstanding.
class CatchupWriterGuard {
 public:
  CatchupWriterGuard() = default;
  CatchupWriterGuard(CatchupWriterGuard&& other) noexcept;
  CatchupWriterGuard& operator=(CatchupWriterGuard&& other) noexcept;
  CatchupWriterGuard(const CatchupWriterGuard&) = delete;
  CatchupWriterGuard& operator=(const CatchupWriterGuard&) = delete;
  ~CatchupWriterGuard();

  WriterOutcome outcome() const { return outcome_; }
  bool holds_lock() const { return lock_.owns_lock(); }
  // The protected work failed half-way: the writer is poisoned when this guard lets it go.
  void poison() { poison_ = true; }

 private:
  friend class CatchupWriter;
  friend void leave_sync_scope(CatchupWriterGuard& guard);
  friend void release_catchup_writer(CatchupWriterGuard& guard);
  void release_lock();

  CatchupWriter* writer_ = nullptr;
  WriterOutcome outcome_ = WriterOutcome::kBusy;
  std::unique_lock<std::mutex> lock_;
  bool in_scope_ = false;  // still counted in the thread's depth
  bool poison_ = false;
};

class CatchupWriter {
 public:
  CatchupWriter() = default;
  CatchupWriter(const CatchupWriter&) = delete;
  CatchupWriter& operator=(const CatchupWriter&) = delete;

  // The one writer of the process.
  static CatchupWriter& process();

  // Takes the writer before `deadline` (the earlier of it and the thread's deadline):
  // kNested at once when this thread holds it already; without `wait`, kBusy when another
  // caller waits or holds it; with `wait`, retries every 50 ms. A passed deadline is kBusy;
  // a cancelled context fails with its error; a poisoned writer fails.
  Result<CatchupWriterGuard> acquire(bool wait, MonotonicInstant deadline);

  // Acquisitions by the calling thread not yet left.
  uint32_t depth_of_this_thread() const;
  // Callers waiting right now.
  uint64_t waiting() const { return waiting_.load(); }
  // Another thread holds the writer or waits for it (a guess: the answer may be stale as
  // soon as it is given).
  bool held_elsewhere();
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  friend class CatchupWriterGuard;
  friend void leave_sync_scope(CatchupWriterGuard& guard);
  uint32_t& depth_slot() const;

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<uint64_t> waiting_{0};
};

// acquire on the process-wide writer.
Result<CatchupWriterGuard> acquire_catchup_writer(bool wait, MonotonicInstant deadline);

// Leaves one level of the thread's nesting; the last level lets the lock go and then starts
// the chain diffusion the thread parked meanwhile.
void leave_sync_scope(CatchupWriterGuard& guard);
// leave_sync_scope, then lets the guard's lock go if it still holds it.
void release_catchup_writer(CatchupWriterGuard& guard);

// Parks one job on the calling thread (a later one replaces it) to run when the thread's
// last writer scope ends.
void defer_until_writer_released(std::function<void()> job);
// The chain-diffusion parker of the process environment: parks `job` as above and gives true
// while the calling thread holds the process-wide writer; false (the job is not taken)
// otherwise.
bool park_while_writer_held(std::function<void()> job);

// Opens a strategy's run: takes the writer (with `wait` as given) within min(max(budget,
// 1000), 30000) ms and the budget, reads the local chain and begins the report. Busy marks
// the report busy and gives a kBusy guard.
Result<CatchupWriterGuard> begin_sync_session(const config::Config& config, SyncReport& report,
                                              uint64_t budget_ms, bool wait,
                                              std::string_view label,
                                              CatchupWriter& writer = CatchupWriter::process());

}  // namespace orv::sync
