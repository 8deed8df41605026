#include "storage/maintenance_schedule.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/file_ops.h"
#include "platform/thread.h"
#include "storage/chain_status.h"
#include "storage/data_dir.h"
#include "storage/maintenance.h"
#include "storage/zad_reader.h"
#include "util/process_mode.h"
#include "util/warning.h"

namespace orv::storage {

// The one seam between the commit path and maintenance: the commit and loader call this after
// every successful write. A command-line process would not wait for a background thread, so it
// runs the pass inline and never exports.
void schedule_storage_maintenance(const config::Config& config) {
  if (cli_process_mode()) {
    if (auto pass = run_storage_maintenance_pass(make_storage_job(config)); !pass.ok())
      warn("HF130 CLI storage maintenance failed; CURRENT remains committed: " +
           pass.error().full_text());
    return;
  }
  MaintenanceJob job = make_storage_job(config);
  MaintenanceRegistry& registry = maintenance_registry();
  {
    std::lock_guard lock(registry.mutex);
    if (!registry.running.insert(job.engine_dir).second) {
      registry.rerun.insert(job.engine_dir);
      return;
    }
  }
  const auto key = job.engine_dir;
  auto token = std::make_shared<StorageWorkerToken>();
  auto job_ptr = std::make_shared<MaintenanceJob>(std::move(job));
  auto thread = platform::spawn_background_thread("orv-post-commit", [job_ptr, token] {
    run_post_commit_worker(std::move(*job_ptr));
  });
  if (thread.ok()) return;
  {
    std::lock_guard lock(registry.mutex);
    registry.running.erase(key);
  }
  warn("HF130 could not start detached storage maintenance: " + thread.error().full_text());
}

namespace {

// Whether the status file names the commit of this pointer. An unreadable or foreign status
// counts as behind: the pass rewrites it from the committed state.
bool status_names_commit(const DataDirPaths& paths, const FastStoragePointer& pointer) {
  Result<std::string> text = platform::file_ops().read_file(paths.chain_status_json, kMaxStatusFileBytes);
  if (!text.ok()) return false;
  Result<FastChainStatus> status = read_chain_status_json(*text);
  if (!status.ok()) return false;
  return status->network == pointer.network && status->height == pointer.committed_height &&
         status->tip_hash == pointer.tip_hash && status->storage_generation == pointer.generation &&
         status->state_revision == pointer.state_revision &&
         status->journal_bytes == pointer.journal_bytes && status->mempool_digest == pointer.mempool_digest;
}

}  // namespace

bool refresh_chain_status_if_behind(const config::Config& config) {
  const DataDirPaths paths = data_dir_paths(config.node.data_dir);
  // No readable pointer: nothing committed for a status to name, or a fault the pass would
  // only warn about again.
  Result<FastStoragePointer> pointer = read_zad_pointer(paths.engine_dir, config, paths.current_json);
  if (!pointer.ok() || status_names_commit(paths, *pointer)) return false;
  schedule_storage_maintenance(config);
  return true;
}

}  // namespace orv::storage
