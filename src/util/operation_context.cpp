/*
 * Keeps one context per thread, which nested steps narrow. Entering merges a request into the
 * current context and returns the previous one, and the caller must restore these in reverse order
 * of entry. Waits then ask for the time left under the merged context.
 */
#include "util/operation_context.h"

#include <algorithm>
#include <thread>

namespace orv {

const CancelToken& process_stop_token() {
  // Allocated once and never freed, so background threads can still read the token while static
  // objects are destroyed at exit.
  static const CancelToken* token = new CancelToken();
  return *token;
}

bool sleep_unless_process_stops(std::chrono::nanoseconds duration) {
  const MonotonicInstant end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (process_stop_token().is_set()) return false;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    // With 450 ms left this sleeps about 200, 200 and 50 ms, and looks at the token before each
    // slice.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kStopTokenSlice));
  }
}
namespace {

thread_local OperationContext t_context;

Status check_tokens(const OperationContext& ctx) {
  if ((ctx.first_cancel_token && ctx.first_cancel_token->is_set()) ||
      (ctx.second_cancel_token && ctx.second_cancel_token->is_set()))
    return Error(std::string(kOperationCancelled), ErrorKind::kInterrupted);
  return {};
}

}  // namespace

const OperationContext& current_operation_context() { return t_context; }

OperationContext enter_operation_deadline(const OperationContext& request) {
  OperationContext previous = t_context;
  OperationContext next = t_context;
  if (request.deadline) {
    // A nested step can only shorten the time: with 5 s left outside, a request for 10 s keeps the
    // 5 s.
    next.deadline = next.deadline ? std::min(*next.deadline, *request.deadline) : request.deadline;
  }
  if (request.first_cancel_token) next.first_cancel_token = request.first_cancel_token;
  if (request.second_cancel_token) next.second_cancel_token = request.second_cancel_token;
  t_context = std::move(next);
  return previous;
}

void restore_operation_deadline(OperationContext saved) { t_context = std::move(saved); }

OperationContext deadline_context(MonotonicInstant deadline) {
  OperationContext context;
  context.deadline = deadline;
  return context;
}

MonotonicInstant earlier_of_context(MonotonicInstant deadline) {
  return t_context.deadline ? std::min(deadline, *t_context.deadline) : deadline;
}

Result<std::chrono::nanoseconds> operation_time_remaining(MonotonicInstant deadline) {
  ORV_TRY(check_tokens(t_context));
  MonotonicInstant effective = t_context.deadline ? std::min(deadline, *t_context.deadline) : deadline;
  auto remaining = effective - std::chrono::steady_clock::now();
  if (remaining <= std::chrono::nanoseconds::zero())
    return Error(std::string(kOperationDeadlineExpired), ErrorKind::kTimedOut);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(remaining);
}

Status check_operation_cancelled() { return check_tokens(t_context); }

}  // namespace orv
