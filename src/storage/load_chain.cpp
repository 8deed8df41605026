/*
 * Finds the chain of a data directory and tells whether an in-memory chain still equals the
 * committed one. The loader asks the live entry of this process first, then an engine that already
 * has a pointer, and builds a first generation only under the storage mutex. A chain created that
 * way is stored before it is published and handed to maintenance. The identity functions work from
 * the committed pointer alone and do not open the engine.
 */
#include "storage/load_chain.h"

#include <fmt/format.h>

#include "chain/genesis.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/live_registry.h"
#include "storage/maintenance_schedule.h"
#include "storage/persisted_chain.h"
#include "storage/storage_mutex.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"

namespace orv::storage {
namespace {

// An engine that exists but does not open ends the load: both call sites return this error as it
// is, and neither goes on to build another chain.
Result<chain::ChainState> open_committed_chain(const config::Config& config, const DataDirPaths& paths) {
  Result<OpenedChain> opened = open_fast_chain_engine(config, paths, true);
  if (!opened.ok()) {
    return Error("Zori Rorev Avuroz load failed; explicit operator recovery is required")
        .caused_by(opened.error());
  }
  return std::move(opened).value().chain;
}

// The first chain of a directory without an engine; the caller holds the storage mutex.
Result<chain::ChainState> create_first_generation(const config::Config& config,
                                           const DataDirPaths& paths) {
  // A failed existence check returns an error instead of counting as "no file", which would start
  // a genesis chain beside an existing export.
  ORV_ASSIGN_OR_RETURN(const bool legacy_exists,
                       platform::path_exists(platform::file_ops(), paths.chain_json));
  if (!legacy_exists) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, chain::new_chain_from_genesis(config));
    ORV_TRY(write_zad_full_generation(config.network.name, paths, chain, false));
    return chain;
  }
  ORV_ASSIGN_OR_RETURN(std::string bytes,
                       platform::file_ops().read_file(paths.chain_json, kMaxChainJsonBytes).with_context([&] {
                         return fmt::format("read {}", paths.chain_json.string());
                       }));
  ORV_ASSIGN_OR_RETURN(PersistedChainState persisted, read_persisted_chain_state(bytes));
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, chain_from_persisted_state(std::move(persisted), config));
  // Reading, parsing and conversion come first, so a bad file ends the load before the migration
  // begins.
  ORV_TRY(remigrate_legacy_chain(config, paths, chain));
  return chain;
}

}  // namespace

Result<chain::ChainState> load_chain(const config::Config& config) {
  if (std::shared_ptr<LiveChainEntry> entry = live_chain_registry_get(config.node.data_dir)) {
    // This waits for the holder, unlike try_snapshot_live_chain. The chain is copied while the
    // guard is still held, and a poisoned mutex is an error, not a reason to read the disk.
    ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, entry->mutex.lock());
    return entry->chain;
  }
  const DataDirPaths paths = data_dir_paths(config.node.data_dir);
  ORV_TRY(platform::file_ops().create_directories(paths.data_dir).with_context([&] {
    return fmt::format("create {}", paths.data_dir.string());
  }));
  if (zad_pointer_exists(paths)) return open_committed_chain(config, paths);

  std::optional<chain::ChainState> created;
  {
    // The inner block frees the storage mutex before the chain is opened, published or scheduled.
    ORV_ASSIGN_OR_RETURN(StorageGuard guard, lock_storage_mutex());
    // Re-checked under the mutex so that two threads never write two first generations.
    if (!zad_pointer_exists(paths)) {
      ORV_ASSIGN_OR_RETURN(chain::ChainState chain, create_first_generation(config, paths));
      created = std::move(chain);
    }
  }
  // Empty when the pointer appeared between the two looks: if threads A and B both saw none and A
  // wrote first, B opens A's generation here.
  if (!created) return open_committed_chain(config, paths);
  publish_live_chain(config, *created);
  schedule_storage_maintenance(config);
  return std::move(*created);
}

Result<std::optional<ZadCommitSummary>> read_zad_identity(const config::Config& config,
                                                          bool* from_current) {
  // Cleared first, so a missing engine or a failed read leaves it false.
  if (from_current) *from_current = false;
  const DataDirPaths paths = data_dir_paths(config.node.data_dir);
  if (!zad_pointer_exists(paths)) return std::optional<ZadCommitSummary>();
  ORV_ASSIGN_OR_RETURN(CommittedZadPointer committed, read_zad_pointer_retrying(paths, config));
  if (from_current) *from_current = !committed.recovered_from_previous;
  return std::optional<ZadCommitSummary>(zad_commit_summary(committed.pointer));
}

bool zad_matches_chain_and_mempool(const config::Config& config,
                                   const std::vector<chain::Block>& blocks,
                                   const std::vector<chain::Transaction>& mempool) {
  Result<std::optional<ZadCommitSummary>> identity = read_zad_identity(config);
  if (!identity.ok() || !identity.value()) return false;
  const ZadCommitSummary& summary = **identity;
  // Five blocks give height 4. No blocks and a lone genesis block both give 0, and the tip hash
  // tells them apart.
  const uint32_t height = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  const chain::Hash32 tip =
      blocks.empty() ? chain::Hash32{} : chain::block_header_hash(blocks.back().header);
  // The digest over the whole mempool comes last, so it is computed only when height and tip
  // already match.
  return summary.committed_height == height && summary.tip_hash == tip &&
         summary.mempool_digest == compute_mempool_digest(mempool);
}

}  // namespace orv::storage
