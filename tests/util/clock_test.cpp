#include "util/clock.h"

#include <gtest/gtest.h>

#include <memory>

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
  set_wall_clock_for_tests(clock);
  for (const Case& c : cases) {
    *clock = ManualClock(c.nanos);
    EXPECT_EQ(unix_time_now(), c.secs) << c.nanos;
  }
  set_wall_clock_for_tests(nullptr);
}

}  // namespace
}  // namespace orv
