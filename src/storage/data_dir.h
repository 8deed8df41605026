#pragma once
// The one builder of a data directory's well-known file names.

#include <cstdint>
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
  // Signature results of this directory's chain and the secret their entries are salted with.
  std::filesystem::path signature_cache;
  std::filesystem::path signature_cache_salt;
};

// The largest file of each kind the node reads; a bigger one is refused before it is read,
// so that a wrong file in the data directory cannot exhaust memory.
inline constexpr uint64_t kMaxWalletFileBytes = uint64_t{256} << 20;   // also the outbox
inline constexpr uint64_t kMaxPointerFileBytes = uint64_t{1} << 20;    // CURRENT, PREVIOUS
inline constexpr uint64_t kMaxStatusFileBytes = uint64_t{1} << 20;     // status records
inline constexpr uint64_t kMaxPeerFileBytes = uint64_t{16} << 20;      // peer and identity files
inline constexpr uint64_t kMaxStateFileBytes = uint64_t{4} << 30;
inline constexpr uint64_t kMaxChainJsonBytes = uint64_t{16} << 30;     // read whole
inline constexpr uint64_t kMaxJournalFileBytes = uint64_t{64} << 30;   // streamed

// Joins the fixed names to `data_dir` as given (a relative one stays relative); no I/O.
DataDirPaths data_dir_paths(const std::filesystem::path& data_dir);

// The path of a file named by a pointer record. Only one plain file name is accepted, by the
// strictest rules of any platform; else "invalid Zori Rorev Avuroz file name".
Result<std::filesystem::path> zad_file_path(const std::filesystem::path& engine_dir,
                                            std::string_view name);

}  // namespace orv::storage
