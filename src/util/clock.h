#pragma once
// The wall clock every component reads: the environment's (util/environment.h).

#include <cstdint>
#include <memory>

namespace orv {

class WallClock {
 public:
  virtual ~WallClock() = default;
  // Nanoseconds since the Unix epoch.
  virtual int64_t now_unix_nanos() const = 0;
  int64_t now_unix_secs() const { return now_unix_nanos() / 1'000'000'000; }
};

// The environment's clock, the system clock unless another was installed. The caller's handle
// keeps the clock alive while it reads, even if the environment is replaced meanwhile.
std::shared_ptr<const WallClock> wall_clock();
// The process clock in whole Unix seconds as u32: 0 before 1970, 4294967295 past 2106.
uint32_t unix_time_now();

// A clock that stays where a test puts it. Nanoseconds in 64 bits reach about 292 years on
// either side of 1970; settings beyond that stop at the end instead of wrapping.
class ManualClock : public WallClock {
 public:
  static constexpr int64_t kNanosPerSec = 1'000'000'000;
  static constexpr int64_t kMaxNanos = INT64_MAX;
  static constexpr int64_t kMinNanos = INT64_MIN;

  explicit ManualClock(int64_t unix_nanos = 0) : nanos_(unix_nanos) {}
  int64_t now_unix_nanos() const override { return nanos_; }
  void set_unix_secs(int64_t secs) {
    if (secs > kMaxNanos / kNanosPerSec) nanos_ = kMaxNanos;
    else if (secs < kMinNanos / kNanosPerSec) nanos_ = kMinNanos;
    else nanos_ = secs * kNanosPerSec;
  }
  void advance_nanos(int64_t delta) {
    int64_t sum = 0;
    nanos_ = __builtin_add_overflow(nanos_, delta, &sum) ? (delta > 0 ? kMaxNanos : kMinNanos)
                                                         : sum;
  }

 private:
  int64_t nanos_;
};

}  // namespace orv
