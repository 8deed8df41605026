/*
 * Reads back a commit: a pointer from CURRENT.json or PREVIOUS.json, then the state file it names,
 * accepted when its SHA-256 and its members agree with that pointer. The loaders share one
 * streaming pass that hashes the file and hands out coins while decoding, so coins reach the
 * caller before the proof and count only once the call succeeds. If the pieces cannot be decoded
 * or hashed, the file is read again whole. The fallback functions wrap this in rounds on CURRENT
 * and one try of PREVIOUS. Reads on one thread share a buffer.
 */
#include "storage/zad_reader.h"

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/commit_memory.h"
#include "storage/fast_storage_json.h"
#include "storage/sha256_stream.h"
#include "storage/storage_counters.h"
#include "storage/zad_files.h"

namespace orv::storage {
namespace {

// Bounds both the pointer retries and the state rounds. The wait table below is indexed by attempt
// - 1, so it needs at least kCurrentAttempts - 1 entries; raising this to 5 without a fourth wait
// would read past its end.
constexpr int kCurrentAttempts = 4;
// Waits after the first, second and third failed read of CURRENT.json.
constexpr std::chrono::milliseconds kPointerRetryWaits[] = {std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(30),
                                                            std::chrono::milliseconds(50)};

bool same_header(const chain::BlockHeader& a, const chain::BlockHeader& b) {
  return a.version == b.version && a.prev_block_hash == b.prev_block_hash &&
         a.merkle_root == b.merkle_root && a.time == b.time && a.bits == b.bits &&
         a.nonce == b.nonce;
}

// The state's schema and magic are held against the constants, because read_zad_pointer has
// already held the pointer's to the same ones. The file hash is not among these members; callers
// prove it separately.
bool state_matches_pointer(const FastStorageState& s, const FastStoragePointer& p,
                           std::string_view network) {
  return s.schema_version == kZadSchemaVersion && s.magic == kZadMagic && s.network == network &&
         s.generation == p.generation && s.state_revision == p.state_revision &&
         s.committed_height == p.committed_height && s.tip_hash == p.tip_hash &&
         same_header(s.tip_header, p.tip_header) && s.journal_bytes == p.journal_bytes &&
         s.mempool_digest == p.mempool_digest && s.total_work_hex == p.total_work_hex;
}

Error checksum_mismatch(const FastStoragePointer& pointer, const std::string& actual) {
  return Error("Zori Rorev Avuroz state checksum mismatch: expected " + pointer.state_sha256 +
               ", got " + actual);
}

// The digest is recomputed from the transactions after the recorded one was found equal to the
// pointer's, so success ties the mempool itself to the pointer. Coins are not looked at, which
// lets a state with empty utxos pass through here.
Status check_state_members(const FastStorageState& state, const FastStoragePointer& pointer,
                           std::string_view network) {
  if (!state_matches_pointer(state, pointer, network))
    return Error("Zori Rorev Avuroz state/pointer mismatch");
  if (compute_mempool_digest(state.mempool) != state.mempool_digest)
    return Error("Zori Rorev Avuroz mempool digest mismatch");
  return {};
}

// Tells a missing or unreachable PREVIOUS.json from one that exists but cannot be used; the two
// cases give different errors. A successful stat says nothing about the content.
bool metadata_readable(const std::filesystem::path& path) { return platform::file_ops().stat(path).ok(); }

}  // namespace

Result<FastStoragePointer> read_zad_pointer(const std::filesystem::path& engine_dir,
                                            const config::Config& config,
                                            const std::filesystem::path& path) {
  auto bytes = platform::file_ops().read_file(path, kMaxPointerFileBytes);
  if (!bytes.ok()) return Error("open " + path.string()).caused_by(bytes.error());
  ORV_ASSIGN_OR_RETURN(auto pointer, read_fast_storage_pointer(*bytes));
  if (pointer.schema_version != kZadSchemaVersion || pointer.magic != kZadMagic ||
      pointer.network != config.network.name)
    return Error("Zori Rorev Avuroz pointer schema/network mismatch");
  // The resulting paths are dropped: these two calls are here so that a file name zad_file_path
  // refuses fails the pointer now, before anyone builds a path from it.
  ORV_TRY(zad_file_path(engine_dir, pointer.blocks_file));
  ORV_TRY(zad_file_path(engine_dir, pointer.state_file));
  return pointer;
}

// Tries CURRENT four times with waits of 10, 30 and 50 ms between, so a lasting failure costs 90
// ms of sleep before PREVIOUS gets its one try. The state file is not opened, so success proves
// the pointer's own members and nothing about the state.
Result<CommittedZadPointer> read_zad_pointer_retrying(const DataDirPaths& paths,
                                                      const config::Config& config) {
  Error current_error;
  for (int attempt = 0; attempt < kCurrentAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPointerRetryWaits[attempt - 1]);
    auto pointer = read_zad_pointer(paths.engine_dir, config, paths.current_json);
    if (pointer.ok()) return CommittedZadPointer{std::move(pointer).value(), false};
    current_error = std::move(pointer).error();
  }
  // Without a PREVIOUS.json the last CURRENT error goes back unchanged, since it is the one that
  // explains the failure.
  if (!metadata_readable(paths.previous_json)) return current_error;
  auto previous = read_zad_pointer(paths.engine_dir, config, paths.previous_json);
  if (!previous.ok())
    return Error("CURRENT.json failed and PREVIOUS.json is not usable").caused_by(previous.error());
  return CommittedZadPointer{std::move(previous).value(), true};
}

namespace {

// 1 MiB per read at most, so a state file of 2.5 MiB takes at least three reads, plus the one that
// returns 0 at the end.
constexpr size_t kHashBufferBytes = 1 << 20;

// The buffer the state file is read through, one per thread and reused.
std::span<char> state_read_buffer() {
  // Both streaming readers get this same memory. A coin callback runs while a piece in it is still
  // being decoded, so it must not start another state read on its thread: that would overwrite the
  // rest of the piece.
  thread_local std::vector<char> buffer(kHashBufferBytes);
  return buffer;
}

// The state file read whole and then proved, as a refusal's text must come from.
Result<LoadedZadState> load_whole_zad_state(const std::filesystem::path& path,
                                            std::string_view network,
                                            const FastStoragePointer& pointer) {
  auto bytes = platform::file_ops().read_file(path, kMaxStateFileBytes);
  if (!bytes.ok()) return Error("read " + path.string()).caused_by(bytes.error());
  storage_counters().process_bytes_read.fetch_add(bytes->size(), std::memory_order_relaxed);

  const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
  const std::string actual = chain::hash32_to_hex(chain::sha256_once({data, bytes->size()}));
  // The hash is settled before the JSON is parsed, so a parse error from here concerns bytes the
  // pointer vouches for, while altered bytes are reported as a checksum mismatch.
  if (actual != pointer.state_sha256) return checksum_mismatch(pointer, actual);

  ORV_ASSIGN_OR_RETURN(auto state, read_fast_storage_state(*bytes));
  ORV_TRY(check_state_members(state, pointer, network));
  return LoadedZadState{std::move(state), static_cast<uint64_t>(bytes->size())};
}

// What one pass over the state file gave: its size and SHA-256 (nullopt when the library
// failed), and the state without its coins when the pieces could be decoded.
struct StreamedState {
  uint64_t size = 0;
  std::optional<chain::Hash32> sha256;
  // Empty in two cases: the decoder gave up, or there is no hash. Either one sends
  // load_zad_state_into to the whole reading.
  std::optional<FastStorageState> head;
  // Set when the file kept one stamp from before the first read to after the last and its size
  // equals the bytes read; otherwise the content may still be proved, but nothing can be
  // remembered under a stamp.
  std::optional<FileStamp> stamp;
};

Result<StreamedState> stream_state_file(const std::filesystem::path& path,
                                        const FastStorageStateStream::CoinSink& coin) {
  const auto read_error = [&](Error cause) {
    return Error("read " + path.string()).caused_by(std::move(cause));
  };
  platform::FileOps& ops = platform::file_ops();
  Result<int> fd = ops.open_read(path, kMaxStateFileBytes);
  if (!fd.ok()) return read_error(fd.error());
  platform::FileHandle file(ops, *fd);
  FastStorageStateStream stream(coin);
  Sha256Stream sha;
  StreamedState out;
  // Taken before the first read and compared after the last. A failed stat is not an error here;
  // it just leaves the stamp unset.
  const Result<platform::FileInfo> before = file.stat();
  const std::span<char> buffer = state_read_buffer();
  for (;;) {
    Result<size_t> n = file.read(buffer);
    if (!n.ok()) return read_error(n.error());
    if (*n == 0) break;
    out.size += *n;
    // A file that grows past the limit while it is read is refused as a whole read refuses it.
    if (out.size > kMaxStateFileBytes)
      return read_error(platform::file_too_large_error(path, kMaxStateFileBytes));
    const std::string_view piece(buffer.data(), *n);
    // Hashing goes on to the end of the file even after the decoder has failed, because the caller
    // needs the full hash to choose between a checksum mismatch and a second, whole reading.
    sha.update({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
    if (!stream.failed()) stream.feed(piece);
  }
  storage_counters().process_bytes_read.fetch_add(out.size, std::memory_order_relaxed);
  out.sha256 = sha.finish();
  if (out.sha256) out.head = stream.finish();
  // The bytes hashed are the file's under its stamp only when nothing moved it meanwhile.
  const Result<platform::FileInfo> after = file.stat();
  // Equal stamps alone would not cover a read that ended early: with 5000 bytes in both stats but
  // 4096 read, the size test withholds the stamp.
  if (before.ok() && after.ok() && file_stamp(*before) == file_stamp(*after) &&
      before->size == out.size)
    out.stamp = file_stamp(*after);
  return out;
}

// The state file proved against the pointer. Its coins go to `coin` as they are decoded,
// before the hash is known: the caller drops them unless this succeeds, and `restart` tells
// it to drop those of the pieces when the whole reading takes over.
Result<LoadedZadState> load_zad_state_into(const std::filesystem::path& engine_dir,
                                           std::string_view network,
                                           const FastStoragePointer& pointer,
                                           const FastStorageStateStream::CoinSink& coin,
                                           const std::function<void()>& restart) {
  // Order matters: a wrong hash is refused first, at the cost of one pass. Then comes the whole
  // reading if there is no head, and last the member check. On both successful ways the returned
  // state has empty utxos, the coins having gone to `coin`.
  ORV_ASSIGN_OR_RETURN(auto path, zad_file_path(engine_dir, pointer.state_file));
  ORV_ASSIGN_OR_RETURN(StreamedState streamed, stream_state_file(path, coin));
  if (streamed.sha256) {
    const std::string actual = chain::hash32_to_hex(*streamed.sha256);
    if (actual != pointer.state_sha256) return checksum_mismatch(pointer, actual);
  }
  if (!streamed.head) {
    // The failed pass may already have delivered coins. If it gave 300 before stopping, the whole
    // reading delivers those 300 again from the start, so the receiver has to be emptied first.
    restart();
    ORV_ASSIGN_OR_RETURN(LoadedZadState whole, load_whole_zad_state(path, network, pointer));
    // Unlike the streamed coins, these are handed over after the hash and the members have been
    // proved.
    for (chain::PersistedUtxo& utxo : whole.state.utxos) coin(std::move(utxo));
    whole.state.utxos.clear();
    return whole;
  }
  ORV_TRY(check_state_members(*streamed.head, pointer, network));
  return LoadedZadState{std::move(*streamed.head), streamed.size, streamed.stamp};
}

}  // namespace

// Keeps the coins in file order, duplicates included. On failure the local vector is dropped with
// whatever the unproved pass put in it.
Result<LoadedZadState> load_zad_state(const std::filesystem::path& engine_dir,
                                      std::string_view network,
                                      const FastStoragePointer& pointer) {
  std::vector<chain::PersistedUtxo> utxos;
  ORV_ASSIGN_OR_RETURN(
      LoadedZadState loaded,
      load_zad_state_into(
          engine_dir, network, pointer,
          [&](chain::PersistedUtxo&& utxo) { utxos.push_back(std::move(utxo)); },
          [&] { utxos.clear(); }));
  loaded.state.utxos = std::move(utxos);
  return loaded;
}

// Builds the set directly while decoding, without an intermediate list. A repeated outpoint does
// not fail the load; it is reported through duplicate_coin, which the caller has to check.
Result<LoadedZadCoins> load_zad_state_coins(const std::filesystem::path& engine_dir,
                                            std::string_view network,
                                            const FastStoragePointer& pointer) {
  LoadedZadCoins out;
  out.utxos = std::make_shared<chain::UtxoSet>();
  chain::UtxoSet& utxos = *out.utxos;
  ORV_ASSIGN_OR_RETURN(
      LoadedZadState loaded,
      load_zad_state_into(
          engine_dir, network, pointer,
          [&](chain::PersistedUtxo&& utxo) {
            // emplace gives false for an outpoint already in the set, so a file listing one
            // outpoint twice yields a single entry and a raised flag.
            if (!utxos.emplace(utxo.outpoint, std::move(utxo.coin)).second) out.duplicate_coin = true;
          },
          [&] {
            // Both are reset together: with the old set kept, the whole reading would find its own
            // coins already present and report duplicates the file does not have.
            utxos = chain::UtxoSet();
            out.duplicate_coin = false;
          }));
  out.head = std::move(loaded.state);
  out.state_bytes = loaded.state_bytes;
  out.state_stamp = loaded.state_stamp;
  return out;
}

// Passes the caller's callbacks straight through, so the caller takes on the rule the other
// loaders keep for themselves: forget the coins received so far when `restart` is called or when
// the result is an error.
Result<LoadedZadState> load_zad_state_visiting_coins(
    const std::filesystem::path& engine_dir, std::string_view network,
    const FastStoragePointer& pointer, const std::function<void(chain::PersistedUtxo&&)>& coin,
    const std::function<void()>& restart) {
  return load_zad_state_into(engine_dir, network, pointer, coin, restart);
}

// Hashes from the handle's current position to the end of the file. Gives nullopt when a read
// fails, when the hash is unavailable, or when the bytes read differ from `size`, as for a file
// that grew or shrank after its stat.
std::optional<std::string> stream_sha256(platform::FileHandle& file, uint64_t size) {
  const std::span<char> buffer = state_read_buffer();
  Sha256Stream sha;
  uint64_t total = 0;
  for (;;) {
    Result<size_t> n = file.read(buffer);
    if (!n.ok()) return std::nullopt;
    if (*n == 0) break;
    sha.update({reinterpret_cast<const uint8_t*>(buffer.data()), *n});
    total += *n;
  }
  storage_counters().process_bytes_read.fetch_add(total, std::memory_order_relaxed);
  std::optional<chain::Hash32> hash = sha.finish();
  if (total != size || !hash) return std::nullopt;
  return chain::hash32_to_hex(*hash);
}

namespace {

// The known file's proof: nullopt when the file is not the one remembered, so it must be read.
std::optional<Result<uint64_t>> verify_known_state(const std::filesystem::path& path,
                                                   std::string_view network,
                                                   const FastStoragePointer& pointer,
                                                   const KnownStateFile& known) {
  // Three outcomes: nullopt sends the caller to the full reading, an error inside the optional is
  // a final refusal, and a value is the proved size. The bytes are still read and hashed in full;
  // what the remembered head saves is the decoding.
  if (known.state_file != pointer.state_file) return std::nullopt;
  platform::FileOps& ops = platform::file_ops();
  Result<int> fd = ops.open_read(path, kMaxStateFileBytes);
  if (!fd.ok()) return std::nullopt;
  platform::FileHandle file(ops, *fd);
  Result<platform::FileInfo> info = file.stat();
  if (!info.ok() || state_file_identity(*info) != known.identity) return std::nullopt;
  std::optional<std::string> actual = stream_sha256(file, info->size);
  if (!actual) return std::nullopt;
  // Final, because reading the same bytes in full would meet the same mismatch.
  if (*actual != pointer.state_sha256) return Result<uint64_t>(checksum_mismatch(pointer, *actual));
  // The file satisfies the pointer but is not what `known` was remembered from, so known.head
  // cannot stand for it and the content must be decoded.
  if (*actual != known.sha256_hex) return std::nullopt;
  ORV_TRY(check_state_members(known.head, pointer, network));
  return Result<uint64_t>(info->size);
}

// Up to four rounds on CURRENT (pointer read afresh after a bad state), then one try of
// PREVIOUS, each proved by `prove(pointer)`; gives the pointer, what prove gave and whether
// PREVIOUS served.
template <typename T, typename Prove>
Result<std::tuple<FastStoragePointer, T, bool>> with_fallback(const DataDirPaths& paths,
                                                             const config::Config& config,
                                                             Prove&& prove) {
  // Holds the failure of the latest round; earlier ones are overwritten.
  Error current_error;
  for (int round = 0; round < kCurrentAttempts; ++round) {
    auto pointer = read_zad_pointer(paths.engine_dir, config, paths.current_json);
    if (!pointer.ok()) {
      current_error = std::move(pointer).error();
      // An unreadable pointer ends the rounds at once and without waiting, whereas a bad state
      // leads to another round, where a CURRENT replaced in the meantime can name a different
      // state file.
      break;
    }
    Result<T> proved = prove(*pointer);
    if (proved.ok())
      return std::tuple<FastStoragePointer, T, bool>{std::move(pointer).value(),
                                                     std::move(proved).value(), false};
    current_error = std::move(proved).error();
  }

  if (!metadata_readable(paths.previous_json))
    return Error("CURRENT Zori Rorev Avuroz state is unusable and PREVIOUS.json is unavailable")
        .caused_by(current_error);
  // An error carries PREVIOUS's failure as its cause below, so CURRENT's is flattened into the
  // message to keep both visible.
  const std::string current_text = current_error.full_text();
  auto previous = read_zad_pointer(paths.engine_dir, config, paths.previous_json);
  if (!previous.ok())
    return Error("CURRENT Zori Rorev Avuroz state is unusable (" + current_text +
                 "); PREVIOUS pointer is also unusable")
        .caused_by(previous.error());
  Result<T> proved = prove(*previous);
  if (!proved.ok())
    return Error("CURRENT Zori Rorev Avuroz state is unusable (" + current_text +
                 "); PREVIOUS state is also unusable")
        .caused_by(proved.error());
  return std::tuple<FastStoragePointer, T, bool>{std::move(previous).value(),
                                                 std::move(proved).value(), true};
}

}  // namespace

Result<uint64_t> verify_zad_state(const std::filesystem::path& engine_dir, std::string_view network,
                                  const FastStoragePointer& pointer, const KnownStateFile* known) {
  if (known) {
    ORV_ASSIGN_OR_RETURN(auto path, zad_file_path(engine_dir, pointer.state_file));
    // A filled optional ends the check even when it holds an error; just the empty one falls
    // through to the full reading.
    if (auto proved = verify_known_state(path, network, pointer, *known)) return *std::move(proved);
  }
  // Only the proof is wanted: the coins are dropped as they are decoded.
  ORV_ASSIGN_OR_RETURN(LoadedZadState loaded,
                       load_zad_state_into(engine_dir, network, pointer,
                                           [](chain::PersistedUtxo&&) {}, [] {}));
  return loaded.state_bytes;
}

Result<CommittedZadState> load_zad_state_with_fallback(const DataDirPaths& paths,
                                                       const config::Config& config) {
  // The proof may run up to five times, four for CURRENT and one for PREVIOUS. Each run collects
  // into its own vector, so coins from a failed round cannot leak into the next.
  ORV_ASSIGN_OR_RETURN(auto found,
                       with_fallback<LoadedZadState>(paths, config, [&](const FastStoragePointer& p) {
                         return load_zad_state(paths.engine_dir, config.network.name, p);
                       }));
  auto& [pointer, loaded, recovered] = found;
  return CommittedZadState{std::move(pointer), std::move(loaded.state), loaded.state_bytes,
                           recovered};
}

Result<CommittedZadState> load_zad_state_head_with_fallback(const DataDirPaths& paths,
                                                            const config::Config& config) {
  // Saves the memory of the coins, not the reading: the file is still hashed and decoded in full.
  // The empty restart is enough because nothing is collected, and the returned state has empty
  // utxos.
  ORV_ASSIGN_OR_RETURN(auto found,
                       with_fallback<LoadedZadState>(paths, config, [&](const FastStoragePointer& p) {
                         return load_zad_state_into(paths.engine_dir, config.network.name, p,
                                                    [](chain::PersistedUtxo&&) {}, [] {});
                       }));
  auto& [pointer, loaded, recovered] = found;
  return CommittedZadState{std::move(pointer), std::move(loaded.state), loaded.state_bytes,
                           recovered};
}

Result<CommittedZadPointer> verify_zad_state_with_fallback(const DataDirPaths& paths,
                                                           const config::Config& config,
                                                           const KnownStateFile* known) {
  ORV_ASSIGN_OR_RETURN(auto found,
                       with_fallback<uint64_t>(paths, config, [&](const FastStoragePointer& p) {
                         // The same `known` is offered for CURRENT and PREVIOUS alike.
                         // verify_known_state compares file names first, so a pointer naming
                         // another state file simply gets the full reading.
                         return verify_zad_state(paths.engine_dir, config.network.name, p, known);
                       }));
  return CommittedZadPointer{std::move(std::get<0>(found)), std::get<2>(found)};
}

}  // namespace orv::storage
