/*
 * Checks how clock readings behave at the ends of their integer ranges. Nanosecond times are read
 * back through the installed environment as u32 seconds, and a manual clock is set and advanced
 * past the int64 limits, where it has to stop instead of wrapping.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/environment.h"

namespace orv {
namespace {

TEST(UnixTimeNow, WholeSecondsClampedToU32) {
  struct Case {
    int64_t nanos;
    uint32_t secs;
  };
  const Case cases[] = {
      {-5'000'000'000, 0},
      {0, 0},
      {1'999'999'999, 1},
      {int64_t{4294967295} * 1'000'000'000, 4294967295u},
      {int64_t{4294967296} * 1'000'000'000, 4294967295u},
  };
  auto clock = std::make_shared<ManualClock>();
  ScopedEnvironment env([&](Environment& e) { e.wall_clock = clock; });
  // The environment shares this clock object, so assigning through the pointer changes what
  // unix_time_now reads without a new scope.
  for (const Case& c : cases) {
    *clock = ManualClock(c.nanos);
    EXPECT_EQ(unix_time_now(), c.secs) << c.nanos;
  }
}

TEST(ManualClock, SettingsPastTheRangeStopAtItsEnds) {
  const int64_t max_secs = INT64_MAX / 1'000'000'000;
  struct Case {
    int64_t secs;
    int64_t nanos;
  };
  const Case cases[] = {
      {max_secs, max_secs * 1'000'000'000},
      {max_secs + 1, INT64_MAX},
      {int64_t{1} << 40, INT64_MAX},
      {INT64_MAX, INT64_MAX},
      {-max_secs, -max_secs * 1'000'000'000},
      {INT64_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    clock.set_unix_secs(c.secs);
    EXPECT_EQ(clock.now_unix_nanos(), c.nanos) << c.secs;
  }
  ManualClock clock(INT64_MAX - 5);
  clock.advance_nanos(10);
  EXPECT_EQ(clock.now_unix_nanos(), INT64_MAX);
  // The four nanoseconds cut off above are not remembered: stepping back 10 counts from INT64_MAX
  // itself.
  clock.advance_nanos(-10);
  EXPECT_EQ(clock.now_unix_nanos(), INT64_MAX - 10);
  ManualClock early(INT64_MIN + 5);
  early.advance_nanos(-10);
  EXPECT_EQ(early.now_unix_nanos(), INT64_MIN);
}

}  // namespace
}  // namespace orv
