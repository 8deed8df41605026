#pragma once
// Reading a committed block journal back: one compact Block JSON per line, genesis first,
// checked against the commit pointer and state file that describe it.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "chain/prepared_block.h"
#include "config/config.h"
#include "platform/file_ops.h"
#include "records/records.h"
#include "storage/fast_storage_records.h"
#include "util/result.h"

namespace orv::storage {

// How the lines of a journal are decoded. Every line is a block of its own, so threads decode
// pieces of whole lines while the caller takes the blocks in order and checks their links.
struct JournalDecoding {
  // Threads that decode beside the caller; with 0 the caller decodes every line itself.
  unsigned threads = 0;
  // Bytes of whole lines a thread decodes at a time (a longer line is a piece of its own).
  size_t piece_bytes = size_t{256} * 1024;
  // When above `piece_bytes`: a long journal's pieces grow up to this, as long as each
  // thread still gets eight of them. The decoders run ahead of a replay and wait for room, so
  // every piece the caller takes wakes one of them, a system call on the replay's thread.
  size_t long_journal_piece_bytes = 0;
};

// Decoding threads for journals of more than one piece, from the threads the signature
// checks of a replay use.
JournalDecoding default_journal_decoding();
// The decoders for `cores` threads: two fewer, at least one.
unsigned journal_decoding_threads(unsigned cores);

// What takes the blocks as they pass, on the caller's thread, while later lines are still
// being decoded.
struct JournalBlockSink {
  // Given the blocks read so far, the last one just checked. A block it was given stays at its
  // address while it is part of the result.
  std::function<void(std::span<const chain::Block> blocks)> block;
  // Takes the blocks instead of `block` when set, each with what its checks compute from it
  // alone (chain/prepared_block.h), made on the decoding threads; the sink may take the
  // prepared form's lists, which nothing reads after it.
  std::function<void(std::span<const chain::Block> blocks, chain::PreparedBlock& last)>
      prepared_block;
  // The cache the prepared blocks' inputs are looked up in (null: none), asked once by each
  // decoding thread before its first block; it may wait. It outlives the reading.
  std::function<const chain::SignatureCache*()> prepared_cache;
  // Whether `prepared_cache` would answer without waiting (unset: it would). While it would
  // wait, pieces are prepared without it instead of waiting for it: their inputs hold the
  // entries `prepared_keys` makes, not looked up, or none.
  std::function<bool()> prepared_cache_ready;
  // While `prepared_cache` would wait: the cache it will give, as soon as its salt is there
  // and before its entries are, to make the inputs' entries with (null: not yet, or none).
  // It never waits.
  std::function<const chain::SignatureCache*()> prepared_keys;
  // Called when the journal is refused, before the blocks given to `block` are dropped.
  std::function<void()> dropping;
};

// Reads the first `pointer.journal_bytes` bytes of `file` (open for reading at offset 0;
// closed on every path) and checks block versions, the genesis block, the hash links, the
// block count, the tip against the pointer and the state, and the mainnet fork-safety
// checkpoint. The first bad line gives the error, whatever `decoding` says. Every line
// checked grows the process's bytes-read counter. Block i has height i. `on_block` sees
// the blocks as they pass, up to the count the pointer claims; one it was not given (none
// when the journal holds more lines) is the caller's to take from the result.
Result<std::vector<chain::Block>> deserialize_block_journal(
    const config::Config& config, const FastStoragePointer& pointer, const FastStorageState& state,
    platform::FileHandle file, const JournalBlockSink& on_block = {},
    const JournalDecoding& decoding = default_journal_decoding());

// The blocks of a commit above one it continues in the same journal: the bytes of `file` from
// `from_bytes` (where the block at `from_height`, whose hash is `from_hash`, ends) up to
// `pointer.journal_bytes`, checked as the whole journal is (versions, hash links from
// `from_hash`, the count and the tip against the pointer, the mainnet checkpoint). `file` is
// open for reading at `position` (at most `from_bytes`): the file seam reads in order only, so
// the bytes in between are read and dropped undecoded. On success `file` stands at
// `pointer.journal_bytes`, where the next commit's blocks start.
Result<std::vector<chain::Block>> deserialize_block_journal_tail(const config::Config& config,
                                                                 const FastStoragePointer& pointer,
                                                                 platform::FileHandle& file,
                                                                 uint64_t position,
                                                                 uint64_t from_bytes,
                                                                 uint32_t from_height,
                                                                 const chain::Hash32& from_hash);

}  // namespace orv::storage
