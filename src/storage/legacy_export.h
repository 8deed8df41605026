#pragma once
// The legacy single-file copy of the committed chain, "chain.json": streamed from the engine's
// block journal, on the background worker "orv-legacy-export" after commits, one exporter per data
// directory across processes under the lease "LEGACY-EXPORT.lock".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "records/records.h"
#include "storage/data_dir.h"
#include "util/result.h"

namespace orv::storage {

// What a detached storage worker owns: its own copy of the configuration and the registry
// key, the engine directory "chain-v2" of the configured data directory.
struct StorageJob {
  config::Config config;
  std::filesystem::path engine_dir;
};
// The job of one configuration (a deep copy of it).
StorageJob make_storage_job(const config::Config& config);

// "legacy-export-status.json": what was last exported. Members in writing order.
struct LegacyExportStatus {
  uint32_t schema_version = 1;
  std::string network;
  uint32_t height = 0;
  chain::Hash32 tip_hash{};
  uint64_t exported_at_unix = 0;
  friend bool operator==(const LegacyExportStatus&, const LegacyExportStatus&) = default;
};

// What one streamed export wrote.
struct ChainExportReport {
  std::string source = "zad";
  std::string storage_engine = "ORV-ZAD-1";
  chain::Hash32 tip_hash{};
  uint64_t bytes = 0;
  uint64_t generation = 0;
  uint64_t state_revision = 0;
  uint64_t committed_at_unix = 0;
  uint32_t height = 0;
  bool recovered_from_previous = false;
};
using LegacyExportOutcome = ChainExportReport;

// The detached export is due this many blocks or seconds after the last one.
inline constexpr uint32_t kLegacyExportDueBlocks = 256;
inline constexpr uint64_t kLegacyExportDueSecs = 21'600;

// Streams the committed chain (journal lines up to the committed height, the state's UTXO set
// and mempool) into `destination`, replaced as a whole. Takes no lock and no lease.
Result<ChainExportReport> export_legacy_chain_json(const config::Config& config,
                                                   const DataDirPaths& paths,
                                                   const std::filesystem::path& destination);

// Writes the status compactly (no final line break) and replaces the file atomically.
Status write_legacy_export_status(const std::filesystem::path& path,
                                  const LegacyExportStatus& status);
// Reads a status file's bytes (object or array form).
Result<LegacyExportStatus> read_legacy_export_status(std::string_view bytes);

// Whether the detached export is due for a chain committed at `committed_height` at time
// `now_unix`: no "chain.json", no readable status of this network, the chain 256 or more
// blocks past it, or the status six hours old or older.
bool legacy_export_due(const config::Config& config, const DataDirPaths& paths,
                       uint32_t committed_height, uint64_t now_unix);

// Exports to "chain.json" under "LEGACY-EXPORT.lock" and records the status. `busy` is set
// when the lease is held by another live exporter.
Result<ChainExportReport> export_legacy_with_lease(const config::Config& config,
                                                   const DataDirPaths& paths, bool& busy);

// Decides whether an export is due and starts "orv-legacy-export" for it; never in a
// command-line process. Failures are printed, never returned.
void start_legacy_export(const StorageJob& job);
// A catch-up that commits run after run would have every run's commit stream the whole chain
// into "chain.json" again. While one holds this for the data directory, an export found due
// after a commit waits; when the last hold goes, the export is decided once, for the chain as
// it stands then.
std::shared_ptr<void> hold_legacy_export(const config::Config& config);
// Body of "orv-legacy-export": six attempts with waits of 1, 3, 10, 30 and 905 seconds.
void run_legacy_export_worker(StorageJob job);

// Whether this process runs an export of the data directory (for storage statistics).
bool legacy_export_running(const DataDirPaths& paths);

// Background storage workers ("orv-post-commit", "orv-legacy-export") of the process.
// Stopping makes waiting workers give up at once; it lasts until resumed. Tests use these
// to end without leaked threads. The process stop token stops them as well (for good).
void request_storage_workers_stop();
void resume_storage_workers();
bool storage_workers_stop_requested();
// Waits until no background storage worker runs; false when `timeout` passed first.
bool wait_for_storage_workers(std::chrono::milliseconds timeout);

// Bookkeeping of a started worker: the count drops when the token is destroyed.
class StorageWorkerToken {
 public:
  StorageWorkerToken();
  ~StorageWorkerToken();
  StorageWorkerToken(const StorageWorkerToken&) = delete;
  StorageWorkerToken& operator=(const StorageWorkerToken&) = delete;
};
// Sleeps up to `duration`; false when a stop was requested before or during the wait.
bool storage_worker_sleep(std::chrono::milliseconds duration);

}  // namespace orv::storage
