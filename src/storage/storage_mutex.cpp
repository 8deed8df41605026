#include "storage/storage_mutex.h"

#include <chrono>
#include <thread>

#include "util/operation_context.h"

namespace orv::storage {

PoisonMutex& storage_mutex() {
  static PoisonMutex mutex("storage");
  return mutex;
}

Result<StorageGuard> lock_storage_mutex() {
  // Polling rather than blocking lets a cancelled operation give up within about 10 ms.
  for (;;) {
    ORV_TRY(check_operation_cancelled());
    PoisonMutex::TryState state;
    std::optional<StorageGuard> guard = storage_mutex().try_lock(&state);
    if (guard) return std::move(*guard);
    if (state == PoisonMutex::TryState::kPoisoned) return storage_mutex().poisoned_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orv::storage
