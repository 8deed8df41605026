#pragma once
// The cross-process writer lock "WRITE.lock" and the lock-file record it shares with the
// legacy export lease. A holder keeps the file open under an advisory flock for as long as
// it holds it: the flock tells a live owner from a dead one and makes a stale takeover safe.
// Lock files are created and judged only under the gate of their directory, so that a file
// nobody holds is known to be left by a dead process, however young it is.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <optional>

#include "platform/file_ops.h"
#include "storage/data_dir.h"
#include "util/result.h"

namespace orv::storage {

// A lock file whose holder cannot be proven gone may be taken over once untouched this long.
inline constexpr int64_t kLockStaleAgeSecs = 900;

// Writes "pid={} created_at_unix={}\n" for this process and the current time.
Status write_lock_record(platform::FileHandle& file);

// Whether the owner of the lock file at `path` still holds it. A missing or unreadable
// file has none. Only where the file system keeps no flock is the recorded pid asked about.
bool is_lock_owner_alive(const std::filesystem::path& path);

// A lock file this process created and holds. Dropping it removes the file (when it is
// still the one created) and ends the flock.
class HeldLockFile {
 public:
  HeldLockFile(HeldLockFile&&) noexcept = default;
  HeldLockFile& operator=(HeldLockFile&&) noexcept;
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;
  ~HeldLockFile() { release(); }

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<std::optional<HeldLockFile>> create_lock_file(const std::filesystem::path&);
  HeldLockFile(std::filesystem::path path, platform::FileHandle file, platform::FileInfo info)
      : path_(std::move(path)), file_(std::move(file)), info_(info) {}
  void release();

  std::filesystem::path path_;
  platform::FileHandle file_;
  platform::FileInfo info_;
};

// The advisory lock of a directory whose lock files are created, locked and recorded, or
// judged stale, only by its holder. Each creator holds its new file's flock before it lets the
// gate go, so a lock file that nobody holds, seen by the gate's holder, has a dead creator.
// The gate is never removed and is held for a few file calls only.
class LockFileGate {
 public:
  // False where the file system keeps no flock on the directory: the age rules decide alone.
  bool held() const { return dir_.is_open(); }

 private:
  friend Result<LockFileGate> enter_lock_file_gate(const std::filesystem::path&);
  explicit LockFileGate(platform::FileHandle dir) : dir_(std::move(dir)) {}
  platform::FileHandle dir_;
};

// Waits for the gate of the existing directory `dir`.
Result<LockFileGate> enter_lock_file_gate(const std::filesystem::path& dir);

// Creates the lock file exclusively, locks it and writes the record. nullopt when the file
// exists. An error of the record write removes the new file first. The caller holds the gate
// of the file's directory.
Result<std::optional<HeldLockFile>> create_lock_file(const std::filesystem::path& path);

enum class StaleLock { kActive, kRemoved };

// Decides whether an existing lock file is stale and, if so, removes it while holding its
// flock, so that no second process can remove a lock that replaced it meanwhile. The error is
// the removal's. Stale at once: a file nobody holds whose record is ours or, under a held gate,
// empty (its creator died before the record). Otherwise stale only when untouched for
// kLockStaleAgeSecs with no live owner (no flock support, or a file without our record).
Result<StaleLock> remove_if_stale(const std::filesystem::path& path, const LockFileGate& gate);

// The guard of the writer lock. Hold it for the whole state-changing step.
class ZadWriterLock {
 public:
  const std::filesystem::path& path() const { return held_.path(); }

 private:
  friend Result<ZadWriterLock> acquire_zad_writer_lock(const DataDirPaths&);
  explicit ZadWriterLock(HeldLockFile held) : held_(std::move(held)) {}
  HeldLockFile held_;
};

// Takes "WRITE.lock" of the engine directory or fails at once; waits only for the gate, which
// another writer holds for a few file calls.
Result<ZadWriterLock> acquire_zad_writer_lock(const DataDirPaths& paths);

// Whether `error` (or the cause it wraps) is the active-lock failure: a live writer holds the
// lock now, and a caller that may wait can try again once it is released.
bool is_writer_lock_busy(const Error& error);

// How long a command waits for a running node's commit on the same data directory.
inline constexpr std::chrono::seconds kWriterBusyPatience{60};

// As retry_while_writer_busy below, and also while `also_retry` says of the failure that the step
// saved nothing and may start over (say, a save refused because another process committed a
// block after the step's load).
template <typename Attempt, typename Retryable>
auto retry_while_writer_busy_or(Attempt attempt, Retryable also_retry,
                                std::chrono::milliseconds patience = kWriterBusyPatience)
    -> decltype(attempt()) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto result = attempt();
    if (result.ok() ||
        !(is_writer_lock_busy(result.error()) || also_retry(result.error())) ||
        std::chrono::steady_clock::now() >= deadline)
      return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs `attempt` (a step that ends in a commit and can start over from a fresh load) again
// while it fails only because another live process holds the writer lock, for up to
// `patience`; gives its last result.
template <typename Attempt>
auto retry_while_writer_busy(Attempt attempt,
                             std::chrono::milliseconds patience = kWriterBusyPatience)
    -> decltype(attempt()) {
  return retry_while_writer_busy_or(attempt, [](const Error&) { return false; }, patience);
}

}  // namespace orv::storage
