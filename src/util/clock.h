#pragma once
// The wall clock every component reads, replaceable in tests.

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

// The process clock: the system clock unless a test installed another.
const WallClock& wall_clock();
// The process clock in whole Unix seconds as u32: 0 before 1970, 4294967295 past 2106.
uint32_t unix_time_now();

// Installs `clock` for the whole process (nullptr restores the system clock). Tests only.
void set_wall_clock_for_tests(std::shared_ptr<const WallClock> clock);

// A clock that stays where a test puts it.
class ManualClock : public WallClock {
 public:
  explicit ManualClock(int64_t unix_nanos = 0) : nanos_(unix_nanos) {}
  int64_t now_unix_nanos() const override { return nanos_; }
  void set_unix_secs(int64_t secs) { nanos_ = secs * 1'000'000'000; }
  void advance_nanos(int64_t delta) { nanos_ += delta; }

 private:
  int64_t nanos_;
};

}  // namespace orv
