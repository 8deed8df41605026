#pragma once
// Named threads. Linux keeps 15 bytes of a thread name, so the OS gets the first 15 and the
// full name stays with the thread for messages.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "util/result.h"

namespace orv::platform {

// Starts `body` on a new thread called `name`. Fails with the system's text when the thread
// cannot be created.
Result<std::thread> spawn_named_thread(std::string name, std::function<void()> body);

// The full name of the calling thread ("" for a thread we did not start).
const std::string& current_thread_name();

// Sets the calling thread's name (the OS sees the first 15 bytes).
void set_current_thread_name(std::string name);

// Runs `job(i)` for every i below `count` on the calling thread and up to `helpers` threads
// called `name`, each taking the next i not yet taken; returns once every job has run and
// no helper is inside one any more. With no helper (or none that could start or was free)
// the caller runs them all, in order. The first exception a job throws is rethrown here
// once the others stopped; the jobs not yet taken then never run. The helpers are threads
// kept for later calls, until the process ends.
void run_spread(size_t count, unsigned helpers, const std::string& name,
                const std::function<void(size_t)>& job);

// Starts `body` on a named thread that outlives its caller but never the process: instead of
// being detached it stays registered until join_background_threads() joins it. Finished ones
// are joined as new ones start, so the register stays small.
Status spawn_background_thread(std::string name, std::function<void()> body);

// Stack of a thread that serves one short, bounded job (one request): small enough that the
// C library keeps finished stacks for the next thread instead of unmapping each one, which
// would flush every core's TLB per connection.
inline constexpr size_t kShortJobStackBytes = size_t{512} << 10;

// As above, on a stack of `stack_bytes` (raised to the system minimum).
Status spawn_sized_background_thread(std::string name, std::function<void()> body,
                                     size_t stack_bytes);

// Joins every background thread, including those started by one of them while this waits;
// when it returns none runs. The caller first makes them stop waiting (their stop token).
// Never called from a background thread.
void join_background_threads();

// Background threads started and not yet finished.
size_t running_background_threads();

}  // namespace orv::platform
