#pragma once
// Atomic replacement of whole files: a reader sees the old file or the new one, never a part.
// One writer serves every file of the node; a small options record says how it flushes, which
// mode the new file has and how its errors read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/file_ops.h"
#include "util/result.h"

namespace orv::storage {

// Whose error texts a failed replacement gives.
enum class ReplacementTexts {
  kStorageFile,  // "create T", "replace T", "install replacement T"
  kStateFile,    // "create temporary state file T", "install replacement state T"
};

struct AtomicWriteOptions {
  // Mode of the new file from its creation on: never wider, even for a moment.
  uint32_t mode = platform::kDefaultFileMode;
  // Content above this size is renamed into place without being flushed first.
  uint64_t flush_limit = UINT64_MAX;
  // The file is flushed whatever its size, and its directory after the rename; a failed
  // directory flush fails the write (the file is in place, its durability is not known).
  bool always_flush = false;
  // The directory is not flushed after the rename: the caller renames more files into it and
  // flushes it once for all of them, before anything that must not become durable first.
  bool defer_directory_flush = false;
  // Name part of the temporary when the target's own name is not UTF-8 text.
  std::string_view fallback_name = "orv-zad";
  ReplacementTexts texts = ReplacementTexts::kStorageFile;
};

// The options of user files several processes change (wallet, outbox): owner-only, always
// flushed with their directory.
AtomicWriteOptions user_file_write_options();

// Name part of temporary and backup names: the target's final component, `fallback` when it
// is not UTF-8 text (or there is none).
std::string replacement_name_part(const std::filesystem::path& target,
                                  std::string_view fallback = "orv-zad");
// Wall-clock nanoseconds since the epoch, 0 before it; raised past the last stamp when another
// thread of this process took that one in the same nanosecond, so that two threads never
// name their temporaries alike.
uint64_t replacement_stamp();
// "." + name + "." + pid + "." + stamp + ".tmp", beside the target.
std::filesystem::path temporary_path_for(const std::filesystem::path& target,
                                         std::string_view name_part, uint64_t stamp);
// The same with ".bak".
std::filesystem::path backup_path_for(const std::filesystem::path& target,
                                      std::string_view name_part, uint64_t stamp);

// Removes the temporaries of `target` (the names temporary_path_for makes for it) whose writer
// process is gone for certain: a writer killed between creating and renaming leaves one. Those
// of a live process, or one the system will not tell about, stay; nothing else is touched.
// Best effort: a directory that cannot be listed is left as it is.
void remove_stale_temporaries(const std::filesystem::path& target, std::string_view name_part);

// Fills the new file; gives the number of bytes it wrote. It may write in pieces.
using AtomicFileProducer = std::function<Result<uint64_t>(platform::FileHandle& file)>;

// A temporary beside its target, filled but neither flushed nor renamed yet: for a writer that
// flushes several files in one round (sync_files_together) before it renames any of them.
// Dropped before install(), it is closed and removed.
class PendingReplacement {
 public:
  PendingReplacement(PendingReplacement&& other) noexcept;
  PendingReplacement& operator=(PendingReplacement&&) = delete;
  PendingReplacement(const PendingReplacement&) = delete;
  ~PendingReplacement();

  // The temporary, open for writing and flushing until install().
  platform::FileHandle& file() { return file_; }
  // The length `produce` gave.
  uint64_t size() const { return size_; }
  // Closes the temporary and renames it over the target (moving an old target aside when a
  // plain rename fails); flushes nothing. On failure the temporary is removed.
  Status install();

 private:
  friend Result<PendingReplacement> prepare_replacement(const std::filesystem::path&,
                                                        const AtomicWriteOptions&,
                                                        const AtomicFileProducer&);
  PendingReplacement() = default;
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::string name_;
  uint64_t stamp_ = 0;
  ReplacementTexts texts_ = ReplacementTexts::kStorageFile;
  platform::FileHandle file_;
  uint64_t size_ = 0;
  bool pending_ = false;
};

// The first steps of write_file_atomic: creates the target's directory when missing, removes
// the target's stale temporaries and lets `produce` fill a new temporary beside `target`.
Result<PendingReplacement> prepare_replacement(const std::filesystem::path& target,
                                               const AtomicWriteOptions& options,
                                               const AtomicFileProducer& produce);

// A flush (of a file, of a directory) that runs on a thread of its own while the caller goes
// on, so that the disk serves it together with the caller's next one instead of after it; or
// another step the caller need not wait for yet (a check). Runs in the caller's thread when no
// thread can be started. Destruction waits for it.
class BackgroundSync {
 public:
  explicit BackgroundSync(std::function<Status()> sync, const char* thread_name = "orv-flush");
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;
  ~BackgroundSync();
  // Waits for the flush and gives its result (once).
  Status wait();

 private:
  std::thread thread_;
  Status result_;
};

// Creates the target's directory when missing, removes the target's stale temporaries, lets
// `produce` fill a new temporary file beside `target`, flushes it (see the options) and renames it over `target`. Gives the
// length written; on failure `target` keeps its old content and no temporary remains. The
// caller serialises writers of the same file.
Result<uint64_t> write_file_atomic(const std::filesystem::path& target,
                                   const AtomicWriteOptions& options,
                                   const AtomicFileProducer& produce);
Result<uint64_t> write_file_atomic(const std::filesystem::path& target,
                                   const AtomicWriteOptions& options, std::string_view bytes);

// The engine's files (pointers, state files, status): always flushed, default options; the
// bytes count as written by the process.
Result<uint64_t> write_storage_file_atomic(const std::filesystem::path& target,
                                           std::string_view bytes);

}  // namespace orv::storage
