#pragma once
// The frame loop's idle wait and its wake-up from other threads. GLFW's own empty event goes
// through the X connection, where it can be read into Xlib's queue while a frame runs and then
// no longer ends the wait that follows (the answer would wait out the whole idle pace), so the
// wait watches a counter of its own beside the X connection. Kept apart from the toolkit
// because Xlib's header defines names (Status, None, Bool) the rest of the program uses.

namespace orv::desktop::gui {

// The waker to install once the window is open (called on its thread): it ends the current or
// the next wait (safe from any thread).
using IdleWaker = void (*)();
IdleWaker idle_wait_waker();

// Waits for input, a wake-up or `seconds` passing, whichever comes first, then takes the
// window's events (GLFW's own wait when there is no X display or no counter).
void wait_for_events(double seconds);

}  // namespace orv::desktop::gui
