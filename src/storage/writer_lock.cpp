#include "storage/writer_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>

#include "records/markers.h"
#include "util/clock.h"
#include "util/text.h"

namespace orv::storage {
namespace {

constexpr int64_t kStaleAgeNanos = kLockStaleAgeSecs * 1'000'000'000;
constexpr int64_t kCreatorGraceNanos = int64_t{5} * 1'000'000'000;

// Length of the UTF-8 sequence that starts with `lead` (text known to be valid).
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

char32_t utf8_decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The first white-space separated token of valid UTF-8 `text` that begins with "pid=".
std::optional<std::string_view> first_pid_token(std::string_view text) {
  size_t i = 0, start = std::string_view::npos;
  auto finish = [&](size_t end) -> std::optional<std::string_view> {
    if (start == std::string_view::npos) return std::nullopt;
    auto token = text.substr(start, end - start);
    start = std::string_view::npos;
    if (token.starts_with("pid=")) return token;
    return std::nullopt;
  };
  while (i < text.size()) {
    size_t len = utf8_length(static_cast<unsigned char>(text[i]));
    if (is_unicode_white_space(utf8_decode(text.substr(i, len)))) {
      if (auto token = finish(i)) return token;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  return finish(text.size());
}

std::optional<std::string> read_record(platform::FileOps& ops, const std::filesystem::path& path) {
  auto text = ops.read_file(path, platform::kMaxLockFileBytes);
  if (!text.ok()) return std::nullopt;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  if (!protocols::is_valid_utf8(bytes)) return std::nullopt;
  return std::move(text).value();
}

// The owner test where only the recorded pid is known. A process that cannot be asked
// about counts as running.
bool recorded_owner_runs(const std::string& record) {
  auto token = first_pid_token(record);
  if (!token) return false;
  auto pid = parse_u32(token->substr(4));
  if (!pid.ok()) return false;
  if (*pid == platform::current_process_id()) return true;
  return platform::process_is_running(*pid).value_or(true);
}

// Exactly what write_lock_record writes. Our holders lock their file before writing it, so
// such a record with no flock held is proof that its holder is gone.
bool is_holder_record(const std::string& record) {
  std::string_view text(record);
  if (!text.starts_with("pid=") || !text.ends_with("\n")) return false;
  text.remove_prefix(4);
  text.remove_suffix(1);
  const size_t space = text.find(" created_at_unix=");
  if (space == std::string_view::npos) return false;
  auto all_digits = [](std::string_view digits) {
    return !digits.empty() && digits.size() <= 20 &&
           digits.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return all_digits(text.substr(0, space)) && parse_u32(text.substr(0, space)).ok() &&
         all_digits(text.substr(space + 17));
}

bool too_young(const platform::FileInfo& info) {
  int64_t age = wall_clock()->now_unix_nanos() - info.modified_unix_nanos;
  return age < kStaleAgeNanos;  // a negative age (modified in the future) included
}

// Without a gate a creator may be between its create and its lock: it locks and writes
// within moments, so only an empty file older than this has a dead creator.
bool within_creator_grace(const platform::FileInfo& info) {
  int64_t age = wall_clock()->now_unix_nanos() - info.modified_unix_nanos;
  return age < kCreatorGraceNanos;  // a negative age (modified in the future) included
}

bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

constexpr std::string_view kActiveLockPrefix = "Zori Rorev Avuroz writer lock is active at ";

// Marked as would-block so that a caller able to wait can tell it from a real failure.
Error active_lock_error(const std::filesystem::path& path) {
  return Error(fmt::format(
      "{}{}. Run only one state-changing ORV process per data directory; remove the lock only "
      "after confirming its owner is gone",
      kActiveLockPrefix, path.string()), ErrorKind::kWouldBlock);
}

}  // namespace

bool is_writer_lock_busy(const Error& error) {
  if (error.kind() != ErrorKind::kWouldBlock) return false;
  const auto& messages = error.chain();
  return std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with(kActiveLockPrefix);
  });
}

Status write_lock_record(platform::FileHandle& file) {
  int64_t secs = wall_clock()->now_unix_secs();
  return file.write(fmt::format("pid={} created_at_unix={}\n", platform::current_process_id(),
                                secs < 0 ? 0 : static_cast<uint64_t>(secs)));
}

bool is_lock_owner_alive(const std::filesystem::path& path) {
  platform::FileOps& ops = platform::file_ops();
  auto record = read_record(ops, path);
  if (!record) return false;
  auto fd = ops.open_read(path, platform::kMaxLockFileBytes);
  if (!fd.ok()) return false;
  platform::FileHandle file(ops, *fd);
  // A shared lock only tests for the owner's exclusive one; other testers do not conflict.
  // flock belongs to the open file, so closing this descriptor leaves a guard of our own
  // process locked (fcntl locks would not survive that).
  auto state = ops.try_lock(*fd, /*exclusive=*/false);
  if (state.ok() && *state == platform::FileLockState::kHeldElsewhere) return true;
  if (state.ok() && *state == platform::FileLockState::kAcquired) return false;
  return recorded_owner_runs(*record);
}

HeldLockFile& HeldLockFile::operator=(HeldLockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    info_ = other.info_;
  }
  return *this;
}

void HeldLockFile::release() {
  if (!file_.is_open()) return;
  platform::FileOps& ops = file_.ops();
  // Someone may have removed our file by hand and another writer created a new one.
  if (auto now = ops.stat(path_); now.ok() && same_file(*now, info_)) (void)ops.remove(path_);
  file_.close();
}

Result<std::optional<HeldLockFile>> create_lock_file(const std::filesystem::path& path) {
  platform::FileOps& ops = platform::file_ops();
  ORV_ASSIGN_OR_RETURN(std::optional<int> fd, ops.create_exclusive(path));
  if (!fd) return std::optional<HeldLockFile>();
  platform::FileHandle file(ops, *fd);
  auto abandon = [&](Error err) -> Error {
    file.close();
    (void)ops.remove(path);
    return err;
  };
  // Waits at most for a tester's few calls on this new file.
  // Without flock on this file system the record's pid is all a tester can go by.
  if (auto locked = ops.lock_exclusive(*fd); !locked.ok()) return abandon(locked.error());
  if (auto written = write_lock_record(file); !written.ok()) return abandon(written.error());
  auto info = file.stat();
  if (!info.ok()) return abandon(info.error());
  auto at_path = ops.stat(path);
  if (!at_path.ok() || !same_file(*at_path, *info)) {
    // Our file was removed before we could lock it: whatever is there now is not ours.
    return std::optional<HeldLockFile>();
  }
  return std::optional<HeldLockFile>(HeldLockFile(path, std::move(file), *info));
}

Result<LockFileGate> enter_lock_file_gate(const std::filesystem::path& dir) {
  platform::FileOps& ops = platform::file_ops();
  ORV_ASSIGN_OR_RETURN(int fd, ops.open_directory(dir).with_context([&] {
    return "open " + dir.string();
  }));
  platform::FileHandle handle(ops, fd);
  auto locked = ops.lock_exclusive(fd);
  // A directory without flock leaves the lock files to the age rules, as before the gate.
  if (!locked.ok() || *locked != platform::FileLockState::kAcquired) handle.close();
  return LockFileGate(std::move(handle));
}

Result<StaleLock> remove_if_stale(const std::filesystem::path& path, const LockFileGate& gate) {
  platform::FileOps& ops = platform::file_ops();
  auto seen = ops.stat(path);
  if (!seen.ok()) return StaleLock::kActive;
  auto fd = ops.open_read(path, platform::kMaxLockFileBytes);
  if (!fd.ok()) return StaleLock::kActive;
  platform::FileHandle file(ops, *fd);
  auto state = ops.try_lock(*fd, /*exclusive=*/true);
  if (!state.ok() || *state == platform::FileLockState::kHeldElsewhere) return StaleLock::kActive;
  if (*state == platform::FileLockState::kAcquired) {
    // Holding the flock, nobody else can be removing this file; check it is still the old
    // one at `path` before removing it.
    auto locked = file.stat();
    auto at_path = ops.stat(path);
    if (!locked.ok() || !at_path.ok() || !same_file(*locked, *at_path)) return StaleLock::kActive;
    // A complete record of ours that nobody holds: its holder is gone, whatever the age.
    // An empty one is what a creator killed between its create and its record leaves; under
    // the gate no live creator can be there. Anything else (a file of another tool) waits out
    // the age rule.
    auto record = read_record(ops, path);
    const bool ours = record && is_holder_record(*record);
    const bool dead_creator =
        record && record->empty() && (gate.held() || !within_creator_grace(*locked));
    if (!ours && !dead_creator && too_young(*locked)) return StaleLock::kActive;
  } else {
    if (too_young(*seen)) return StaleLock::kActive;
    auto record = read_record(ops, path);
    if (record && recorded_owner_runs(*record)) return StaleLock::kActive;
  }
  ORV_TRY(ops.remove(path));
  return StaleLock::kRemoved;
}

Result<ZadWriterLock> acquire_zad_writer_lock(const DataDirPaths& paths) {
  ORV_TRY(platform::file_ops().create_directories(paths.engine_dir));
  ORV_ASSIGN_OR_RETURN(LockFileGate gate, enter_lock_file_gate(paths.engine_dir));
  for (int attempt = 0; attempt < 2; ++attempt) {
    ORV_ASSIGN_OR_RETURN(std::optional<HeldLockFile> held, create_lock_file(paths.write_lock));
    if (held) return ZadWriterLock(std::move(*held));
    auto stale = remove_if_stale(paths.write_lock, gate);
    // A stale lock that could not be removed is simply tried again.
    if (stale.ok() && *stale == StaleLock::kActive) return active_lock_error(paths.write_lock);
  }
  return Error("could not acquire Zori Rorev Avuroz writer lock");
}

}  // namespace orv::storage
