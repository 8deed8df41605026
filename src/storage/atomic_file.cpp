#include "storage/atomic_file.h"

#include <fmt/format.h>

#include <optional>
#include <span>

#include "platform/file_ops.h"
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

}  // namespace

std::string replacement_name_part(const std::filesystem::path& target) {
  std::string name = target.filename().native();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  if (name.empty() || name == "." || name == ".." || !protocols::is_valid_utf8(bytes))
    return "orv-zad";
  return name;
}

uint64_t replacement_stamp() {
  int64_t nanos = wall_clock().now_unix_nanos();
  return nanos < 0 ? 0 : static_cast<uint64_t>(nanos);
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

Result<uint64_t> write_storage_file_atomic(const std::filesystem::path& target,
                                           std::string_view bytes) {
  platform::FileOps& ops = platform::file_ops();
  if (auto parent = target.parent_path(); !parent.empty()) ORV_TRY(ops.create_directories(parent));

  const uint64_t stamp = replacement_stamp();
  const auto temporary = temporary_path_for(target, replacement_name_part(target), stamp);

  auto created = ops.create_exclusive(temporary);
  if (!created.ok())
    return Error("create " + temporary.string()).caused_by(created.error());
  // A file of that name belongs to someone else: it is not ours to remove.
  if (!created->has_value())
    return Error("create " + temporary.string()).caused_by(platform::system_error(EEXIST));

  platform::FileHandle file(ops, **created);
  auto installed = [&]() -> Status {
    ORV_TRY(file.write(bytes));
    ORV_TRY(file.sync());
    file.close();
    return replace_file_with_backup(temporary, target, stamp);
  }();
  if (!installed.ok()) {
    file.close();
    (void)ops.remove(temporary);
    return std::move(installed).error();
  }
  storage_counters().process_bytes_written.fetch_add(bytes.size(), std::memory_order_relaxed);
  return static_cast<uint64_t>(bytes.size());
}

Status replace_file_with_backup(const std::filesystem::path& temporary,
                                const std::filesystem::path& target, uint64_t stamp) {
  platform::FileOps& ops = platform::file_ops();
  auto first = ops.rename(temporary, target);
  if (!first.ok()) {
    if (!ops.stat(target).ok())
      return Error("replace " + target.string()).caused_by(first.error());
    const auto backup = backup_path_for(target, replacement_name_part(target), stamp);
    if (auto aside = ops.rename(target, backup); !aside.ok())
      return Error("move existing " + target.string() +
                   " aside after replacement failure: " + first.error().full_text())
          .caused_by(aside.error());
    if (auto install = ops.rename(temporary, target); !install.ok()) {
      (void)ops.rename(backup, target);
      return Error("install replacement " + target.string()).caused_by(install.error());
    }
    (void)ops.remove(backup);
  }
  // Best effort: without it the rename may not survive a power loss, but the old or the
  // new file is still whole.
  (void)ops.sync_dir(directory_of(target));
  return {};
}

}  // namespace orv::storage
