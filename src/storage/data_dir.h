#pragma once
// The one builder of a data directory's well-known file names.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace orv::storage {

struct DataDirPaths {
  std::filesystem::path data_dir;
  std::filesystem::path chain_json;
  std::filesystem::path chain_status_json;
  std::filesystem::path wallet_json;
  std::filesystem::path pending_txs_json;
  std::filesystem::path engine_dir;
  std::filesystem::path current_json;
  std::filesystem::path previous_json;
  std::filesystem::path write_lock;
  std::filesystem::path legacy_export_status_json;
};

// Joins the fixed names to `data_dir` as given (a relative one stays relative); no I/O.
DataDirPaths data_dir_paths(const std::filesystem::path& data_dir);

// The path of a file named by a pointer record. Only one plain file name is accepted, by the
// strictest rules of any platform; else "invalid Zori Rorev Avuroz file name".
Result<std::filesystem::path> zad_file_path(const std::filesystem::path& engine_dir,
                                            std::string_view name);

}  // namespace orv::storage
