/*
 * Builds the fixed paths beneath a data directory and joins names taken from records to the engine
 * directory, working on path text alone.
 */
#include "storage/data_dir.h"

namespace orv::storage {

DataDirPaths data_dir_paths(const std::filesystem::path& data_dir) {
  DataDirPaths p;
  p.data_dir = data_dir;
  p.chain_json = data_dir / "chain.json";
  p.chain_status_json = data_dir / "chain-status.json";
  p.wallet_json = data_dir / "wallet.json";
  p.pending_txs_json = data_dir / "wallet-pending-txs.json";
  // Set before the members below, which are joined to it.
  p.engine_dir = data_dir / "chain-v2";
  p.current_json = p.engine_dir / "CURRENT.json";
  p.previous_json = p.engine_dir / "PREVIOUS.json";
  p.write_lock = p.engine_dir / "WRITE.lock";
  p.legacy_export_status_json = p.engine_dir / "legacy-export-status.json";
  p.signature_cache = p.engine_dir / "signature-cache.bin";
  p.signature_cache_salt = p.engine_dir / "signature-cache.salt";
  return p;
}

// The name is judged as text, alike on all platforms: "state.json" passes, while an empty name,
// "..", "a/b", "a\b" and "C:x" are refused. Nothing is looked up, so success does not say that the
// file exists.
Result<std::filesystem::path> zad_file_path(const std::filesystem::path& engine_dir,
                                            std::string_view name) {
  auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Windows separates components with either slash and treats "C:" as a drive, so a name
  // written on any platform must avoid all of them.
  bool plain = !name.empty() && name != "." && name != ".." &&
               name.find_first_of("/\\") == std::string_view::npos &&
               !(name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':');
  if (!plain) return Error("invalid Zori Rorev Avuroz file name");
  return engine_dir / std::filesystem::path(std::string(name));
}

}  // namespace orv::storage
