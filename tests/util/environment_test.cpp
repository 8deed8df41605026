/*
 * Checks how a scoped environment is installed, nested and undone, and who keeps its clock alive.
 * A scope built from a function edits a copy of the current settings, while one built from an
 * Environment replaces them whole. Readers hold shared pointers, so what they took stays valid
 * after the scope has ended.
 */
#include "util/environment.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/clock.h"

namespace orv {
namespace {

std::shared_ptr<ManualClock> clock_at(int64_t unix_secs) {
  auto clock = std::make_shared<ManualClock>();
  clock->set_unix_secs(unix_secs);
  return clock;
}

TEST(ScopedEnvironment, InnerScopesKeepWhatTheyDoNotNameAndRestoreInReverseOrder) {
  const std::shared_ptr<const Environment> before = environment();
  {
    ScopedEnvironment outer([](Environment& e) { e.wall_clock = clock_at(100); });
    {
      ScopedEnvironment inner([](Environment& e) { e.wallet_seal_key_path = "/keys/seal"; });
      EXPECT_EQ(wall_clock()->now_unix_secs(), 100);
      EXPECT_EQ(environment()->wallet_seal_key_path, "/keys/seal");
      {
        // A whole environment replaces everything, the outer clock too.
        ScopedEnvironment whole(Environment{});
        // A null clock in the environment shows that the value 100 from the outer scope was not
        // inherited.
        EXPECT_EQ(environment()->wall_clock, nullptr);
        EXPECT_TRUE(environment()->wallet_seal_key_path.empty());
      }
      EXPECT_EQ(wall_clock()->now_unix_secs(), 100);
      EXPECT_EQ(environment()->wallet_seal_key_path, "/keys/seal");
    }
    EXPECT_EQ(wall_clock()->now_unix_secs(), 100);
    EXPECT_TRUE(environment()->wallet_seal_key_path.empty());
  }
  // Compares pointers, not contents: the very object that was installed before the scopes has to
  // come back.
  EXPECT_EQ(environment(), before);
  EXPECT_GT(wall_clock()->now_unix_secs(), 1'700'000'000);
}

TEST(ScopedEnvironment, AHeldEnvironmentOutlivesItsScope) {
  std::weak_ptr<ManualClock> watched;
  std::shared_ptr<const Environment> held;
  {
    auto clock = clock_at(7);
    watched = clock;
    // The move gives up the local handle, so the weak pointer can tell whether the environment
    // still owns the clock.
    ScopedEnvironment scope([&](Environment& e) { e.wall_clock = std::move(clock); });
    held = environment();
  }
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(held->wall_clock->now_unix_secs(), 7);
  held.reset();
  EXPECT_TRUE(watched.expired());
}

// A storage worker that took the clock while a test's environment was installed still reads it
// after the test has replaced the environment and dropped its own handle.
TEST(WallClock, AReaderKeepsTheClockAliveAfterItsEnvironmentIsReplaced) {
  std::weak_ptr<ManualClock> watched;
  std::shared_ptr<const WallClock> reader;
  {
    auto clock = clock_at(7);
    watched = clock;
    ScopedEnvironment scope([&](Environment& e) { e.wall_clock = std::move(clock); });
    reader = wall_clock();
  }
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(reader->now_unix_secs(), 7);
  // The global clock is already another one, so the reader's pointer is what keeps the old clock
  // alive until the reset below.
  EXPECT_NE(wall_clock(), reader);
  reader.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace orv
