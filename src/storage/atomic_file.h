#pragma once
// Atomic replacement of whole files: a reader sees the old file or the new one, never a part.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::storage {

// Name part of temporary and backup names: the target's final component, "orv-zad" when it
// is not UTF-8 text (or there is none).
std::string replacement_name_part(const std::filesystem::path& target);
// Wall-clock nanoseconds since the epoch, 0 before it.
uint64_t replacement_stamp();
// "." + name + "." + pid + "." + stamp + ".tmp", beside the target.
std::filesystem::path temporary_path_for(const std::filesystem::path& target,
                                         std::string_view name_part, uint64_t stamp);
// The same with ".bak".
std::filesystem::path backup_path_for(const std::filesystem::path& target,
                                      std::string_view name_part, uint64_t stamp);

// Writes `bytes` to a new temporary file beside `target`, forces it to disk and renames it
// over `target`. Gives the length written; on failure `target` keeps its old content.
Result<uint64_t> write_storage_file_atomic(const std::filesystem::path& target,
                                           std::string_view bytes);

// Installs the caller's flushed temporary file as `target` (`stamp` is the one in its name),
// moving an old target aside when a plain rename fails. Never removes `temporary`.
Status replace_file_with_backup(const std::filesystem::path& temporary,
                                const std::filesystem::path& target, uint64_t stamp);

}  // namespace orv::storage
