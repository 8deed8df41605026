/*
 * Covers error chaining, early return and move-only values in Result, then a mutex that reports
 * poisoning as an error. Two small functions, one calling the other, show which context text an
 * error picks up on its way out.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/mutex.h"

namespace orv {
namespace {

Result<int> half(int v) {
  if (v % 2) return Error("odd value");
  return v / 2;
}

Result<int> quarter(int v) {
  // A failure returns from here with the context added. The second call adds none, so 5 fails as
  // "first half: odd value", while 6 halves to 3 and then fails as plain "odd value".
  ORV_ASSIGN_OR_RETURN(int h, half(v).context("first half"));
  return half(h);
}

TEST(Result, ContextChainsOutermostFirst) {
  Error e = Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.full_text(), "outer: middle: inner");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().full_text(), "odd value");
  EXPECT_EQ(quarter(5).error().full_text(), "first half: odd value");
  Error caused = Error("failed to read x").caused_by(Error("No such file"));
  EXPECT_EQ(caused.full_text(), "failed to read x: No such file");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(3);
  ASSERT_TRUE(r.ok());
  // The result must be an rvalue here, since a unique_ptr can only be moved out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 3);
  Status s = Error("bad");
  EXPECT_EQ(std::move(s).context("step").error().full_text(), "step: bad");
  EXPECT_TRUE(ok_status().ok());
}

TEST(PoisonMutex, PoisonedHolderIsReported) {
  PoisonMutex m("storage");
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    PoisonMutex::TryState state;
    EXPECT_FALSE(m.try_lock(&state).has_value());
    EXPECT_EQ(state, PoisonMutex::TryState::kBusy);
    // Marks the mutex through the guard, which releases it at the end of the block. The lock below
    // then gets an error instead of waiting.
    g->poison();
  }
  auto again = m.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "storage mutex poisoned");
  PoisonMutex::TryState state;
  EXPECT_FALSE(m.try_lock(&state).has_value());
  EXPECT_EQ(state, PoisonMutex::TryState::kPoisoned);
}

}  // namespace
}  // namespace orv
