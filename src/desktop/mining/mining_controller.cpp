/*
 * Keeps one miner worker going for as long as its plan lasts. The solo and pool entry points
 * differ only in the worker call they wrap and in the retry text; both hand it to one shared loop,
 * which sorts each outcome into done, permanent failure or transient failure. Totals and the
 * payout pin travel in a carry owned by that loop, so a retry continues them.
 */
#include "desktop/mining/mining_controller.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "desktop/mining/miner_plan.h"
#include "desktop/mining/pool_miner.h"
#include "desktop/mining/solo_miner.h"
#include "util/operation_context.h"

namespace orv::desktop {

void pause_before_retry(const StopFlag& stop) {
  // The steps add up to the 5 s that the retry text announces, and a stop is noticed after about
  // 100 ms at the latest.
  for (int step = 0; step < 50 && !stop->load(); ++step) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

uint8_t supervise_miner(const MinerPlanValues& plan, Sender<MinerEvent> events, StopFlag stop, bool pool,
                        const MinerWorkerRun& run, const RetryPause& pause) {
  ControllerCarry carry;
  // This code also stands when the flag is set before the first run or during a retry pause, as
  // the loop then ends without choosing another.
  uint8_t code = kFinishedStopped;
  while (!stop->load()) {
    Status outcome;
    {
      // Each run gets a fresh request with the plan's stop flag as its cancel token; the inner
      // braces end the scope before the outcome is handled.
      OperationContext request;
      request.first_cancel_token = CancelToken(stop);
      OperationScope scope(request);
      outcome = run(plan, events, carry, stop);
    }
    if (outcome.ok()) {
      code = stop->load() ? kFinishedStopped : kFinishedReturned;
      break;
    }
    // A permanent reason must be looked for before the retry, or a plan that cannot succeed would
    // be run again every 5 s.
    if (std::optional<std::string> reason = permanent_miner_plan_reason(outcome.error())) {
      events.send(miner_event::PlanEnded{std::move(*reason)});
      code = kFinishedPlanEnded;
      break;
    }
    const std::string cause = outcome.error().full_text();
    events.send(miner_event::Status{
        pool ? fmt::format("Pool miner worker recovered from transient error: {}. Retrying in 5s...", cause)
             : fmt::format("Miner worker recovered from transient error: {}. Retrying in 5s...", cause)});
    pause(stop);
  }
  // The flag comes first, so whoever receives Finished already finds the plan stopped, even when
  // the worker ended by itself.
  stop->store(true);
  events.send(miner_event::Finished{code});
  return code;
}

uint8_t supervise_solo_miner(MinerPlanValues plan, Sender<MinerEvent> events, StopFlag stop) {
  const MinerWorkerRun run = [](const MinerPlanValues& p, Sender<MinerEvent> tx, ControllerCarry& carry,
                                StopFlag flag) {
    return run_solo_miner_worker(p.config_path, p.payout, p.cpu_percent, p.gpu_percent, p.cpu_worker_override,
                                 p.gpu_work_items_override, p.gpu_selector, std::move(tx), carry.hash_total,
                                 carry.gpu_totals, carry.payout_pin, std::move(flag));
  };
  return supervise_miner(plan, std::move(events), std::move(stop), false, run);
}

uint8_t supervise_pool_miner(MinerPlanValues plan, Sender<MinerEvent> events, StopFlag stop) {
  const MinerWorkerRun run = [](const MinerPlanValues& p, Sender<MinerEvent> tx, ControllerCarry& carry,
                                StopFlag flag) {
    return run_pool_miner_worker(p.config_path, p.pool_id, p.payout, p.cpu_percent, p.gpu_percent,
                                 p.cpu_worker_override, p.gpu_work_items_override, p.gpu_selector, std::move(tx),
                                 carry.hash_total, carry.gpu_totals, carry.payout_pin, std::move(flag));
  };
  return supervise_miner(plan, std::move(events), std::move(stop), true, run);
}

}  // namespace orv::desktop
