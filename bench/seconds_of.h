#pragma once
// Wall time of one call, for the benches that alternate a measured case with its floor.

#include <chrono>
#include <functional>

namespace orv::bench {

// Seconds `fn` took, on the steady clock.
inline double seconds_of(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace orv::bench
