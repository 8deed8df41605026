#pragma once
// The files of a commit in "chain-v2": their names, the state record built from a chain,
// the mempool digest, and the writers of the pointer files and of a whole block journal.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "chain/chain_state.h"
#include "records/records.h"
#include "storage/atomic_file.h"
#include "storage/fast_storage_records.h"
#include "storage/state_coins.h"
#include "util/result.h"

namespace orv::platform {
class FileHandle;
struct FileInfo;
}

namespace orv::storage {

// How many of the last blocks a state file summarises.
inline constexpr size_t kRecentBlocksKept = 64;

// "blocks-" + generation (20 digits, zero-padded) + ".jsonl".
std::string zad_blocks_file_name(uint64_t generation);
// "state-" + generation + "-" + revision (20 digits each) + ".json".
std::string zad_state_file_name(uint64_t generation, uint64_t state_revision);

// Double SHA-256 of the mempool's txids sorted ascending as bytes (duplicates kept).
chain::Hash32 compute_mempool_digest(std::span<const chain::Transaction> mempool);

// Summaries of the last kRecentBlocksKept blocks, oldest first.
std::vector<FastRecentBlock> recent_block_summaries(std::span<const chain::Block> blocks);

// The UTXO set as state-file entries, sorted by "txid-hex:vout" text.
std::vector<chain::PersistedUtxo> sorted_persisted_utxos(const chain::UtxoSet& utxos);

// The state record of `chain` for a commit; "chain has no blocks" for an empty list.
Result<FastStorageState> build_fast_storage_state(const chain::ChainState& chain, uint64_t generation,
                                                  uint64_t state_revision,
                                                  uint64_t journal_bytes);

// The state record of `chain` without its coins (utxos left empty), for the streaming writer.
Result<FastStorageState> build_fast_storage_state_head(const chain::ChainState& chain,
                                                       uint64_t generation,
                                                       uint64_t state_revision,
                                                       uint64_t journal_bytes);
// The same with the chain's total work already known.
Result<FastStorageState> build_fast_storage_state_head(const chain::ChainState& chain,
                                                       uint64_t generation,
                                                       uint64_t state_revision,
                                                       uint64_t journal_bytes,
                                                       std::string total_work_hex);

// What tells one file from another that replaced it or was rewritten in place.
struct StateFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_unix_nanos = 0;
  friend bool operator==(const StateFileIdentity&, const StateFileIdentity&) = default;
};
StateFileIdentity state_file_identity(const platform::FileInfo& info);

// A file as it stands, with its status change time, which every write of the file moves and
// nothing sets back: while a file keeps its stamp, it holds the bytes read under that stamp.
struct FileStamp {
  StateFileIdentity identity;
  int64_t changed_unix_nanos = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp file_stamp(const platform::FileInfo& info);

struct WrittenStateFile {
  uint64_t bytes = 0;
  // SHA-256 of the bytes, 64 lowercase hexadecimal digits.
  std::string sha256_hex;
  // The file as written, before it took the state file's name.
  StateFileIdentity identity;
};

// The state file of `head` with the coins of `coins`, streamed into a temporary and hashed on
// the way, neither flushed nor in place yet (nor counted as written).
struct PendingStateFile {
  PendingReplacement file;
  WrittenStateFile written;
};
Result<PendingStateFile> prepare_state_file_streaming(const std::filesystem::path& path,
                                                      const FastStorageState& head,
                                                      const StateCoins& coins);
// The same for the coins of `utxos`, written straight from the set: nothing is kept.
Result<PendingStateFile> prepare_state_file_streaming(const std::filesystem::path& path,
                                                      const FastStorageState& head,
                                                      const chain::UtxoSet& utxos);

// Writes the state file of `head` with the coins of `coins` (the bytes serialize_fast_storage_state
// gives for the full record) atomically, streaming through one buffer and hashing in the same pass.
// With `defer_directory_flush` the caller flushes the directory after the rename.
Result<WrittenStateFile> write_state_file_streaming(const std::filesystem::path& path,
                                                    const FastStorageState& head,
                                                    const StateCoins& coins,
                                                    bool defer_directory_flush = false);
// The same for the coins of `utxos`.
Result<WrittenStateFile> write_state_file_streaming(const std::filesystem::path& path,
                                                    const FastStorageState& head,
                                                    const chain::UtxoSet& utxos);

// The pointer that names `state` (written as `state_bytes`) and the journal `blocks_file`.
FastStoragePointer build_fast_storage_pointer(const FastStorageState& state,
                                              std::string_view state_bytes,
                                              std::string blocks_file,
                                              uint64_t committed_at_unix);
// The same for a state file whose SHA-256 is already known.
FastStoragePointer build_fast_storage_pointer_with_hash(const FastStorageState& state,
                                                        std::string state_sha256,
                                                        std::string blocks_file,
                                                        uint64_t committed_at_unix);

// Writes `bytes`, a pointer's compact JSON, to `path` atomically and flushed; gives the file's
// identity as written. With `defer_directory_flush` the caller flushes the directory.
Result<StateFileIdentity> write_zad_pointer_file(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 bool defer_directory_flush);

// Appends `blocks` to `file` as journal lines (one compact block and a line feed each) through
// an 8 KiB buffer; neither flushes nor closes it.
Status write_journal_lines(platform::FileHandle& file, std::span<const chain::Block> blocks);

// While one is alive on a thread, the journal lines that thread writes are encoded on at most
// `helpers` threads besides it (the innermost one counts): a save that runs beside the
// validation of the next blocks leaves that validation the cores it waits for.
class JournalEncodeHelpersCap {
 public:
  explicit JournalEncodeHelpersCap(unsigned helpers);
  ~JournalEncodeHelpersCap();
  JournalEncodeHelpersCap(const JournalEncodeHelpersCap&) = delete;
  JournalEncodeHelpersCap& operator=(const JournalEncodeHelpersCap&) = delete;

 private:
  const unsigned previous_;
};

// The helpers of a save beside the validation of the next run of a catch-up. With every core
// encoding the saved run's journal, that validation's own thread waited for a core between
// the runs while the signature threads stood idle; on three threads the lines are still
// encoded well within the next run's validation.
inline constexpr unsigned kJournalEncodeHelpersBesideValidation = 2;

// The threads besides the caller that write_journal_lines encodes on, here and now, when the
// signature queue has `queue_threads`.
unsigned journal_encode_helpers(unsigned queue_threads);

// Writes `blocks` as a complete journal at `path` (one compact block and a line feed each),
// through the atomic writer. Gives the file's length. With `defer_directory_flush` the caller
// flushes the directory.
Result<uint64_t> write_blocks_journal_file(const std::filesystem::path& path,
                                           std::span<const chain::Block> blocks,
                                           bool defer_directory_flush = false);

}  // namespace orv::storage
