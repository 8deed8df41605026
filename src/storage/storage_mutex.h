#pragma once
// The process-wide storage mutex: it serialises every storage writer of the process (commits,
// full-generation writes, the wallet and outbox files). Across processes the writer lock file
// does the same job.

#include <optional>

#include "util/mutex.h"

namespace orv::storage {

using StorageGuard = PoisonMutex::Guard;

// The mutex itself, for the readers that try it once instead of waiting.
PoisonMutex& storage_mutex();

// Takes the mutex, trying every 10 ms and giving up with the operation's error when the
// calling thread's operation is cancelled. Fails with "storage mutex poisoned".
Result<StorageGuard> lock_storage_mutex();

}  // namespace orv::storage
