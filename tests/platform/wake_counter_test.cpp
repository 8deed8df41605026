// The counter a frame loop's wait watches: a raise from another thread must end a poll at
// once, and a clear must leave nothing that would end the next poll early.

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "platform/wake_counter.h"

namespace orv::platform {
namespace {

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeCounter, ARaiseFromAnotherThreadEndsTheWaitAndAClearTakesItBack) {
  const int fd = wake_counter_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd, wake_counter_fd());
  clear_wake_counter();
  EXPECT_FALSE(readable(fd, 0));

  std::thread raiser([] {
    raise_wake_counter();
    raise_wake_counter();  // a second raise before the wait sees it changes nothing
  });
  // The deadline only bounds a broken counter; a working one ends the poll as soon as raised.
  EXPECT_TRUE(readable(fd, 60'000));
  raiser.join();
  clear_wake_counter();
  EXPECT_FALSE(readable(fd, 0));
  clear_wake_counter();  // clearing a counter at zero must not block
  EXPECT_FALSE(readable(fd, 0));
}

}  // namespace
}  // namespace orv::platform
