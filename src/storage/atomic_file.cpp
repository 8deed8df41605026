#include "storage/atomic_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <thread>

#include "platform/file_ops.h"
#include "platform/thread.h"
#include "records/markers.h"
#include "storage/storage_counters.h"
#include "util/clock.h"

namespace orv::storage {
namespace {

std::filesystem::path sibling(const std::filesystem::path& target, const std::string& name) {
  return target.parent_path() / name;
}

// The directory whose entry a rename of `target` changes.
std::filesystem::path directory_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

bool state_texts(const AtomicWriteOptions& options) {
  return options.texts == ReplacementTexts::kStateFile;
}

Error create_error(const AtomicWriteOptions& options, const std::filesystem::path& temporary,
                   Error cause) {
  const char* what = state_texts(options) ? "create temporary state file " : "create ";
  return Error(what + temporary.string()).caused_by(std::move(cause));
}

// Installs the flushed temporary file as `target`, moving an old target aside when a plain
// rename fails. Never removes `temporary`.
Status install(platform::FileOps& ops, const AtomicWriteOptions& options,
               const std::filesystem::path& temporary, const std::filesystem::path& target,
               std::string_view name, uint64_t stamp) {
  const bool state = state_texts(options);
  auto first = ops.rename(temporary, target);
  if (first.ok()) return {};
  // Only a regular file is moved aside: a directory or a device at the target is not ours
  // to displace.
  auto existing = ops.stat(target);
  if (!existing.ok() || existing->kind != platform::FileKind::kRegular) {
    if (state)
      return Error(fmt::format("replace {} with {}", target.string(), temporary.string()))
          .caused_by(first.error());
    return Error("replace " + target.string()).caused_by(first.error());
  }
  const auto backup = backup_path_for(target, name, stamp);
  if (auto aside = ops.rename(target, backup); !aside.ok()) {
    const std::string text =
        state ? fmt::format("move existing state {} aside after rename failure: {}",
                            target.string(), first.error().full_text())
              : fmt::format("move existing {} aside after replacement failure: {}",
                            target.string(), first.error().full_text());
    return Error(text).caused_by(aside.error());
  }
  if (auto installed = ops.rename(temporary, target); !installed.ok()) {
    (void)ops.rename(backup, target);
    return Error((state ? "install replacement state " : "install replacement ") + target.string())
        .caused_by(installed.error());
  }
  (void)ops.remove(backup);
  return {};
}

// Taken before main: a temporary bearing our own pid but clearly older than this comes from an
// earlier process that had the same id (a container's first process has the same pid every
// run). File times lag the clock by a tick, so only one older by a second counts.
const int64_t kProcessStartNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();

// Whether the writer of a temporary is gone for certain.
bool owner_gone(uint32_t owner, const platform::FileInfo& info) {
  constexpr int64_t kFileTimeSlackNanos = 1'000'000'000;
  if (owner == platform::current_process_id())
    return info.modified_unix_nanos < kProcessStartNanos - kFileTimeSlackNanos;
  return platform::process_is_running(owner) == std::optional<bool>(false);
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's pid of a temporary name of `name`, nullopt for every other name.
std::optional<uint32_t> temporary_owner(std::string_view entry, std::string_view name) {
  const std::string prefix = fmt::format(".{}.", name);
  constexpr std::string_view kSuffix = ".tmp";
  if (entry.size() <= prefix.size() + kSuffix.size() || !entry.starts_with(prefix) ||
      !entry.ends_with(kSuffix))
    return std::nullopt;
  std::string_view middle = entry.substr(prefix.size(), entry.size() - prefix.size() - kSuffix.size());
  const size_t dot = middle.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view pid = middle.substr(0, dot);
  if (!all_digits(pid) || !all_digits(middle.substr(dot + 1)) || pid.size() > 10)
    return std::nullopt;
  const uint64_t value = std::stoull(std::string(pid));
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& target, std::string_view name_part) {
  platform::FileOps& ops = platform::file_ops();
  const auto dir = directory_of(target);
  auto listed = ops.list_directory(dir);
  if (!listed.ok()) return;
  for (const platform::DirectoryEntry& entry : *listed) {
    const std::optional<uint32_t> owner = temporary_owner(entry.name, name_part);
    if (!owner || !entry.info || entry.info->kind != platform::FileKind::kRegular) continue;
    if (owner_gone(*owner, *entry.info)) (void)ops.remove(dir / entry.name);
  }
}

AtomicWriteOptions user_file_write_options() {
  AtomicWriteOptions options;
  options.mode = platform::kOwnerOnlyFileMode;
  options.always_flush = true;
  return options;
}

std::string replacement_name_part(const std::filesystem::path& target, std::string_view fallback) {
  std::string name = target.filename().native();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  if (name.empty() || name == "." || name == ".." || !protocols::is_valid_utf8(bytes))
    return std::string(fallback);
  return name;
}

uint64_t replacement_stamp() {
  // Two threads replacing the same file read the clock in the same nanosecond often enough,
  // on a loaded machine, that their temporaries would share a name and the second writer
  // would fail on the first one's file. So a time at or below the last stamp gets the next
  // one, unless it is that stamp again and the same thread took it: one thread never holds two
  // temporaries of a file at once, so a thread's repeated stamps at one time stay the clock's.
  // A clock set back by more than a second starts the count again rather than leaving its
  // readers in the future.
  constexpr uint64_t kClockSetBackNanos = 1'000'000'000;
  static std::mutex guard;
  static bool any_taken = false;
  static uint64_t last = 0;
  static std::thread::id last_taker;
  const int64_t nanos = wall_clock()->now_unix_nanos();
  uint64_t stamp = nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(guard);
  if (any_taken && stamp <= last && last - stamp < kClockSetBackNanos) {
    if (stamp == last && self == last_taker) return stamp;
    stamp = last + 1;
  }
  any_taken = true;
  last = stamp;
  last_taker = self;
  return stamp;
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target,
                                         std::string_view name_part, uint64_t stamp) {
  return sibling(target, fmt::format(".{}.{}.{}.tmp", name_part,
                                     platform::current_process_id(), stamp));
}

std::filesystem::path backup_path_for(const std::filesystem::path& target,
                                      std::string_view name_part, uint64_t stamp) {
  return sibling(target, fmt::format(".{}.{}.{}.bak", name_part,
                                     platform::current_process_id(), stamp));
}

PendingReplacement::PendingReplacement(PendingReplacement&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      name_(std::move(other.name_)),
      stamp_(other.stamp_),
      texts_(other.texts_),
      file_(std::move(other.file_)),
      size_(other.size_),
      pending_(other.pending_) {
  other.pending_ = false;
}

PendingReplacement::~PendingReplacement() { discard(); }

void PendingReplacement::discard() {
  file_.close();
  if (pending_) (void)platform::file_ops().remove(temporary_);
  pending_ = false;
}

Status PendingReplacement::install() {
  file_.close();
  AtomicWriteOptions options;
  options.texts = texts_;
  Status installed = orv::storage::install(platform::file_ops(), options, temporary_, target_,
                                           name_, stamp_);
  if (installed.ok()) pending_ = false;
  else discard();
  return installed;
}

Result<PendingReplacement> prepare_replacement(const std::filesystem::path& target,
                                               const AtomicWriteOptions& options,
                                               const AtomicFileProducer& produce) {
  platform::FileOps& ops = platform::file_ops();
  if (auto parent = target.parent_path(); !parent.empty()) ORV_TRY(ops.create_directories(parent));

  PendingReplacement pending;
  pending.target_ = target;
  pending.name_ = replacement_name_part(target, options.fallback_name);
  pending.texts_ = options.texts;
  remove_stale_temporaries(target, pending.name_);
  pending.stamp_ = replacement_stamp();
  pending.temporary_ = temporary_path_for(target, pending.name_, pending.stamp_);

  auto created = ops.create_exclusive(pending.temporary_, options.mode);
  if (!created.ok()) return create_error(options, pending.temporary_, std::move(created).error());
  // A file of that name belongs to someone else: it is not ours to remove.
  if (!created->has_value())
    return create_error(options, pending.temporary_, platform::system_error(EEXIST));
  pending.file_ = platform::FileHandle(ops, **created);
  pending.pending_ = true;
  ORV_ASSIGN_OR_RETURN(pending.size_, produce(pending.file_));
  return pending;
}

BackgroundSync::BackgroundSync(std::function<Status()> sync, const char* thread_name) {
  Result<std::thread> thread =
      platform::spawn_named_thread(thread_name, [this, sync] { result_ = sync(); });
  if (thread.ok()) thread_ = std::move(thread).value();
  else result_ = sync();
}

BackgroundSync::~BackgroundSync() {
  if (thread_.joinable()) thread_.join();
}

Status BackgroundSync::wait() {
  if (thread_.joinable()) thread_.join();
  return std::move(result_);
}

Result<uint64_t> write_file_atomic(const std::filesystem::path& target,
                                   const AtomicWriteOptions& options,
                                   const AtomicFileProducer& produce) {
  ORV_ASSIGN_OR_RETURN(PendingReplacement pending, prepare_replacement(target, options, produce));
  const uint64_t size = pending.size();
  if (options.always_flush || size <= options.flush_limit) ORV_TRY(pending.file().sync());
  ORV_TRY(pending.install());
  if (options.defer_directory_flush) return size;
  auto dir_synced = platform::file_ops().sync_dir(directory_of(target));
  // Elsewhere best effort: without it the rename may not survive a power loss, but the old
  // or the new file is still whole.
  if (options.always_flush && !dir_synced.ok())
    return Error("flush directory " + directory_of(target).string())
        .caused_by(std::move(dir_synced).error());
  return size;
}

Result<uint64_t> write_file_atomic(const std::filesystem::path& target,
                                   const AtomicWriteOptions& options, std::string_view bytes) {
  return write_file_atomic(target, options, [bytes](platform::FileHandle& file) -> Result<uint64_t> {
    ORV_TRY(file.write(bytes));
    return static_cast<uint64_t>(bytes.size());
  });
}

Result<uint64_t> write_storage_file_atomic(const std::filesystem::path& target,
                                           std::string_view bytes) {
  ORV_ASSIGN_OR_RETURN(uint64_t written, write_file_atomic(target, AtomicWriteOptions{}, bytes));
  storage_counters().process_bytes_written.fetch_add(written, std::memory_order_relaxed);
  return written;
}

}  // namespace orv::storage
