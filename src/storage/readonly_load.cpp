/*
 * Finds a chain for a reader by asking its sources in a fixed order and taking the first that has
 * one, so a registered live chain wins over anything on disk. Only when no source has a chain is a
 * new one made, under the storage mutex and after a second look at the disk.
 * load_chain_snapshot_within wraps the whole search in a retry loop that reacts to a single error
 * text.
 */
#include "storage/readonly_load.h"

#include <thread>

#include <fmt/format.h>

#include "chain/genesis.h"
#include "platform/file_ops.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/live_registry.h"
#include "storage/maintenance_schedule.h"
#include "storage/open_engine.h"
#include "storage/persisted_chain.h"
#include "storage/storage_mutex.h"

namespace orv::storage {
namespace {

bool legacy_chain_present(const DataDirPaths& paths) {
  return platform::file_ops().stat(paths.chain_json).ok();
}

// Once a pointer exists its commit is the only answer: a failed open is returned with its cause,
// and chain.json is not tried.
Result<chain::ChainState> open_engine_read_only(const config::Config& config, const DataDirPaths& paths) {
  Result<OpenedChain> opened = open_fast_chain_engine(config, paths, false);
  if (!opened.ok()) {
    return Error("Zori Rorev Avuroz UI load failed; refusing stale legacy fallback")
        .caused_by(opened.error());
  }
  return std::move(opened).value().chain;
}

Result<chain::ChainState> read_legacy_chain(const config::Config& config, const DataDirPaths& paths) {
  ORV_ASSIGN_OR_RETURN(std::string bytes,
                       platform::file_ops().read_file(paths.chain_json, kMaxChainJsonBytes).with_context([&] {
                         return fmt::format("read {}", paths.chain_json.string());
                       }));
  ORV_ASSIGN_OR_RETURN(PersistedChainState persisted, read_persisted_chain_state(bytes));
  return storage::verify_network_genesis(std::move(persisted), config);
}

}  // namespace

std::optional<chain::ChainState> snapshot_live_chain(const std::filesystem::path& data_dir) {
  std::shared_ptr<LiveChainEntry> entry = live_chain_registry_get(data_dir);
  if (!entry) return std::nullopt;
  Result<PoisonMutex::Guard> guard = entry->mutex.lock();
  if (!guard.ok()) return std::nullopt;
  // The copy is made before guard is released, so it cannot mix two states of the entry; the
  // shared pointer keeps the entry alive meanwhile.
  return entry->chain;
}

Result<chain::ChainState> load_chain_snapshot(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(std::optional<chain::ChainState> live,
                       try_snapshot_live_chain(config.node.data_dir));
  if (live) return std::move(*live);

  const DataDirPaths paths = data_dir_paths(config.node.data_dir);
  ORV_TRY(platform::file_ops().create_directories(paths.data_dir).with_context([&] {
    return fmt::format("create {}", paths.data_dir.string());
  }));
  if (zad_pointer_exists(paths)) return open_engine_read_only(config, paths);
  if (legacy_chain_present(paths)) return read_legacy_chain(config, paths);

  chain::ChainState chain;
  {
    // try_lock returns at once, so a reader gets an error to retry on instead of waiting behind a
    // writer.
    std::optional<StorageGuard> guard = storage_mutex().try_lock();
    if (!guard) return Error("chain initialization is busy; retry UI snapshot");
    // Another thread may have created the chain between the first look and the lock.
    if (zad_pointer_exists(paths)) {
      // Released first, so that the mutex is not held while the files are read.
      guard.reset();
      return open_engine_read_only(config, paths);
    }
    if (legacy_chain_present(paths)) {
      guard.reset();
      return read_legacy_chain(config, paths);
    }
    ORV_ASSIGN_OR_RETURN(chain, chain::new_chain_from_genesis(config));
    // The commit comes before publish_live_chain: if the write fails, the function returns and no
    // uncommitted chain is registered. The guard ends with this block, before publishing.
    ORV_TRY(write_zad_full_generation(config.network.name, paths, chain, false));
  }
  publish_live_chain(config, chain);
  schedule_storage_maintenance(config);
  return chain;
}

Result<chain::ChainState> load_chain_snapshot_within(const config::Config& config,
                                                     std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    Result<chain::ChainState> chain = load_chain_snapshot(config);
    // Compares the full text, so a busy error wrapped in further context would be returned at
    // once. The deadline is tested after an attempt, so even zero patience gives one try; 1 ms
    // allows at most five sleeps of 200 microseconds.
    if (chain.ok() || chain.error().full_text() != kLiveChainBusy ||
        std::chrono::steady_clock::now() >= until)
      return chain;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace orv::storage
