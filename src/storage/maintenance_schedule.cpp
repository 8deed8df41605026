#include "storage/maintenance_schedule.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/thread.h"
#include "storage/maintenance.h"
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

}  // namespace orv::storage
