/*
 * Claims a data directory for one node by locking a file in it, and builds the refusal when
 * another holder has it. The claim opens the file without changing it, tries the lock, and only
 * then replaces the record inside. The loser reads that same record to name the holder, so the
 * text written here and the parser have to agree. The claim lasts as long as the returned object.
 */
#include "p2p/node/node_lock.h"

#include <charconv>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "util/clock.h"

namespace orv::p2p {
namespace {

// Gives nothing when the key is not at the very start, when no digit follows it, or when the
// number does not fit T.
template <typename T>
std::optional<T> number_after(std::string_view text, std::string_view key) {
  if (text.substr(0, key.size()) != key) return std::nullopt;
  text.remove_prefix(key.size());
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::string utc_text(uint64_t unix_secs) {
  const std::time_t t = static_cast<std::time_t>(unix_secs);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(t));
}

}  // namespace

std::optional<NodeLockRecord> parse_node_lock_record(std::string_view text) {
  // The line feed is written last, so a record without one counts as unfinished. In "pid=42
  // started_at_unix=1000\n" the space is at 6 and the line feed at 27, which leaves 20 characters
  // for the second field.
  const size_t space = text.find(' ');
  const size_t end = text.find('\n');
  if (space == std::string_view::npos || end == std::string_view::npos || end < space) return std::nullopt;
  std::optional<uint32_t> pid = number_after<uint32_t>(text.substr(0, space), "pid=");
  std::optional<uint64_t> started =
      number_after<uint64_t>(text.substr(space + 1, end - space - 1), "started_at_unix=");
  if (!pid || !started) return std::nullopt;
  return NodeLockRecord{*pid, *started};
}

std::string node_running_text(const std::filesystem::path& data_dir,
                              const std::optional<NodeLockRecord>& record) {
  const std::string who = record ? fmt::format("pid {}, started {} UTC", record->pid,
                                               utc_text(record->started_at_unix))
                                 : std::string("pid unknown");
  return fmt::format("another node is running on data directory {}: {}; stop it before starting "
                     "another node there",
                     data_dir.string(), who);
}

Result<NodeDirectoryLock> lock_node_data_dir(const std::filesystem::path& data_dir) {
  platform::FileOps& ops = platform::file_ops();
  const std::filesystem::path path = data_dir / kNodeLockFileName;
  const auto locking = [&] { return fmt::format("lock {}", path.string()); };
  ORV_TRY(ops.create_directories(data_dir).with_context(locking));
  // An existing file gives an empty result here and is opened for appending instead, which leaves
  // the running holder's record intact.
  ORV_ASSIGN_OR_RETURN(std::optional<int> created, ops.create_exclusive(path).with_context(locking));
  int fd = -1;
  if (created) {
    fd = *created;
  } else {
    ORV_ASSIGN_OR_RETURN(fd, ops.open_append(path).with_context(locking));
  }
  platform::FileHandle file(ops, fd);
  ORV_ASSIGN_OR_RETURN(platform::FileLockState state, ops.try_lock(fd, true).with_context(locking));
  if (state == platform::FileLockState::kHeldElsewhere) {
    // The refusal stands even when the record can't be read or parsed; it then says "pid unknown".
    Result<std::string> text = ops.read_file(path, platform::kMaxLockFileBytes);
    return Error(node_running_text(
        data_dir, text.ok() ? parse_node_lock_record(*text) : std::nullopt));
  }
  // The record of a node that ended is replaced; appends land at the start after the cut.
  const int64_t now = wall_clock()->now_unix_secs();
  // Cutting the file before the lock is held would erase the record of a running node.
  ORV_TRY(file.truncate(0).with_context(locking));
  // A clock before 1970 is recorded as 0, because the parser reads an unsigned number and would
  // reject a minus sign.
  ORV_TRY(file.write(fmt::format("pid={} started_at_unix={}\n", platform::current_process_id(),
                                 now > 0 ? now : 0))
              .with_context(locking));
  return NodeDirectoryLock(std::move(file));
}

}  // namespace orv::p2p
