#pragma once
// The sync coordinator: brings the committed chain to the best tip the official sources and
// the direct peers show, within a caller's budget, and says in a SyncReport what happened.
// It holds the catch-up writer for its whole run, lets the direct peers catch the node up,
// then runs at most four evidence passes, each of which fixes a target and runs one of three
// fixed strategy plans until one moves the tip; a final gather and two fallbacks close it.
// Only "mainnet" and "testnet" are synchronised; other networks finish at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "mining/mining_guards.h"
#include "p2p/node/node_loop.h"
#include "sync/evidence/tip_evidence.h"
#include "sync/run/catch_up_writer.h"
#include "sync/run/sync_report.h"
#include "sync/strategies/sync_strategies.h"
#include "util/result.h"

namespace orv::sync {

struct SyncPlanEntry {
  std::string_view strategy;
  uint64_t budget_ms = 0;
};

inline constexpr std::array<SyncPlanEntry, 3> AT_TIP_PLAN{{
    {"official-suffix-strong", 25000},
    {"official-http-tail-strong", 24000},
    {"adaptive-direct-peers", 24000},
}};
inline constexpr std::array<SyncPlanEntry, 5> NEAR_TIP_PLAN{{
    {"official-suffix-strong", 35000},
    {"official-http-tail-strong", 32000},
    {"official-direct-full-chain", 80000},
    {"official-p2p-overlap-snapshot", 90000},
    {"adaptive-direct-peers", 35000},
}};
inline constexpr std::array<SyncPlanEntry, 7> CATCH_UP_PLAN{{
    {"official-http-tail-strong", 45000},
    {"official-http-full-snapshot", 130000},
    {"official-direct-full-chain", 160000},
    {"official-suffix-strong", 35000},
    {"official-p2p-overlap-snapshot", 120000},
    {"direct-force-anchor", 90000},
    {"adaptive-direct-peers", 45000},
}};

// The automatic catch-up's budget.
inline constexpr uint64_t kAutoCatchupBudgetMs = 120000;

// Everything the coordinator reaches beyond its own logic; tests replace any member.
struct CoordinatorServices {
  const SyncStrategies* strategies = nullptr;  // default_sync_strategies() when empty
  EvidenceSources evidence = default_evidence_sources();
  CatchupWriter* writer = nullptr;  // the process-wide one when empty
  std::function<Result<chain::ChainState>(const config::Config&)> load_chain;
  // The equal-height re-anchor, run on a conflict at the local height while the local tip is
  // still being relayed.
  std::function<Result<SyncReport>(const config::Config&, uint32_t budget_ms)> reanchor_equal_height;
};
// The production services: the strategies of this build, the real probes, the stored chain.
CoordinatorServices default_coordinator_services();

// The run. Fails only when the local chain cannot be loaded, a fork-safety checkpoint fails,
// or the catch-up writer fails; every other failure is counted in the report.
Result<SyncReport> run_sync_coordinator(const config::Config& config, uint32_t budget_ms,
                                        std::string_view mode);
Result<SyncReport> run_sync_coordinator(const config::Config& config, uint32_t budget_ms,
                                        std::string_view mode, const CoordinatorServices& services);

// The coordinator in mode "auto" under an operation deadline of now + budget.
Result<SyncReport> sync_within_budget(const config::Config& config, uint64_t budget_ms);

// Body of the "orv-auto-catchup" thread: one automatic run of 120 s, its outcome discarded.
// The node loop starts it only while auto_catchup_running() was clear, runs it under the
// node's stop tokens and clears the flag when it returns.
void run_auto_catchup_thread(config::Config config);
using p2p::auto_catchup_running;

// The fork-safety checkpoint over every block, its index as height; the first failure.
using mining::check_checkpoints_over_blocks;
// True for height 0; false below it; true for a blank hash; else the block at that height
// has exactly that hash.
bool chain_has_tip(const chain::ChainState& chain, uint32_t height, std::string_view hash);

}  // namespace orv::sync
