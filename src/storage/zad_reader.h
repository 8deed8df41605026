#pragma once
// Reading and proving a committed state: a pointer file, the state file it names (checksum,
// identity, mempool digest), and the fall-back from CURRENT.json to PREVIOUS.json. Nothing
// here writes, prints or takes a lock; writers replace files atomically and the readers retry.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chain/transaction_rules.h"
#include "config/config.h"
#include "storage/data_dir.h"
#include "storage/fast_storage_records.h"
#include "storage/zad_files.h"
#include "util/result.h"

namespace orv::platform {
class FileHandle;
}

namespace orv::storage {

struct CommittedZadState {
  FastStoragePointer pointer;
  FastStorageState state;
  uint64_t state_bytes = 0;
  bool recovered_from_previous = false;
};

struct CommittedZadPointer {
  FastStoragePointer pointer;
  bool recovered_from_previous = false;
};

struct LoadedZadState {
  FastStorageState state;
  uint64_t state_bytes = 0;
  // The state file's stamp while it was read and hashed, when it held still.
  std::optional<FileStamp> state_stamp;
};

// A state whose coins went straight into a coin map as they were read: `head` holds the
// other members ("utxos" empty); `duplicate_coin` tells that the file held a coin twice (the
// map keeps the first), which the caller refuses where it would refuse the list.
struct LoadedZadCoins {
  FastStorageState head;
  std::shared_ptr<chain::UtxoSet> utxos;
  bool duplicate_coin = false;
  uint64_t state_bytes = 0;
  std::optional<FileStamp> state_stamp;
};

// One read of the pointer file at `path`, checked for schema, magic, network and plain
// file names.
Result<FastStoragePointer> read_zad_pointer(const std::filesystem::path& engine_dir,
                                            const config::Config& config,
                                            const std::filesystem::path& path);

// CURRENT.json, read up to four times with waits of 10, 30 and 50 ms, else PREVIOUS.json once.
Result<CommittedZadPointer> read_zad_pointer_retrying(const DataDirPaths& paths,
                                                      const config::Config& config);

// One read of the state file the pointer names, proved against the pointer. The file is
// read in pieces, hashed and decoded as they arrive; nothing read is trusted before the whole
// file's hash matched. A file the pieces cannot be decoded from is read again whole, so that
// its refusal (or an odd form the writer never makes) reads as it always has.
Result<LoadedZadState> load_zad_state(const std::filesystem::path& engine_dir,
                                      std::string_view network,
                                      const FastStoragePointer& pointer);
// The same with the coins put into a map as they are decoded, never held as a list.
Result<LoadedZadCoins> load_zad_state_coins(const std::filesystem::path& engine_dir,
                                            std::string_view network,
                                            const FastStoragePointer& pointer);

// The same with every coin handed to `coin` as it is decoded, never kept; `restart` tells the
// caller to forget those given so far, when the whole file is read again. The coins count only
// once this succeeded.
Result<LoadedZadState> load_zad_state_visiting_coins(
    const std::filesystem::path& engine_dir, std::string_view network,
    const FastStoragePointer& pointer, const std::function<void(chain::PersistedUtxo&&)>& coin,
    const std::function<void()>& restart);

struct KnownStateFile;

// The SHA-256 of the bytes of `file` from its position on, read through one reused buffer, as
// 64 lowercase hexadecimal digits; nullopt when they could not be read or are not `size` bytes.
std::optional<std::string> stream_sha256(platform::FileHandle& file, uint64_t size);

// Proves the state file the pointer names as load_zad_state does, without reading its members
// when it is `known` (same name, identity and SHA-256): those are known. Gives its size.
Result<uint64_t> verify_zad_state(const std::filesystem::path& engine_dir, std::string_view network,
                                  const FastStoragePointer& pointer, const KnownStateFile* known);

// Up to four rounds on CURRENT (pointer read afresh after a bad state), no waiting, then one
// try of PREVIOUS.
Result<CommittedZadState> load_zad_state_with_fallback(const DataDirPaths& paths,
                                                       const config::Config& config);

// The same rounds with the coins dropped as they are decoded ("utxos" stays empty): for a
// reader that needs only the other members, at the memory of a few pieces of the file.
Result<CommittedZadState> load_zad_state_head_with_fallback(const DataDirPaths& paths,
                                                            const config::Config& config);

// The same rounds with verify_zad_state: the pointer of the usable commit, for a writer that
// needs no members of the state.
Result<CommittedZadPointer> verify_zad_state_with_fallback(const DataDirPaths& paths,
                                                           const config::Config& config,
                                                           const KnownStateFile* known);

}  // namespace orv::storage
