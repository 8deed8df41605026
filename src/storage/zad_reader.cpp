#include "storage/zad_reader.h"

#include <chrono>
#include <thread>

#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/fast_storage_json.h"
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
  if (actual != pointer.state_sha256)
    return Error("Zori Rorev Avuroz state checksum mismatch: expected " + pointer.state_sha256 +
                 ", got " + actual);

  ORV_ASSIGN_OR_RETURN(auto state, read_fast_storage_state(*bytes));
  if (!state_matches_pointer(state, pointer, network))
    return Error("Zori Rorev Avuroz state/pointer mismatch");
  if (compute_mempool_digest(state.mempool) != state.mempool_digest)
    return Error("Zori Rorev Avuroz mempool digest mismatch");
  return LoadedZadState{std::move(state), static_cast<uint64_t>(bytes->size())};
}

Result<CommittedZadState> load_zad_state_with_fallback(const DataDirPaths& paths,
                                                       const config::Config& config) {
  const std::string& network = config.network.name;
  Error current_error;
  for (int round = 0; round < kCurrentAttempts; ++round) {
    auto pointer = read_zad_pointer(paths.engine_dir, config, paths.current_json);
    if (!pointer.ok()) {
      current_error = std::move(pointer).error();
      break;
    }
    auto loaded = load_zad_state(paths.engine_dir, network, *pointer);
    if (loaded.ok())
      return CommittedZadState{std::move(pointer).value(), std::move(loaded->state),
                               loaded->state_bytes, false};
    current_error = std::move(loaded).error();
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
  auto loaded = load_zad_state(paths.engine_dir, network, *previous);
  if (!loaded.ok())
    return Error("CURRENT Zori Rorev Avuroz state is unusable (" + current_text +
                 "); PREVIOUS state is also unusable")
        .caused_by(loaded.error());
  return CommittedZadState{std::move(previous).value(), std::move(loaded->state),
                           loaded->state_bytes, true};
}

}  // namespace orv::storage
