/*
 * Runs sync and repair on one background worker and publishes the result of each run. A spawn
 * claims the running flag and starts the thread body, which chooses a plain or deep run, lets
 * run_sync_repair_body route it by network, publishes an observation and then looks for a newer
 * request. A deep repair first takes the chain writer, then works through the planned strategies
 * under one shared deadline, reloading and checking the stored chain between them. Requesters and
 * worker meet through atomic flags, so the order in which these are set, cleared and read matters.
 */
#include "desktop/app/sync_repair.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/data/node_config.h"
#include "mining/mining_guards.h"
#include "storage/readonly_load.h"
#include "sync/coordinator/sync_coordinator.h"
#include "sync/evidence/tip_evidence.h"
#include "sync/strategies/strategy_adaptive.h"
#include "util/clock.h"

namespace orv::desktop {
namespace {

constexpr std::string_view kDeepRepairMode = "manual-deep-repair";

bool synchronised_network(std::string_view name) { return name == "mainnet" || name == "testnet"; }

uint64_t ms_until(MonotonicInstant deadline, MonotonicInstant now) {
  // Without this test a passed deadline would give a negative count, which the unsigned cast would
  // turn into an enormous budget.
  if (now >= deadline) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

sync::SyncReport fixed_report(std::string_view outcome, std::string_view mode) {
  sync::SyncReport report;
  report.terminal = std::string(outcome);
  report.sync_reason = std::string(mode);
  return report;
}

// Height and hash are compared together, so a switch to another branch of the same height still
// counts as a change.
struct TipAt {
  uint32_t height = 0;
  std::string hash;
  friend bool operator==(const TipAt&, const TipAt&) = default;
};

// The deep repair's hold on the chain: the time left, the report and the checks between rows.
class DeepRepair {
 public:
  DeepRepair(const config::Config& config, const SyncRepairServices& services, MonotonicInstant deadline)
      : config_(config), services_(services), deadline_(deadline) {}

  uint64_t remaining() const { return ms_until(deadline_, services_.now()); }

  // The stored chain against the network's fork-safety checkpoints. A chain on the wrong side
  // of one is what the official strategies exist to replace, so it is handed to them (and the
  // run fails with the checkpoint's error only if it is still there at the end).
  Result<TipAt> verify() {
    // The chain is loaded afresh on each call because a strategy may have replaced the stored one.
    // A checkpoint mismatch is kept in checkpoint_error_ and not returned; only a failed load is
    // an error here.
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, services_.load_chain(config_));
    checkpoint_error_ = mining::check_checkpoints_over_blocks(config_.network.name, chain);
    const uint32_t height = chain::chain_tip_height(chain);
    report_.height = height;
    chain_ = std::move(chain);
    return TipAt{height, sync::chain_tip_hex(chain_)};
  }
  bool off_checkpoint() const { return !checkpoint_error_.ok(); }
  const Status& checkpoint_error() const { return checkpoint_error_; }

  // True when the official seeds report the local tip (never for a chain off a checkpoint).
  bool at_official_tip() {
    if (off_checkpoint()) return false;
    return services_.probe_official_seed_tip(config_, report_, chain_, kSeedTipProbeMs);
  }

  Result<sync::SyncReport> run(sync::CatchupWriterGuard& guard) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState start, services_.load_chain(config_));
    sync::begin_sync_report(report_, kDeepRepairMode, start);
    // The probe gets at most 18 s and is skipped with under 2 s left: 400 s remaining gives it 18
    // s, 10 s remaining gives it 10 s.
    if (remaining() >= kDirectPeerProbeFloorMs) {
      services_.probe_direct_peer_tips(config_, report_, std::min(remaining(), kDirectPeerProbeCapMs));
    }
    for (uint32_t pass = 0; pass < kDeepRepairMaxPasses; ++pass) {
      if (remaining() < kDeepRepairRowFloorMs) break;
      ORV_ASSIGN_OR_RETURN(TipAt pass_start, verify());
      if (at_official_tip()) return finish(guard);
      bool out_of_time = false;
      for (size_t row = 0; row < kDeepRepairPlan.size(); ++row) {
        if (remaining() < kDeepRepairRowFloorMs) {
          out_of_time = true;
          break;
        }
        // The row budgets add up to 870 s against 420 s for the whole repair, so later rows are
        // often cut short. If the first two rows use their full 120 s and 220 s, at most 80 s is
        // left for the third, not its 260 s.
        const uint64_t budget = std::min(kDeepRepairPlan[row].budget_ms, remaining());
        const sync::SyncStrategy& strategy = services_.strategies[row];
        Result<sync::SyncReport> ran = strategy ? strategy(config_, budget)
                                                : Result<sync::SyncReport>(Error("strategy not available"));
        if (ran.ok()) {
          sync::merge_sync_report(report_, std::move(ran).value());
        } else {
          // A strategy that fails or is absent counts as one peer error and the plan moves on to
          // the next row.
          sync::add_saturating(report_.peer_errors, 1);
        }
        // The check follows a failed strategy too, so the tip test below works on the chain as it
        // is stored now.
        if (auto verified = verify(); !verified.ok()) return verified.error();
        if (at_official_tip()) return finish(guard);
      }
      if (out_of_time) break;
      ORV_ASSIGN_OR_RETURN(chain::ChainState after, services_.load_chain(config_));
      const TipAt pass_end{chain::chain_tip_height(after), sync::chain_tip_hex(after)};
      // An unchanged tip ends the repair from the second pass on. The first pass is exempt, so a
      // plan that moved nothing is still tried once more if time allows.
      if (pass_end == pass_start && pass > 0) break;
    }
    return finish(guard);
  }

 private:
  Result<sync::SyncReport> finish(sync::CatchupWriterGuard& guard) {
    // The last known mismatch is checked against a fresh load, so the run fails only if the stored
    // chain is still off the checkpoint.
    if (off_checkpoint()) {
      if (auto verified = verify(); !verified.ok()) return verified.error();
      if (off_checkpoint()) {
        sync::release_catchup_writer(guard);
        return checkpoint_error_.error();
      }
    }
    // The report is completed before the writer is released, while this run still holds the chain.
    auto finished = services_.finish_report(config_, std::move(report_));
    sync::release_catchup_writer(guard);
    return finished;
  }

  const config::Config& config_;
  const SyncRepairServices& services_;
  MonotonicInstant deadline_;
  sync::SyncReport report_;
  chain::ChainState chain_;
  Status checkpoint_error_;
};

}  // namespace

SyncRepairServices default_sync_repair_services() {
  SyncRepairServices s;
  s.load_config = [](const std::string& path) { return load_gui_node_config(path); };
  s.sync_within_budget = sync::sync_within_budget;
  s.run_quick_sync = sync::run_quick_sync;
  s.acquire_writer = [](MonotonicInstant deadline) { return sync::acquire_catchup_writer(true, deadline); };
  s.load_chain = [](const config::Config& config) {
    return storage::load_chain_snapshot_within(config, sync::kBusyChainPatience);
  };
  s.probe_direct_peer_tips = [](const config::Config& config, sync::SyncReport& report, uint64_t budget_ms) {
    const auto& evidence = sync::default_evidence_sources();
    if (!evidence.probe_peer_tips) return;
    const p2p::PeerTipSummary tips = evidence.probe_peer_tips(config, budget_ms);
    sync::report_note_candidate_tip(report, tips.best_height, tips.best_tip_hash);
  };
  s.probe_official_seed_tip = [](const config::Config& config, sync::SyncReport& report,
                                 const chain::ChainState& chain, uint64_t budget_ms) {
    return sync::probe_official_seed_tip(config, report, chain, budget_ms);
  };
  const sync::SyncStrategies& strategies = sync::default_sync_strategies();
  // DeepRepair::run uses one index for both the plan and this array, so a changed order here would
  // run strategies under the wrong budgets.
  s.strategies = {strategies.official_http_tail_strong, strategies.official_http_full_snapshot,
                  strategies.official_direct_full_chain, strategies.official_suffix_strong,
                  strategies.official_p2p_overlap_snapshot};
  s.finish_report = [](const config::Config& config, sync::SyncReport report) {
    return sync::finish_sync_report(config, std::move(report),
                                    sync::default_evidence_sources().pending_relay_matches_tip);
  };
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.unix_time_ms = [] {
    const int64_t nanos = wall_clock()->now_unix_nanos();
    // A clock set before 1970 gives 0, as a negative value would wrap when made unsigned.
    return nanos < 0 ? uint64_t(0) : uint64_t(nanos / 1'000'000);
  };
  return s;
}

Result<sync::SyncReport> run_deep_repair(const config::Config& config, const SyncRepairServices& services) {
  // The 420 s start before the wait for the writer, so a long wait shortens the repair that
  // follows.
  const MonotonicInstant deadline =
      earlier_of_context(services.now() + std::chrono::milliseconds(kDeepRepairBudgetMs));
  OperationScope scope(deadline_context(deadline));
  sync::SyncReport report;
  ORV_ASSIGN_OR_RETURN(sync::CatchupWriterGuard guard, services.acquire_writer(deadline));
  // A busy writer gives a normal report with the busy mark, not an error, so observation_of does
  // not publish it as failed.
  if (guard.outcome() == sync::WriterOutcome::kBusy) {
    sync::report_set_busy(report, kDeepRepairMode);
    return services.finish_report(config, std::move(report));
  }
  DeepRepair repair(config, services, deadline);
  // The writer came too late to start even one strategy. It is given back at once, and a separate
  // reason tells this case from a writer that was never obtained.
  if (repair.remaining() < kDeepRepairRowFloorMs) {
    sync::release_catchup_writer(guard);
    sync::report_set_busy(report, "manual-deep-repair-deadline");
    return services.finish_report(config, std::move(report));
  }
  return repair.run(guard);
}

SyncRunResult run_sync_repair_body(const std::string& config_path, bool deep, std::string label,
                                   const SyncRepairServices& services) {
  SyncRunResult out{Error("not run"), std::move(label)};
  auto loaded = services.load_config(config_path);
  if (!loaded.ok()) {
    out.report = loaded.error();
    return out;
  }
  const config::Config& config = *loaded;
  const std::string& network = config.network.name;
  if (!config.p2p.enabled) {
    out.report = fixed_report("p2p-disabled", "p2p-disabled");
  } else if (synchronised_network(network)) {
    out.report = deep ? run_deep_repair(config, services) : services.sync_within_budget(config, kAutoSyncBudgetMs);
  } else if (network == "regtest") {
    if (!deep) {
      out.report = fixed_report("local-only", "regtest-local-only");
    } else {
      // The configured peer count applies up to 8: 3 stays 3, while 20 becomes 8.
      const size_t peers = std::min<size_t>(config.p2p.max_outbound_peers, kRegtestPeerSyncMaxPeers);
      out.report = services.run_quick_sync(config, peers, kRegtestPeerSyncBudgetMs);
      // The "regtest-" prefix matters: observation_of looks for it to publish this reason in place
      // of the worker's label.
      if (out.report.ok()) out.report->sync_reason = "regtest-peer-sync";
    }
  } else {
    out.report = Error(fmt::format("GUI Sync does not support network {}", network));
  }
  return out;
}

SyncObservation observation_of(const SyncRunResult& run) {
  SyncObservation o;
  if (!run.report.ok()) {
    o.outcome = "failed";
    o.run_label = run.run_label;
    o.error = run.report.error().full_text();
    return o;
  }
  const sync::SyncReport& r = *run.report;
  o.outcome = r.terminal;
  // For regtest and disabled p2p the report's own reason wins, so a run labelled "auto" on regtest
  // appears as "regtest-local-only". Other reports keep the label the worker chose.
  o.run_label = r.sync_reason.starts_with("regtest-") || r.terminal == "p2p-disabled" ? r.sync_reason : run.run_label;
  o.tip_hash = r.tip_hash;
  o.start_height = r.before_height;
  o.target_height = r.best_peer_height;
  o.final_height = r.height;
  o.began = r.writer_acquired;
  o.busy = r.writer_busy;
  o.progressed = r.progressed;
  o.fresh_at_tip = r.fresh_at_tip;
  return o;
}

void run_sync_repair_worker(std::string config_path, uint8_t mode, const SyncRepairServices& services,
                            const SyncWorkerSpawn& spawn) {
  SyncWorkerFlags& flags = sync_worker_flags();
  // The process's end cancels a run still going, so that it lets go of the chain in time.
  OperationContext stop_with_process;
  stop_with_process.first_cancel_token = process_stop_token();
  bool first = true;
  for (;;) {
    // Reading and clearing in one step means a request that arrives during the run sets the flag
    // again and is seen afterwards. A request makes any run deep; without one, a nonzero mode does
    // so on the first run only.
    const bool requested = flags.manual_repair_requested.exchange(false);
    const bool deep = requested || (mode != 0 && first);
    std::string label = requested ? "manual-deep-repair" : deep ? "auto-deep-repair" : "auto";
    SyncRunResult run{Error("catch-up worker panicked"), label};
    try {
      OperationScope scope(stop_with_process);
      run = run_sync_repair_body(config_path, deep, label, services);
    } catch (...) {
      run = SyncRunResult{Error("catch-up worker panicked"), label};
    }
    publish_sync_observation(observation_of(run));
    if (!flags.manual_repair_requested.load()) break;
    flags.sync_worker_started_ms.exchange(services.unix_time_ms());
    // After a second run the loop ends even with a request pending, which is left set for the
    // successor started below.
    if (!first) break;
    first = false;
  }
  // The running flag must be cleared before the request flag is read. A requester that found the
  // worker running has already recorded its request, so this read sees it; in the opposite order,
  // one arriving between the two steps would wait for a later spawn. The successor gets mode 0
  // because the flag itself makes its run deep.
  flags.sync_worker_running.store(false);
  if (flags.manual_repair_requested.load()) spawn_sync_repair_worker(config_path, 0, services, spawn);
}

void spawn_sync_repair_worker(const std::string& config_path, uint8_t mode, const SyncRepairServices& services,
                              SyncWorkerSpawn spawn) {
  SyncWorkerFlags& flags = sync_worker_flags();
  if (mode == 2) flags.manual_repair_requested.exchange(true);
  bool idle = false;
  // Only the caller that changes the flag from false to true starts a thread; the others leave,
  // with a mode 2 request already recorded above.
  if (!flags.sync_worker_running.compare_exchange_strong(idle, true)) return;
  flags.sync_worker_started_ms.exchange(services.unix_time_ms());
  // A worker that could not be started leaves the flag free for the next request.
  const SyncWorkerSpawn& start = spawn;
  // The body owns copies of the path and the spawn function but holds the services by reference.
  if (!start([config_path, mode, &services, spawn] { run_sync_repair_worker(config_path, mode, services, spawn); })) {
    flags.sync_worker_running.store(false);
  }
}

bool wait_for_sync_worker(std::chrono::milliseconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (sync_worker_flags().sync_worker_running.load()) {
    // The flag is tested before the time, so zero patience still returns true when no worker runs.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void spawn_sync_repair_worker(const std::string& config_path, uint8_t mode) {
  // Allocated once and never freed, because a detached worker may still use the services while the
  // process is shutting down.
  static const SyncRepairServices* services = new SyncRepairServices(default_sync_repair_services());
  spawn_sync_repair_worker(config_path, mode, *services, [](std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (const std::system_error&) {
      // std::thread throws when the system cannot give a thread; returning false lets the caller
      // free the running flag.
      return false;
    }
  });
}

}  // namespace orv::desktop
