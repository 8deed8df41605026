/*
 * Stops the node first, then waits for the sync worker and the remaining workers, collecting the
 * names of those still running to decide between a normal return and an immediate end.
 */
#include "desktop/app/program_exit.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/app/sync_repair.h"
#include "desktop/base/live_workers.h"
#include "desktop/data/embedded_node.h"
#include "platform/thread.h"

namespace orv::desktop {

int finish_program(int code, std::chrono::milliseconds worker_patience) {
  std::vector<std::string> running;
  if (!stop_embedded_node_for_exit()) running.push_back("the embedded node");
  // This wait is fixed at 20 s; `worker_patience` applies to the live workers alone.
  if (!wait_for_sync_worker(std::chrono::seconds(20))) running.push_back("the sync worker");
  if (!wait_for_live_workers(worker_patience)) running.push_back(fmt::format("{} worker(s)", live_workers()));
  if (running.empty()) {
    // The workers may have started background jobs of the node library on their way out.
    platform::join_background_threads();
    return code;
  }
  fmt::print(stderr, "warning: ORV-Rure ends before {} stopped\n", fmt::join(running, " and "));
  // `_Exit` runs no destructors and need not flush streams, so buffered output is written out
  // first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace orv::desktop
