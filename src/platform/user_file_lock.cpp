/*
 * Opens or creates a lock file, then locks it through its descriptor, either blocking or polling
 * until a deadline. Both ways move the open handle into the returned UserFileLock, so the lock
 * stays tied to that object. Errors carry the lock file's path.
 */
#include "platform/user_file_lock.h"

#include <thread>

namespace orv::platform {
namespace {

// The lock file, created when missing; its parent directories too.
Result<FileHandle> open_lock_file(FileOps& ops, const std::filesystem::path& path) {
  auto context = [&](Error err) { return Error("lock " + path.string()).caused_by(err); };
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = ops.create_directories(parent); !made.ok()) return context(made.error());
  }
  // Success without a descriptor leads to opening the file already there, so processes racing to
  // create it end up on the same file.
  auto created = ops.create_exclusive(path);
  if (!created.ok()) return context(created.error());
  if (created->has_value()) return FileHandle(ops, **created);
  auto opened = ops.open_read(path, kMaxLockFileBytes);
  if (!opened.ok()) return context(opened.error());
  return FileHandle(ops, *opened);
}

}  // namespace

std::filesystem::path user_file_lock_path(const std::filesystem::path& target) {
  std::filesystem::path lock = target;
  // Appends to the file name and keeps its extension: wallet.dat gives wallet.dat.lock.
  lock += ".lock";
  return lock;
}

Result<UserFileLock> lock_user_file(const std::filesystem::path& target) {
  FileOps& ops = file_ops();
  const std::filesystem::path path = user_file_lock_path(target);
  ORV_ASSIGN_OR_RETURN(FileHandle file, open_lock_file(ops, path));
  auto locked = ops.lock_exclusive(file.fd());
  if (!locked.ok()) return Error("lock " + path.string()).caused_by(locked.error());
  return UserFileLock(std::move(file));
}

Result<std::optional<UserFileLock>> lock_file_within(const std::filesystem::path& lock_path,
                                                     std::chrono::milliseconds patience) {
  FileOps& ops = file_ops();
  ORV_ASSIGN_OR_RETURN(FileHandle file, open_lock_file(ops, lock_path));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto state = ops.try_lock(file.fd(), /*exclusive=*/true);
    if (!state.ok()) return Error("lock " + lock_path.string()).caused_by(state.error());
    if (*state != FileLockState::kHeldElsewhere)
      return std::optional<UserFileLock>(UserFileLock(std::move(file)));
    // Tested only after a failed try, so a patience of zero still makes one attempt; with 25 ms,
    // tries come at about 0, 10, 20 and 30 ms.
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<UserFileLock>();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace orv::platform
