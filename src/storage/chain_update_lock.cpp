/*
 * Names the lock file of a data directory and waits a bounded time for it, turning a timeout into
 * an error a user can act on.
 */
#include "storage/chain_update_lock.h"

#include <fmt/format.h>

namespace orv::storage {

std::filesystem::path chain_update_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / "chain-update.lock";
}

Result<platform::UserFileLock> lock_chain_update(const config::Config& config,
                                                 std::chrono::milliseconds patience) {
  const std::filesystem::path path = chain_update_lock_path(config.node.data_dir);
  ORV_ASSIGN_OR_RETURN(std::optional<platform::UserFileLock> lock,
                       platform::lock_file_within(path, patience));
  // An empty optional means the patience ran out; failures of the locking itself have already
  // returned above.
  if (!lock) {
    // The cast drops fractions, so a patience of 1500 ms is reported as 1 s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(patience).count();
    return Error(fmt::format("{} (it holds {} for more than {} s); try again once it has finished",
                             kChainUpdateBusy, path.string(), seconds));
  }
  return std::move(*lock);
}

}  // namespace orv::storage
