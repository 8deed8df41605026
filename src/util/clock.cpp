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

const WallClock& system_wall_clock() {
  static const SystemClock system;
  return system;
}

}  // namespace

const WallClock& wall_clock() {
  const std::shared_ptr<const Environment> env = environment();
  // An installed environment keeps its clock alive for as long as it is installed.
  return env->wall_clock ? *env->wall_clock : system_wall_clock();
}

uint32_t unix_time_now() {
  const int64_t secs = wall_clock().now_unix_secs();
  if (secs < 0) return 0;
  return secs > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(secs);
}

}  // namespace orv
