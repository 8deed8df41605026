/*
 * Picks the clock for the process and narrows its reading to a saturated 32-bit Unix time.
 */
#include "util/clock.h"

#include <chrono>

#include "util/environment.h"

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

std::shared_ptr<const WallClock> system_wall_clock() {
  // Owns nothing: the system clock lives as long as the process.
  static const SystemClock system;
  // The aliasing constructor with an empty owner gives a handle without a reference count, so
  // dropping the last copy does not delete the static.
  return std::shared_ptr<const WallClock>(std::shared_ptr<const WallClock>(), &system);
}

}  // namespace

std::shared_ptr<const WallClock> wall_clock() {
  // Holding env keeps its wall_clock member alive until the returned handle is copied.
  const std::shared_ptr<const Environment> env = environment();
  return env->wall_clock ? env->wall_clock : system_wall_clock();
}

uint32_t unix_time_now() {
  const int64_t secs = wall_clock()->now_unix_secs();
  if (secs < 0) return 0;
  return secs > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(secs);
}

}  // namespace orv
