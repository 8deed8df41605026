#pragma once
// The sync and repair worker: brings the local chain up to the network, or repairs it from the
// official sources, on a thread of its own. At most one runs in the process; it answers only
// through the process-wide SyncObservation and the flags of sync_state.h.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "chain/chain_state.h"
#include "config/config.h"
#include "desktop/app/sync_state.h"
#include "sync/run/catch_up_writer.h"
#include "sync/run/sync_report.h"
#include "sync/strategies/sync_strategies.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::desktop {

struct DeepRepairRow {
  std::string_view strategy;
  uint64_t budget_ms = 0;
};
// The strategies of a deep repair on mainnet and testnet, tried in this order.
inline constexpr std::array<DeepRepairRow, 5> kDeepRepairPlan{{
    {"official-http-tail-deep", 120000},
    {"official-http-full-snapshot-deep", 220000},
    {"official-direct-full-chain-deep", 260000},
    {"official-suffix-deep", 90000},
    {"official-p2p-overlap-snapshot-deep", 180000},
}};
inline constexpr uint64_t kDeepRepairBudgetMs = 420000;
inline constexpr uint64_t kAutoSyncBudgetMs = 240000;
inline constexpr uint64_t kRegtestPeerSyncBudgetMs = 60000;
inline constexpr size_t kRegtestPeerSyncMaxPeers = 8;
// Below this many milliseconds left a deep repair starts no further strategy.
inline constexpr uint64_t kDeepRepairRowFloorMs = 5000;
inline constexpr uint64_t kDirectPeerProbeCapMs = 18000;
inline constexpr uint64_t kDirectPeerProbeFloorMs = 2000;
inline constexpr uint64_t kSeedTipProbeMs = 1500;
inline constexpr uint32_t kDeepRepairMaxPasses = 3;

// What the worker reaches outside its own logic; tests replace any member.
struct SyncRepairServices {
  std::function<Result<config::Config>(const std::string& config_path)> load_config;
  std::function<Result<sync::SyncReport>(const config::Config&, uint64_t budget_ms)> sync_within_budget;
  std::function<Result<sync::SyncReport>(const config::Config&, size_t peers, uint64_t budget_ms)> run_quick_sync;
  std::function<Result<sync::CatchupWriterGuard>(MonotonicInstant deadline)> acquire_writer;
  std::function<Result<chain::ChainState>(const config::Config&)> load_chain;
  std::function<void(const config::Config&, sync::SyncReport&, uint64_t budget_ms)> probe_direct_peer_tips;
  std::function<bool(const config::Config&, sync::SyncReport&, const chain::ChainState&, uint64_t budget_ms)>
      probe_official_seed_tip;
  // The rows of kDeepRepairPlan, in its order.
  std::array<sync::SyncStrategy, kDeepRepairPlan.size()> strategies;
  std::function<Result<sync::SyncReport>(const config::Config&, sync::SyncReport)> finish_report;
  std::function<MonotonicInstant()> now;
  std::function<uint64_t()> unix_time_ms;
};
// The node library's own services and the desktop node configuration.
SyncRepairServices default_sync_repair_services();

// What one run gives: its report (with the run label it is published under) or its error.
struct SyncRunResult {
  Result<sync::SyncReport> report;
  std::string run_label;
};

// One run body for a configuration path; `deep` chooses the repair.
SyncRunResult run_sync_repair_body(const std::string& config_path, bool deep, std::string label,
                                   const SyncRepairServices& services);

// The deep repair on mainnet and testnet (see kDeepRepairPlan).
Result<sync::SyncReport> run_deep_repair(const config::Config& config, const SyncRepairServices& services);

// The observation one run publishes (its sequence is set by the publisher).
SyncObservation observation_of(const SyncRunResult& run);

// Starts a thread running `body`; false when none could be had.
using SyncWorkerSpawn = std::function<bool(std::function<void()> body)>;

// The thread body: one run, or two when a repair request arrived during the first; then the
// running flag is cleared and a request still pending starts a successor through `spawn`.
// `services` must outlive every worker it serves.
void run_sync_repair_worker(std::string config_path, uint8_t mode, const SyncRepairServices& services,
                            const SyncWorkerSpawn& spawn);

// Starts a worker unless one runs (mode 2 first records a repair request, which a running
// worker then takes): the program's own on an unnamed detached thread, or with these services.
void spawn_sync_repair_worker(const std::string& config_path, uint8_t mode);
// At the program's end, once the process stop token is set (which cancels a run): waits until
// no worker runs or `patience` passed; true when none runs.
bool wait_for_sync_worker(std::chrono::milliseconds patience);
void spawn_sync_repair_worker(const std::string& config_path, uint8_t mode, const SyncRepairServices& services,
                              SyncWorkerSpawn spawn);

}  // namespace orv::desktop
