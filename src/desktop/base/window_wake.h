#pragma once
// How a worker's answer reaches an idle window: the window waits for toolkit events, so every
// send (and every last sender going away) wakes it through the function the window installed.
// Safe from any thread; without an installed function nothing happens.

namespace orv::desktop {

using WindowWaker = void (*)();
// The previous function; nullptr removes it.
WindowWaker set_window_waker(WindowWaker waker);
void wake_window();

}  // namespace orv::desktop
