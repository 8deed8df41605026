#pragma once
// The life of a mining plan on the GUI thread: the starts with their checks, the stop request
// and the plan change that restarts a running plan with new settings. One plan at a time: a
// start does nothing while the previous plan's controller has not finished.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "desktop/app/desktop_app.h"
#include "desktop/mining/mining_controller.h"
#include "util/result.h"

namespace orv::desktop {

// What the starts need outside the record; the defaults are the program's own.
class MiningControlServices {
 public:
  virtual ~MiningControlServices() = default;
  virtual Result<config::Config> load_node_config(const DesktopApp& app);
  virtual Result<std::vector<std::string>> collect_dial_candidates(const config::Config& config);
  virtual void write_node_identity_file(const DesktopApp& app);
  // Starts the controller thread (named for `plan`'s kind); the thread sets `done` as its last
  // act, after its Finished event.
  virtual Result<std::thread> spawn_controller(MinerPlanValues plan, Sender<MinerEvent> events, StopFlag stop,
                                               std::shared_ptr<std::atomic<bool>> done);
};
MiningControlServices& default_mining_control_services();

// The GPU selector a plan gets: the trimmed setting, or "all" when it is blank.
std::string plan_gpu_selector(std::string_view selector);
// CPU percent capped at 100 and at least 1; GPU percent capped at 100 (0 keeps the GPU off).
uint8_t plan_cpu_percent(uint8_t cpu_percent);
uint8_t plan_gpu_percent(uint8_t gpu_percent);

// Fails with the text that blocks mining; may write the queued-mining status line.
Status check_mining_network_ready(DesktopApp& app, MiningControlServices& services);

void start_solo_mining(DesktopApp& app, std::string_view payout, Instant now, MiningControlServices& services);
void start_pool_controller(DesktopApp& app, std::string_view pool_id, std::string_view payout, Instant now,
                           MiningControlServices& services);
// The payout of the pool form, else the payout setting, else the wallet's default address.
void start_pool_mining_for_selected_pool(DesktopApp& app, std::string_view pool_id, Instant now,
                                         MiningControlServices& services);
void request_mining_stop(DesktopApp& app, Instant now);
// A mining setting changed: a running or queued plan restarts 2 s later with the new values,
// unless the high-power rule now needs a confirmation that is not given.
void apply_mining_plan_change(DesktopApp& app, Instant now);

// The benchmark on its own detached thread, replacing any previous one's receiver. The caller
// has clamped `seconds` to 1..30 and refused a blank payout.
void start_mining_benchmark(DesktopApp& app, std::string config_path, std::string payout, uint64_t seconds);

// The mining-active indicator: 1 (starting) or 0, with the instant of the change.
void set_mining_active(DesktopApp& app, bool on, Instant now);
// Rates, totals and the GPU table back to zero.
void reset_mining_rates(DesktopApp& app);

}  // namespace orv::desktop
