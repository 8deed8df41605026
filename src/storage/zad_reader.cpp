#include "storage/zad_reader.h"

#include <chrono>
#include <optional>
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

Status check_state_members(const FastStorageState& state, const FastStoragePointer& pointer,
                           std::string_view network) {
  if (!state_matches_pointer(state, pointer, network))
    return Error("Zori Rorev Avuroz state/pointer mismatch");
  if (compute_mempool_digest(state.mempool) != state.mempool_digest)
    return Error("Zori Rorev Avuroz mempool digest mismatch");
  return {};
}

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
  ORV_TRY(zad_file_path(engine_dir, pointer.blocks_file));
  ORV_TRY(zad_file_path(engine_dir, pointer.state_file));
  return pointer;
}

Result<CommittedZadPointer> read_zad_pointer_retrying(const DataDirPaths& paths,
                                                      const config::Config& config) {
  Error current_error;
  for (int attempt = 0; attempt < kCurrentAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPointerRetryWaits[attempt - 1]);
    auto pointer = read_zad_pointer(paths.engine_dir, config, paths.current_json);
    if (pointer.ok()) return CommittedZadPointer{std::move(pointer).value(), false};
    current_error = std::move(pointer).error();
  }
  if (!metadata_readable(paths.previous_json)) return current_error;
  auto previous = read_zad_pointer(paths.engine_dir, config, paths.previous_json);
  if (!previous.ok())
    return Error("CURRENT.json failed and PREVIOUS.json is not usable").caused_by(previous.error());
  return CommittedZadPointer{std::move(previous).value(), true};
}

Result<LoadedZadState> load_zad_state(const std::filesystem::path& engine_dir,
                                      std::string_view network,
                                      const FastStoragePointer& pointer) {
  ORV_ASSIGN_OR_RETURN(auto path, zad_file_path(engine_dir, pointer.state_file));
  auto bytes = platform::file_ops().read_file(path, kMaxStateFileBytes);
  if (!bytes.ok()) return Error("read " + path.string()).caused_by(bytes.error());
  storage_counters().process_bytes_read.fetch_add(bytes->size(), std::memory_order_relaxed);

  const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
  const std::string actual = chain::hash32_to_hex(chain::sha256_once({data, bytes->size()}));
  if (actual != pointer.state_sha256) return checksum_mismatch(pointer, actual);

  ORV_ASSIGN_OR_RETURN(auto state, read_fast_storage_state(*bytes));
  ORV_TRY(check_state_members(state, pointer, network));
  return LoadedZadState{std::move(state), static_cast<uint64_t>(bytes->size())};
}

namespace {

constexpr size_t kHashBufferBytes = 1 << 20;

}  // namespace

std::optional<std::string> stream_sha256(platform::FileHandle& file, uint64_t size) {
  thread_local std::vector<char> buffer(kHashBufferBytes);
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
  if (known.state_file != pointer.state_file) return std::nullopt;
  platform::FileOps& ops = platform::file_ops();
  Result<int> fd = ops.open_read(path, kMaxStateFileBytes);
  if (!fd.ok()) return std::nullopt;
  platform::FileHandle file(ops, *fd);
  Result<platform::FileInfo> info = file.stat();
  if (!info.ok() || state_file_identity(*info) != known.identity) return std::nullopt;
  std::optional<std::string> actual = stream_sha256(file, info->size);
  if (!actual) return std::nullopt;
  if (*actual != pointer.state_sha256) return Result<uint64_t>(checksum_mismatch(pointer, *actual));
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
  Error current_error;
  for (int round = 0; round < kCurrentAttempts; ++round) {
    auto pointer = read_zad_pointer(paths.engine_dir, config, paths.current_json);
    if (!pointer.ok()) {
      current_error = std::move(pointer).error();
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
    if (auto proved = verify_known_state(path, network, pointer, *known)) return *std::move(proved);
  }
  ORV_ASSIGN_OR_RETURN(LoadedZadState loaded, load_zad_state(engine_dir, network, pointer));
  return loaded.state_bytes;
}

Result<CommittedZadState> load_zad_state_with_fallback(const DataDirPaths& paths,
                                                       const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(auto found,
                       with_fallback<LoadedZadState>(paths, config, [&](const FastStoragePointer& p) {
                         return load_zad_state(paths.engine_dir, config.network.name, p);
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
                         return verify_zad_state(paths.engine_dir, config.network.name, p, known);
                       }));
  return CommittedZadPointer{std::move(std::get<0>(found)), std::get<2>(found)};
}

}  // namespace orv::storage
