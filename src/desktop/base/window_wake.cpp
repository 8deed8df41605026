/*
 * Holds one process-wide atomic function pointer through which worker threads wake the window.
 */
#include "desktop/base/window_wake.h"

#include <atomic>

namespace orv::desktop {
namespace {
std::atomic<WindowWaker>& waker_slot() {
  static std::atomic<WindowWaker> slot{nullptr};
  return slot;
}
}  // namespace

WindowWaker set_window_waker(WindowWaker waker) { return waker_slot().exchange(waker); }

void wake_window() {
  // A single load keeps the null test and the call on the same pointer.
  if (WindowWaker waker = waker_slot().load()) waker();
}

}  // namespace orv::desktop
