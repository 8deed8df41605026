#pragma once
// The per-thread operation context: a deadline and two cancel tokens that every bounded step
// installs for its duration, so that nested waits stop at the earliest enclosing deadline and
// as soon as a token is set. Long replays poll it with check_operation_cancelled().

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "util/result.h"

namespace orv {

using MonotonicInstant = std::chrono::steady_clock::time_point;

// A shared flag; setting it cancels all work running under any context that carries it.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // A token over a flag someone else sets too (a mining plan's stop flag).
  explicit CancelToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  void set() const { flag_->store(true); }
  bool is_set() const { return flag_->load(); }
  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.flag_ == b.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Set when the process begins to exit: work left running in the background carries it, so
// that its waits end before the process joins it.
const CancelToken& process_stop_token();

// The longest a background wait sleeps before it looks at the process stop token again.
inline constexpr std::chrono::milliseconds kStopTokenSlice{200};

// Sleeps for `duration` in slices of at most kStopTokenSlice; false as soon as the process
// stop token is set (before or during the sleep).
bool sleep_unless_process_stops(std::chrono::nanoseconds duration);

struct OperationContext {
  std::optional<MonotonicInstant> deadline;
  std::optional<CancelToken> first_cancel_token;
  std::optional<CancelToken> second_cancel_token;
};

inline constexpr std::string_view kOperationCancelled = "mining operation cancelled";
inline constexpr std::string_view kOperationDeadlineExpired = "operation deadline expired";

// The calling thread's context (empty until something is entered).
const OperationContext& current_operation_context();

// Installs the combination of the current context and `request` (the earlier deadline; the
// request's tokens where it has them, else the current ones) and returns the previous context.
OperationContext enter_operation_deadline(const OperationContext& request);

// Installs `saved` unchanged.
void restore_operation_deadline(OperationContext saved);

// A context that carries only `deadline`.
OperationContext deadline_context(MonotonicInstant deadline);

// The earlier of `deadline` and the calling thread's context deadline.
MonotonicInstant earlier_of_context(MonotonicInstant deadline);

// Time left until the earlier of `deadline` and the context's deadline. Fails with
// "mining operation cancelled" (interrupted) when a token is set, before looking at time, and
// with "operation deadline expired" (timed out) when no time is left.
Result<std::chrono::nanoseconds> operation_time_remaining(MonotonicInstant deadline);

// "mining operation cancelled" when either token of the calling thread's context is set.
Status check_operation_cancelled();

// Enters a context for the lifetime of the scope and restores the previous one on every exit.
class OperationScope {
 public:
  explicit OperationScope(const OperationContext& request)
      : saved_(enter_operation_deadline(request)) {}
  ~OperationScope() { restore_operation_deadline(std::move(saved_)); }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  OperationContext saved_;
};

}  // namespace orv
