/*
 * Builds and writes the three kinds of file a storage generation consists of: the journal of block
 * lines, the JSON state file and the pointer that names both. A state head is made from the chain,
 * then the coins are streamed into the file behind it while every byte is hashed. The pointer
 * carries that hash, so it can only be built once the state's bytes are final. Whole files go
 * through the atomic replacement helpers, while write_journal_lines writes to a handle its caller
 * has open.
 */
#include "storage/zad_files.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "chain/block_texts.h"
#include "chain/difficulty.h"
#include "chain/records_json.h"
#include "chain/signature_check_queue.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/atomic_file.h"
#include "storage/fast_storage_json.h"
#include "storage/sha256_stream.h"
#include "storage/storage_counters.h"

namespace orv::storage {
namespace {

// Lines gather up to this size before a write. The buffer reserves twice as much, so a block line
// of up to 1 MiB still fits without growing it.
constexpr size_t kJournalBufferBytes = 1 << 20;
// Spans of blocks at least this long are encoded on several threads.
constexpr size_t kSpreadJournalBlocks = 16;

// The largest unsigned value makes the std::min in journal_encode_helpers() keep the queue's own
// number.
constexpr unsigned kUncappedHelpers = std::numeric_limits<unsigned>::max();
// The cap of the innermost JournalEncodeHelpersCap alive on this thread.
thread_local unsigned journal_encode_helpers_cap = kUncappedHelpers;

// The sort key of a state-file UTXO entry: txid text, ':', vout in decimal.
std::string utxo_sort_key(const chain::OutPoint& outpoint) {
  return fmt::format("{}:{}", chain::hash32_to_hex(outpoint.txid), outpoint.vout);
}

constexpr size_t kStateBufferBytes = 1 << 20;

// The state's bytes go to the file in pieces of about kStateBufferBytes, hashed on the way.
class HashingSink {
 public:
  // The buffer is the thread's, kept between commits: fresh pages for every state file cost
  // page faults of their own.
  explicit HashingSink(platform::FileHandle& file) : file_(file), buffer_(thread_buffer()) {
    // All sinks of a thread share this string, so only one may be alive at a time: a second would
    // wipe text the first has not flushed yet.
    buffer_.clear();
    // The extra quarter takes the overshoot, because maybe_flush() looks at the size only after a
    // whole piece of text has been appended.
    buffer_.reserve(kStateBufferBytes + kStateBufferBytes / 4);
  }
  // Text appended here is neither counted nor hashed until a flush hands it to put().
  std::string& buffer() { return buffer_; }
  void maybe_flush() {
    if (buffer_.size() >= kStateBufferBytes) flush();
  }
  // Text that is already in memory goes to the file without a copy into the buffer.
  void write_through(std::string_view text) {
    // Pieces under 4,096 bytes (1,048,576 / 256) are gathered, so that small chunks do not each
    // cost a write call.
    if (text.size() < kStateBufferBytes / 256) {
      buffer_.append(text);
      maybe_flush();
      return;
    }
    // The buffered text belongs before this piece; without the flush both the file and the hash
    // would take the bytes in the wrong order.
    flush();
    put(text);
  }
  // Call it once, after the last append: the tail that never filled the buffer is still in memory.
  // The identity stays empty here and is filled in by prepare_state_file_with.
  Result<WrittenStateFile> finish() {
    flush();
    // Failures of earlier flushes surface here, since flush() and put() return nothing.
    if (!status_.ok()) return status_.error();
    std::optional<chain::Hash32> hash = sha_.finish();
    if (!hash) return Error("SHA-256 failed");
    return WrittenStateFile{bytes_, chain::hash32_to_hex(*hash), {}};
  }

 private:
  void flush() {
    if (buffer_.empty()) return;
    put(buffer_);
    buffer_.clear();
  }
  // The first failure sticks: later pieces are neither written nor hashed. bytes_ goes on counting
  // them, but finish() then returns the error and not the count.
  void put(std::string_view text) {
    if (status_.ok()) status_ = file_.write(text);
    if (status_.ok() && !sha_.update({reinterpret_cast<const uint8_t*>(text.data()), text.size()}))
      status_ = Error("SHA-256 failed");
    bytes_ += text.size();
  }

  static std::string& thread_buffer() {
    thread_local std::string buffer;
    return buffer;
  }

  platform::FileHandle& file_;
  std::string& buffer_;
  Sha256Stream sha_;
  uint64_t bytes_ = 0;
  Status status_;
};

}  // namespace

std::string zad_blocks_file_name(uint64_t generation) {
  // Twenty digits hold every uint64_t, so the names sort as text in the order of their
  // generations. Generation 7 gives blocks-00000000000000000007.jsonl.
  return fmt::format("blocks-{:020}.jsonl", generation);
}

std::string zad_state_file_name(uint64_t generation, uint64_t state_revision) {
  // As text these sort by generation first and by revision within it.
  return fmt::format("state-{:020}-{:020}.json", generation, state_revision);
}

chain::Hash32 compute_mempool_digest(std::span<const chain::Transaction> mempool) {
  std::vector<chain::Hash32> txids;
  txids.reserve(mempool.size());
  for (const auto& tx : mempool) txids.push_back(chain::compute_txid(tx));
  // Sorting makes the digest depend on which transactions are waiting and not on their order in
  // the mempool. An empty mempool hashes an empty byte string.
  std::sort(txids.begin(), txids.end());
  std::vector<uint8_t> joined;
  joined.reserve(txids.size() * 32);
  for (const auto& txid : txids) joined.insert(joined.end(), txid.begin(), txid.end());
  return chain::double_sha256(joined);
}

std::vector<FastRecentBlock> recent_block_summaries(std::span<const chain::Block> blocks) {
  // The comparison comes first because the unsigned subtraction would wrap for a short chain. If
  // the limit were 100, 250 blocks would give first = 150 and keep heights 150 to 249.
  const size_t first = blocks.size() > kRecentBlocksKept ? blocks.size() - kRecentBlocksKept : 0;
  std::vector<FastRecentBlock> out;
  out.reserve(blocks.size() - first);
  for (size_t h = first; h < blocks.size(); ++h) {
    const auto& block = blocks[h];
    // The index in the span is recorded as the height, so `blocks` has to start at the genesis
    // block.
    out.push_back({static_cast<uint32_t>(h), chain::block_header_hash(block.header),
                   block.header.version, block.header.time,
                   static_cast<uint64_t>(block.transactions.size())});
  }
  return out;
}

std::vector<chain::PersistedUtxo> sorted_persisted_utxos(const chain::UtxoSet& utxos) {
  std::vector<std::pair<std::string, const chain::UtxoSet::value_type*>> keyed;
  keyed.reserve(utxos.size());
  // Each key is formatted once, not at every comparison, and the sort moves pointers into `utxos`
  // instead of coins. The set must not change until the copies below are made.
  for (const auto& entry : utxos) keyed.emplace_back(utxo_sort_key(entry.first), &entry);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<chain::PersistedUtxo> out;
  out.reserve(keyed.size());
  for (const auto& [key, entry] : keyed) out.push_back({entry->first, entry->second});
  return out;
}

Result<FastStorageState> build_fast_storage_state(const chain::ChainState& chain, uint64_t generation,
                                                  uint64_t state_revision,
                                                  uint64_t journal_bytes) {
  ORV_ASSIGN_OR_RETURN(FastStorageState state,
                       build_fast_storage_state_head(chain, generation, state_revision,
                                                     journal_bytes));
  // A chain without a UTXO set gives a state with no coins, not an error.
  if (chain.utxos) state.utxos = sorted_persisted_utxos(*chain.utxos);
  return state;
}

Result<FastStorageState> build_fast_storage_state_head(const chain::ChainState& chain,
                                                       uint64_t generation,
                                                       uint64_t state_revision,
                                                       uint64_t journal_bytes) {
  // Tested here as well as in the overload below, because the work computation dereferences the
  // blocks before that overload is reached.
  if (!chain.blocks || chain.blocks->empty()) return Error("chain has no blocks");
  ORV_ASSIGN_OR_RETURN(std::string work, chain::compute_chain_work_hex(*chain.blocks));
  return build_fast_storage_state_head(chain, generation, state_revision, journal_bytes,
                                       std::move(work));
}

// Fills in everything but the coins, which the streaming writers take separately. The total work
// is stored as given, so the caller answers for its matching these blocks.
Result<FastStorageState> build_fast_storage_state_head(const chain::ChainState& chain,
                                                       uint64_t generation,
                                                       uint64_t state_revision,
                                                       uint64_t journal_bytes,
                                                       std::string total_work_hex) {
  if (!chain.blocks || chain.blocks->empty()) return Error("chain has no blocks");
  const auto& blocks = *chain.blocks;
  const auto& tip = blocks.back();
  FastStorageState state;
  state.network = chain.network;
  state.generation = generation;
  state.state_revision = state_revision;
  // The genesis block has height 0, so 101 blocks give 100. The check for an empty chain above
  // keeps the subtraction from wrapping.
  state.committed_height = static_cast<uint32_t>(blocks.size() - 1);
  state.tip_hash = chain::block_header_hash(tip.header);
  state.tip_header = tip.header;
  state.tip_tx_count = tip.transactions.size();
  state.journal_bytes = journal_bytes;
  if (chain.mempool) state.mempool = *chain.mempool;
  // Computed from the state's own copy, so the digest fits the mempool stored beside it. Without a
  // mempool it is the digest of an empty one.
  state.mempool_digest = compute_mempool_digest(state.mempool);
  state.total_work_hex = std::move(total_work_hex);
  state.recent_blocks = recent_block_summaries(blocks);
  return state;
}

// The change time is left out because a rename may move it, while device, inode, size and
// modification time stay. An identity taken before the rename into place thus still fits
// afterwards; file_stamp() adds the change time for a stricter comparison.
StateFileIdentity state_file_identity(const platform::FileInfo& info) {
  return {info.device, info.inode, info.size, info.modified_unix_nanos};
}

FileStamp file_stamp(const platform::FileInfo& info) {
  return {state_file_identity(info), info.changed_unix_nanos};
}

namespace {

// The state file of `head`, whose "utxos" elements `write_coins(sink)` puts into the sink.
template <typename WriteCoins>
Result<PendingStateFile> prepare_state_file_with(const std::filesystem::path& path,
                                                 const FastStorageState& head,
                                                 WriteCoins&& write_coins) {
  // The callback can return only a byte count, so the hash and the identity leave it through this
  // variable.
  WrittenStateFile written;
  auto pending = prepare_replacement(path, AtomicWriteOptions{},
                                     [&](platform::FileHandle& file) -> Result<uint64_t> {
    HashingSink sink(file);
    JsonWriter w(sink.buffer());
    // The writer appends to the sink's own buffer, so the coins land between the text the head
    // puts before and after them. A flush in between only empties that string, and the writer goes
    // on appending to it.
    write_json(w, head, [&](JsonWriter&) { write_coins(sink); });
    ORV_ASSIGN_OR_RETURN(written, sink.finish());
    // Size and modification time are settled only once finish() has written the last bytes, so the
    // stat has to follow it.
    ORV_ASSIGN_OR_RETURN(platform::FileInfo info, file.stat());
    written.identity = state_file_identity(info);
    return written.bytes;
  });
  if (!pending.ok()) return std::move(pending).error();
  return PendingStateFile{std::move(pending).value(), std::move(written)};
}

}  // namespace

Result<PendingStateFile> prepare_state_file_streaming(const std::filesystem::path& path,
                                                      const FastStorageState& head,
                                                      const StateCoins& coins) {
  return prepare_state_file_with(path, head, [&](HashingSink& sink) {
    // The pieces bring their own commas, so nothing is put between them.
    coins.for_each_piece([&](std::string_view piece) { sink.write_through(piece); });
  });
}

// Orders the whole set and encodes every coin on each call, where the StateCoins overload passes
// on text it already has.
Result<PendingStateFile> prepare_state_file_streaming(const std::filesystem::path& path,
                                                      const FastStorageState& head,
                                                      const chain::UtxoSet& utxos) {
  return prepare_state_file_with(path, head, [&](HashingSink& sink) {
    bool first = true;
    for (const chain::UtxoSet::value_type* entry : state_coin_order(utxos)) {
      // The comma goes before each coin but the first, so an empty set leaves an empty array and
      // no comma trails the last coin.
      if (!first) sink.buffer().push_back(',');
      first = false;
      append_state_coin_json(sink.buffer(), entry->first, entry->second);
      sink.maybe_flush();
    }
  });
}

namespace {

Result<WrittenStateFile> install_state_file(const std::filesystem::path& path,
                                            PendingStateFile pending, bool defer_directory_flush) {
  // The content has to be durable before it takes over the name; otherwise a crash could leave the
  // name on a file whose data never reached the disk.
  ORV_TRY(pending.file.file().sync());
  ORV_TRY(pending.file.install());
  // Reached only after the install, so a failed replacement is not counted.
  storage_counters().process_bytes_written.fetch_add(pending.written.bytes,
                                                     std::memory_order_relaxed);
  // Best effort, as for every engine file: the old or the new file is whole.
  if (!defer_directory_flush)
    (void)platform::file_ops().sync_dir(path.has_parent_path() ? path.parent_path() : ".");
  return std::move(pending.written);
}

}  // namespace

// With `defer_directory_flush` the new name may not survive a crash until the directory is flushed
// later.
Result<WrittenStateFile> write_state_file_streaming(const std::filesystem::path& path,
                                                    const FastStorageState& head,
                                                    const StateCoins& coins,
                                                    bool defer_directory_flush) {
  ORV_ASSIGN_OR_RETURN(PendingStateFile pending, prepare_state_file_streaming(path, head, coins));
  return install_state_file(path, std::move(pending), defer_directory_flush);
}

Result<WrittenStateFile> write_state_file_streaming(const std::filesystem::path& path,
                                                    const FastStorageState& head,
                                                    const chain::UtxoSet& utxos) {
  ORV_ASSIGN_OR_RETURN(PendingStateFile pending, prepare_state_file_streaming(path, head, utxos));
  return install_state_file(path, std::move(pending), false);
}

// `state_bytes` must be exactly what the state file holds, as a single differing space changes the
// hash.
FastStoragePointer build_fast_storage_pointer(const FastStorageState& state,
                                              std::string_view state_bytes,
                                              std::string blocks_file,
                                              uint64_t committed_at_unix) {
  const auto* data = reinterpret_cast<const uint8_t*>(state_bytes.data());
  return build_fast_storage_pointer_with_hash(
      state, chain::hash32_to_hex(chain::sha256_once({data, state_bytes.size()})),
      std::move(blocks_file), committed_at_unix);
}

FastStoragePointer build_fast_storage_pointer_with_hash(const FastStorageState& state,
                                                        std::string state_sha256,
                                                        std::string blocks_file,
                                                        uint64_t committed_at_unix) {
  FastStoragePointer p;
  p.network = state.network;
  p.generation = state.generation;
  p.state_revision = state.state_revision;
  p.blocks_file = std::move(blocks_file);
  // Derived, not passed in: the state file must have been written under the name these same two
  // numbers give. The journal's name is taken from the caller.
  p.state_file = zad_state_file_name(state.generation, state.state_revision);
  p.state_sha256 = std::move(state_sha256);
  p.journal_bytes = state.journal_bytes;
  p.committed_height = state.committed_height;
  p.tip_hash = state.tip_hash;
  p.tip_header = state.tip_header;
  p.tip_tx_count = state.tip_tx_count;
  p.mempool_digest = state.mempool_digest;
  p.total_work_hex = state.total_work_hex;
  p.committed_at_unix = committed_at_unix;
  return p;
}

Result<StateFileIdentity> write_zad_pointer_file(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 bool defer_directory_flush) {
  AtomicWriteOptions options;
  options.defer_directory_flush = defer_directory_flush;
  StateFileIdentity identity;
  auto written = write_file_atomic(path, options,
                                   [&](platform::FileHandle& file) -> Result<uint64_t> {
    ORV_TRY(file.write(bytes));
    // Read through the open handle, so it describes the file written here even if another one
    // replaces `path` later.
    ORV_ASSIGN_OR_RETURN(platform::FileInfo info, file.stat());
    identity = state_file_identity(info);
    return static_cast<uint64_t>(bytes.size());
  });
  if (!written.ok()) return std::move(written).error();
  storage_counters().process_bytes_written.fetch_add(*written, std::memory_order_relaxed);
  return identity;
}

// Writes one line per block and does not sync. An empty span writes nothing. After an error some
// lines may already be in the file, so the caller must not take its content as complete.
Status write_journal_lines(platform::FileHandle& file, std::span<const chain::Block> blocks) {
  if (blocks.size() < kSpreadJournalBlocks) {
    std::string buffer;
    buffer.reserve(kJournalBufferBytes * 2);
    for (const auto& block : blocks) {
      chain::append_json(buffer, block);
      buffer.push_back('\n');
      // Checked after a whole line, so each buffer handed to the file ends at a line end.
      if (buffer.size() >= kJournalBufferBytes) {
        ORV_TRY(file.write(buffer));
        buffer.clear();
      }
    }
    if (!buffer.empty()) ORV_TRY(file.write(buffer));
    return {};
  }
  // Many blocks, as a catch-up commits them: their lines are encoded on several threads and
  // written in order. As many threads as a replay checks signatures on, the caller one of
  // them, unless capped.
  size_t unflushed = 0;
  return chain::write_block_texts(
      blocks, journal_encode_helpers(chain::signature_check_queue()->threads()), "orv-journal-encode",
      [&](std::string& out, size_t i) {
        // This callback may run on several threads at once, so it only reads the blocks and
        // appends to the `out` it was given. `unflushed` is a plain variable and is left to the
        // writing callback.
        chain::append_json(out, blocks[i]);
        out.push_back('\n');
      },
      [&](std::span<std::string> lines) -> Status {
        for (const std::string& line : lines) {
          ORV_TRY(file.write(line));
          unflushed += line.size();
        }
        // The disk takes what was written while the next lines are encoded: the commit's sync
        // then waits for the last of them alone. A hint only, given once a buffer's worth is
        // there; the sync still makes the lines durable.
        if (unflushed >= kJournalBufferBytes) {
          (void)file.start_writeback();
          // Three calls of 400,000 bytes each reach 1,200,000, past the 1,048,576 of a buffer, so
          // the hint comes with the third and the count starts again.
          unflushed = 0;
        }
        return {};
      });
}

unsigned journal_encode_helpers(unsigned queue_threads) {
  // The calling thread encodes too, so a queue of 8 threads gives 7 helpers, and a cap of 2 lowers
  // that to 2. The max() turns a queue of 0 into 1, which gives no helpers instead of wrapping.
  return std::min(std::max(queue_threads, 1u) - 1, journal_encode_helpers_cap);
}

// The new cap replaces the old one even when it is higher; the two are not combined.
JournalEncodeHelpersCap::JournalEncodeHelpersCap(unsigned helpers)
    : previous_(std::exchange(journal_encode_helpers_cap, helpers)) {}

// The cap belongs to the thread, so the object has to be destroyed on the thread that made it, and
// nested caps in reverse order of their creation.
JournalEncodeHelpersCap::~JournalEncodeHelpersCap() { journal_encode_helpers_cap = previous_; }

// Unlike the state and pointer writers, this one leaves process_bytes_written alone; the returned
// size lets the caller account for the bytes.
Result<uint64_t> write_blocks_journal_file(const std::filesystem::path& path,
                                           std::span<const chain::Block> blocks,
                                           bool defer_directory_flush) {
  AtomicWriteOptions options;
  options.fallback_name = "blocks.jsonl";
  options.defer_directory_flush = defer_directory_flush;
  return write_file_atomic(path, options, [&](platform::FileHandle& file) -> Result<uint64_t> {
    ORV_TRY(write_journal_lines(file, blocks));
    // write_journal_lines reports no byte count, so the size is asked of the file itself.
    ORV_ASSIGN_OR_RETURN(auto info, file.stat());
    return info.size;
  });
}

}  // namespace orv::storage
