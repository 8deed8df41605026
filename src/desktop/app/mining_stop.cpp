/*
 * Raises the stop flag of a running controller and drops the plan and any queued restart, keeping
 * the run itself in place.
 */
#include "desktop/app/mining_stop.h"

namespace orv::desktop {

void request_mining_stop(DesktopApp& app) {
  if (app.miner_run) app.miner_run->stop_flag->store(true);
  app.mining_stop_requested = true;
  app.mining_plan.reset();
  app.pending_miner_restart.reset();
  app.miner_resume_at.reset();
  app.status_text = "Mining stop requested. Finishing the bounded CPU/GPU dispatch before another plan can start.";
}

}  // namespace orv::desktop
