// The catch-up writer: nesting on the holding thread, waiting callers first, deadlines,
// cancellation, poisoning and the job parked until the last release.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "sync/run/catch_up_writer.h"

namespace orv::sync {
namespace {

using namespace std::chrono_literals;

MonotonicInstant in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// Spins until `done` holds or a generous deadline passes.
template <typename F>
bool eventually(F done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// What a non-waiting acquisition on a thread of its own gets; that thread lets the writer go
// again, as only the thread that took a lock may.
std::optional<WriterOutcome> outcome_on_another_thread(CatchupWriter& writer) {
  return std::async(std::launch::async, [&writer]() -> std::optional<WriterOutcome> {
           auto got = writer.acquire(false, in(1000ms));
           if (!got.ok()) return std::nullopt;
           return got->outcome();
         }).get();
}

TEST(CatchupWriterTest, TheHoldingThreadNestsAndOnlyTheLastReleaseLetsGo) {
  CatchupWriter writer;
  auto outer = writer.acquire(false, in(1000ms));
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outer->outcome(), WriterOutcome::kAcquired);
  auto inner = writer.acquire(false, in(1000ms));  // no wait, yet not busy
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->outcome(), WriterOutcome::kNested);
  EXPECT_EQ(writer.depth_of_this_thread(), 2u);

  int ran = 0;
  defer_until_writer_released([&ran] { ++ran; });
  release_catchup_writer(*inner);
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(outer->holds_lock());
  // Another thread finds it busy while the outer scope holds it.
  EXPECT_EQ(outcome_on_another_thread(writer), WriterOutcome::kBusy);

  release_catchup_writer(*outer);
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(outer->holds_lock());
  EXPECT_EQ(writer.depth_of_this_thread(), 0u);
  release_catchup_writer(*outer);  // a second release changes nothing
  EXPECT_EQ(writer.depth_of_this_thread(), 0u);

  EXPECT_EQ(outcome_on_another_thread(writer), WriterOutcome::kAcquired);
}

TEST(CatchupWriterTest, ANonWaitingCallerNeverOvertakesAWaitingOne) {
  CatchupWriter writer;
  std::optional<CatchupWriterGuard> holder;
  {
    auto held = writer.acquire(false, in(1000ms));
    ASSERT_TRUE(held.ok());
    holder.emplace(std::move(held).value());
  }
  std::promise<void> release;
  std::atomic<int> waiter_outcome{-1};
  std::thread waiter([&] {
    auto got = writer.acquire(true, in(60000ms));
    waiter_outcome = got.ok() ? static_cast<int>(got->outcome()) : 99;
    release.get_future().wait();
  });
  ASSERT_TRUE(eventually([&] { return writer.waiting() == 1; }));
  holder.reset();  // the lock is free now, yet the waiter comes first
  std::atomic<bool> auto_acquired{false};
  while (waiter_outcome.load() < 0) {
    std::thread([&] {
      auto got = writer.acquire(false, in(1000ms));
      if (got.ok() && got->outcome() == WriterOutcome::kAcquired) auto_acquired = true;
    }).join();
  }
  EXPECT_FALSE(auto_acquired.load());
  EXPECT_EQ(waiter_outcome.load(), static_cast<int>(WriterOutcome::kAcquired));
  release.set_value();
  waiter.join();
  EXPECT_EQ(writer.waiting(), 0u);
}

TEST(CatchupWriterTest, DeadlinesAreBusyAndCancellationIsAnError) {
  CatchupWriter writer;
  auto expired = writer.acquire(true, std::chrono::steady_clock::now() - 1ms);
  ASSERT_TRUE(expired.ok());
  EXPECT_EQ(expired->outcome(), WriterOutcome::kBusy);

  auto held = writer.acquire(false, in(1000ms));
  ASSERT_TRUE(held.ok());
  auto waited = std::async(std::launch::async, [&] {
    return writer.acquire(true, std::chrono::steady_clock::now() + 120ms);
  }).get();
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->outcome(), WriterOutcome::kBusy);
  EXPECT_EQ(writer.waiting(), 0u);

  CancelToken token;
  token.set();
  auto cancelled = std::async(std::launch::async, [&] {
    OperationScope scope(OperationContext{std::nullopt, token, std::nullopt});
    return writer.acquire(true, in(60000ms));
  }).get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), kOperationCancelled);
}

TEST(CatchupWriterTest, APoisonedWriterRefusesEveryLaterCaller) {
  CatchupWriter writer;
  {
    auto held = writer.acquire(false, in(1000ms));
    ASSERT_TRUE(held.ok());
    held->poison();
  }
  auto next = writer.acquire(false, in(1000ms));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), kCatchupWriterPoisoned);
  EXPECT_EQ(writer.depth_of_this_thread(), 0u);
  EXPECT_FALSE(writer.acquire(true, in(1000ms)).ok());  // the lock was not kept
}

}  // namespace
}  // namespace orv::sync
