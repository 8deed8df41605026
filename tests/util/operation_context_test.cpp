/*
 * Checks how deadlines and cancel tokens combine when operation scopes nest on one thread and when
 * a context is handed to another. A scope merges its context into the current one while it lives,
 * and its end brings the earlier one back. The check functions then read that current context, so
 * the results depend on which scopes are alive at the call.
 */
#include "util/operation_context.h"

#include <gtest/gtest.h>

#include <thread>

namespace orv {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

OperationContext with_deadline(MonotonicInstant d) {
  OperationContext c;
  c.deadline = d;
  return c;
}

TEST(OperationContext, NestedScopesShortenButNeverExtend) {
  const auto now = Clock::now();
  OperationScope outer(with_deadline(now + seconds(5)));
  {
    // An empty context has no deadline of its own and so must leave the outer one in force.
    OperationScope none(OperationContext{});
    EXPECT_EQ(current_operation_context().deadline, now + seconds(5));
  }
  {
    OperationScope later(with_deadline(now + seconds(10)));
    EXPECT_EQ(current_operation_context().deadline, now + seconds(5));
  }
  {
    OperationScope sooner(with_deadline(now + seconds(1)));
    EXPECT_EQ(current_operation_context().deadline, now + seconds(1));
  }
  EXPECT_EQ(current_operation_context().deadline, now + seconds(5));
}

TEST(OperationContext, TokensAreAddedNotRemovedAndWinOverDeadlines) {
  CancelToken token;
  OperationContext with_token;
  // The context holds a copy of the token, yet the later set() on the original is seen through it,
  // so copies share one flag.
  with_token.first_cancel_token = token;
  OperationScope outer(with_token);
  {
    OperationScope inner(OperationContext{});
    ASSERT_TRUE(current_operation_context().first_cancel_token.has_value());
    EXPECT_TRUE(check_operation_cancelled().ok());
    // With no token set, a limit three hours ahead still leaves time.
    EXPECT_TRUE(operation_time_remaining(Clock::now() + std::chrono::hours(3)).ok());
    token.set();
    auto far = operation_time_remaining(Clock::now() + std::chrono::hours(3));
    ASSERT_FALSE(far.ok());
    EXPECT_EQ(far.error().message(), "mining operation cancelled");
    EXPECT_EQ(far.error().kind(), ErrorKind::kInterrupted);
    // Both reasons to stop hold here, a set token and a passed limit; cancellation is the one
    // reported.
    auto past = operation_time_remaining(Clock::now() - seconds(1));
    EXPECT_EQ(past.error().message(), "mining operation cancelled");
    EXPECT_EQ(check_operation_cancelled().error().message(), "mining operation cancelled");
  }
}

TEST(OperationContext, ExpiredDeadlineAndEmptyThreads) {
  // No scope is alive, so the argument alone decides.
  auto expired = operation_time_remaining(Clock::now() - seconds(1));
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(), "operation deadline expired");
  EXPECT_EQ(expired.error().kind(), ErrorKind::kTimedOut);

  CancelToken token;
  OperationContext parent;
  parent.second_cancel_token = token;
  parent.deadline = Clock::now() + seconds(30);
  OperationScope scope(parent);
  bool helper_started_empty = false, helper_cancelled = false;
  // The capture copies the context on the spawning thread. Read inside the body, it would be the
  // helper's own, which starts empty.
  std::thread helper([&, copy = current_operation_context()] {
    helper_started_empty = !current_operation_context().deadline.has_value() &&
                           check_operation_cancelled().ok();
    OperationScope inherited(copy);
    token.set();
    helper_cancelled = !check_operation_cancelled().ok();
  });
  // The join must come before the two plain bools are read, as nothing else orders the threads.
  helper.join();
  EXPECT_TRUE(helper_started_empty);
  EXPECT_TRUE(helper_cancelled);
  EXPECT_FALSE(check_operation_cancelled().ok());  // the token is shared with the spawner
}

}  // namespace
}  // namespace orv
