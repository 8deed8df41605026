#pragma once
// The cross-process lock of a user's file that several processes may change (the wallet, the
// outbox): an advisory flock on "<file>.lock" beside it, held across load, change and save.
// It adds to the in-process mutex, which still serialises the threads of one process.

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/file_ops.h"
#include "util/result.h"

namespace orv::platform {

class UserFileLock {
 public:
  UserFileLock(UserFileLock&&) noexcept = default;
  UserFileLock& operator=(UserFileLock&&) noexcept = default;
  UserFileLock(const UserFileLock&) = delete;
  UserFileLock& operator=(const UserFileLock&) = delete;

 private:
  friend Result<UserFileLock> lock_user_file(const std::filesystem::path&);
  friend Result<std::optional<UserFileLock>> lock_file_within(const std::filesystem::path&,
                                                              std::chrono::milliseconds);
  explicit UserFileLock(FileHandle file) : file_(std::move(file)) {}
  FileHandle file_;
};

// "<target>.lock" beside `target`.
std::filesystem::path user_file_lock_path(const std::filesystem::path& target);

// Waits until this process holds the lock of `target`, creating the lock file when missing.
// The lock file stays in place: removing it would let two processes lock different files.
// Where the file system has no flock the lock is held in name only.
Result<UserFileLock> lock_user_file(const std::filesystem::path& target);

// Takes the lock of the lock file at `lock_path` itself (created when missing, and left in
// place), for a lock whose holders may keep it for a while: waits at most `patience` for
// another holder, and gives nullopt when that holder kept it all the time. The lock is one
// per open file, so a thread of this process that holds it is waited for like a process.
Result<std::optional<UserFileLock>> lock_file_within(const std::filesystem::path& lock_path,
                                                     std::chrono::milliseconds patience);

}  // namespace orv::platform
