#include "platform/user_file_lock.h"

namespace orv::platform {

std::filesystem::path user_file_lock_path(const std::filesystem::path& target) {
  std::filesystem::path lock = target;
  lock += ".lock";
  return lock;
}

Result<UserFileLock> lock_user_file(const std::filesystem::path& target) {
  FileOps& ops = file_ops();
  const std::filesystem::path path = user_file_lock_path(target);
  auto context = [&](Error err) { return Error("lock " + path.string()).caused_by(err); };
  if (auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = ops.create_directories(parent); !made.ok()) return context(made.error());
  }
  auto created = ops.create_exclusive(path);
  if (!created.ok()) return context(created.error());
  int fd = -1;
  if (created->has_value()) {
    fd = **created;
  } else {
    auto opened = ops.open_read(path, kMaxLockFileBytes);
    if (!opened.ok()) return context(opened.error());
    fd = *opened;
  }
  FileHandle file(ops, fd);
  auto locked = ops.lock_exclusive(fd);
  if (!locked.ok()) return context(locked.error());
  return UserFileLock(std::move(file));
}

}  // namespace orv::platform
