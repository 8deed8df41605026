#include "util/clock.h"

#include <atomic>
#include <chrono>

namespace orv {
namespace {

class SystemClock : public WallClock {
 public:
  int64_t now_unix_nanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

std::shared_ptr<const WallClock>& installed() {
  static std::shared_ptr<const WallClock> clock;
  return clock;
}

}  // namespace

const WallClock& wall_clock() {
  static const SystemClock system;
  auto clock = std::atomic_load(&installed());
  // Tests keep their clock alive for as long as it is installed.
  return clock ? *clock : system;
}

uint32_t unix_time_now() {
  const int64_t secs = wall_clock().now_unix_secs();
  if (secs < 0) return 0;
  return secs > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(secs);
}

void set_wall_clock_for_tests(std::shared_ptr<const WallClock> clock) {
  std::atomic_store(&installed(), std::move(clock));
}

}  // namespace orv
