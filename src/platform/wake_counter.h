#pragma once
// A process-wide counter (Linux eventfd) that any thread can raise to end a poll watching its
// descriptor, for a wait that also watches descriptors it does not own.

namespace orv::platform {

// The counter's descriptor, made on first use and kept for the process (a thread may still
// raise it after its waiter is gone); -1 when it could not be made.
int wake_counter_fd();

// Raises the counter; a counter that is already up wakes the waiter just as well.
void raise_wake_counter();

// Takes the counter back to zero without blocking.
void clear_wake_counter();

}  // namespace orv::platform
