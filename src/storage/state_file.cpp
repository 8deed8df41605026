#include "storage/state_file.h"

#include <cerrno>

#include <fmt/format.h>

#include "platform/file_ops.h"
#include "storage/atomic_file.h"

namespace orv::storage {
namespace {

std::string state_name_part(const std::filesystem::path& target) {
  std::string name = replacement_name_part(target);
  // The shared helper falls back to the engine's stem; state files have their own.
  if (name == "orv-zad" && target.filename() != "orv-zad") return "orv-state";
  return name;
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Status write_state_file_atomic(const std::filesystem::path& target, std::string_view bytes) {
  platform::FileOps& ops = platform::file_ops();
  if (auto parent = target.parent_path(); !parent.empty()) ORV_TRY(ops.create_directories(parent));

  const std::string name = state_name_part(target);
  const uint64_t stamp = replacement_stamp();
  const auto temporary = temporary_path_for(target, name, stamp);

  auto created = ops.create_exclusive(temporary);
  if (!created.ok())
    return Error("create temporary state file " + temporary.string()).caused_by(created.error());
  if (!created->has_value())
    return Error("create temporary state file " + temporary.string())
        .caused_by(platform::system_error(EEXIST));

  platform::FileHandle file(ops, **created);
  Status installed = [&]() -> Status {
    ORV_TRY(file.write(bytes));
    if (bytes.size() <= kStateFileFlushLimit) ORV_TRY(file.sync());
    file.close();
    auto first = ops.rename(temporary, target);
    if (first.ok()) return {};
    if (!ops.stat(target).ok())
      return Error(fmt::format("replace {} with {}", target.string(), temporary.string()))
          .caused_by(first.error());
    const auto backup = backup_path_for(target, name, stamp);
    if (auto aside = ops.rename(target, backup); !aside.ok())
      return Error(fmt::format("move existing state {} aside after rename failure: {}",
                               target.string(), first.error().full_text()))
          .caused_by(aside.error());
    if (auto install = ops.rename(temporary, target); !install.ok()) {
      (void)ops.rename(backup, target);
      return Error("install replacement state " + target.string()).caused_by(install.error());
    }
    (void)ops.remove(backup);
    return {};
  }();
  if (!installed.ok()) {
    file.close();
    (void)ops.remove(temporary);
    return installed;
  }
  (void)ops.sync_dir(directory_of(target));
  return {};
}

}  // namespace orv::storage
