/*
 * Brings the stored chain up to the tip that the official source and the peers report, within one
 * time budget and while holding the catch-up writer. A run tries direct catch-up first, then
 * repeats passes that gather evidence for a target tip and work through a plan of strategies, and
 * ends with up to two whole-chain fallbacks. Strategies hand back only a report, so the code
 * reloads the stored chain after each step to learn what changed. The report, the stall count and
 * the deadline carry over from one pass to the next, and the network tip is published only once
 * evidence supports the local chain.
 */
#include "sync/coordinator/sync_coordinator.h"

#include <algorithm>
#include <limits>

#include "storage/readonly_load.h"
#include "sync/coordinator/equal_height_reanchor.h"

namespace orv::sync {
namespace {

using std::chrono::milliseconds;

// Every threshold is exactly as the plans were tuned: "at least 2000" runs at 2000,
// "more than 2499" at 2500, "fewer than 3000" stops at 2999.
constexpr uint64_t kPassFloorMs = 3000;
constexpr uint64_t kRowFloorMs = 2499;
constexpr uint64_t kProbeFloorMs = 150;
constexpr uint64_t kDirectCatchUpFloorMs = 2000;
constexpr uint32_t kEvidencePasses = 4;
// Three passes in a row that leave the tip unchanged end the loop, so a run that stalls from the
// start stops after its third pass and never reaches the fourth.
constexpr uint32_t kStallLimit = 3;

using StrategyCall =
    std::function<Result<SyncReport>(const config::Config&, uint64_t budget_ms, uint32_t target)>;

struct NamedStrategy {
  std::string_view name;
  StrategyCall call;
};

// Adapts a strategy that takes no target height. An unset function has to stay unset here: wrapped
// in the lambda it would look callable, and run_strategy could no longer report it as unavailable.
template <typename F>
StrategyCall plain(const F& f) {
  if (!f) return {};
  return [f](const config::Config& c, uint64_t budget, uint32_t) { return f(c, budget); };
}

// Builds the lookup table for run_strategy. The names are the keys that the plan rows and the
// fallbacks use, so renaming one here alone turns each use of it into a counted peer error.
std::vector<NamedStrategy> strategy_table(const SyncStrategies& s) {
  std::vector<NamedStrategy> table = {
      {"official-suffix-strong", plain(s.official_suffix_strong)},
      {"official-http-tail-strong", plain(s.official_http_tail_strong)},
      {"official-direct-full-chain", plain(s.official_direct_full_chain)},
      {"official-p2p-overlap-snapshot", plain(s.official_p2p_overlap_snapshot)},
      {"official-http-full-snapshot", plain(s.official_http_full_snapshot)},
      {"direct-force-anchor", {}},
      {"adaptive-direct-peers", {}},
  };
  // Slots 5 and 6 are filled by position, so the order of the table above must not change without
  // these indexes. The functions are captured by copy, and this strategy is the one that receives
  // the target height.
  if (s.direct_force_anchor) {
    table[5].call = [f = s.direct_force_anchor](const config::Config& c, uint64_t budget,
                                                uint32_t target) { return f(c, budget, target); };
  }
  if (s.adaptive_direct_peers) {
    table[6].call = [f = s.adaptive_direct_peers](const config::Config& c, uint64_t budget,
                                                  uint32_t) {
      // Keeps the fan-out between 12 and 24 whatever the configuration says: 8 outbound peers give
      // 12, 16 stay 16 and 40 give 24.
      const size_t fan_out = std::clamp<size_t>(c.p2p.max_outbound_peers, 12, 24);
      return f(c, budget, fan_out);
    };
  }
  return table;
}

bool is_synchronised_network(std::string_view network) {
  return network == "mainnet" || network == "testnet";
}

// At equal height a tip wins only if it carries a hash. Against height 500, a tip at 501 wins even
// with a blank hash, while one at 500 needs a real hash.
bool beats(uint32_t height, std::string_view hash, uint32_t than_height) {
  return height > than_height || (height == than_height && !is_blank_hash(hash));
}

// Height and hash are compared together, so swapping to another block at the same height counts as
// a change when run_plan looks for a stall.
struct TipText {
  uint32_t height = 0;
  std::string hash;
  friend bool operator==(const TipText&, const TipText&) = default;
};
TipText tip_of(const chain::ChainState& chain) {
  return {chain::chain_tip_height(chain), chain_tip_hex(chain)};
}

// One run of the coordinator: its report and the services it reaches.
class CoordinatorRun {
 public:
  CoordinatorRun(const config::Config& config, const CoordinatorServices& services)
      : config_(config),
        services_(services),
        ev_(services.evidence),
        table_(strategy_table(services.strategies ? *services.strategies
                                                  : default_sync_strategies())) {}

  Result<SyncReport> run(uint32_t budget_ms, std::string_view mode);

 private:
  uint64_t left() const { return remaining_ms_at(ev_.now()); }
  Result<chain::ChainState> reload() const { return services_.load_chain(config_); }
  // Without a relay source the answer is false, so the tip is then treated as not pending.
  bool pending(const chain::ChainState& chain) const {
    return ev_.pending_relay_matches_tip && ev_.pending_relay_matches_tip(config_, chain);
  }
  void publish(const chain::ChainState& chain) const {
    if (ev_.publish_network_tip) ev_.publish_network_tip(config_.network.name, chain);
  }
  // Moves report_ out, so it must be the last step of a run. It reloads the chain to describe what
  // is stored now, and a failed reload becomes the run's error in place of the report.
  Result<SyncReport> finish() {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, reload());
    return finish_sync_report_at(std::move(report_), chain, pending(chain), ev_.now());
  }
  // Runs one strategy by name and folds its outcome into the report; an error is one peer
  // error, never the run's.
  void run_strategy(std::string_view name, uint64_t budget_ms, uint32_t target) {
    const auto it = std::find_if(table_.begin(), table_.end(),
                                 [&](const NamedStrategy& s) { return s.name == name; });
    // A name that is not in the table and a strategy without a function both end as an ordinary
    // error, so a plan simply goes on to its next row.
    Result<SyncReport> outcome =
        it != table_.end() && it->call
            ? it->call(config_, budget_ms, target)
            : Result<SyncReport>(Error(std::string(name) + " is not available in this build"));
    if (outcome.ok()) {
      merge_sync_report(report_, std::move(outcome).value());
    } else {
      add_saturating(report_.peer_errors, 1);
    }
  }
  // The reloaded chain after a step that may have changed it, checked against the
  // checkpoints.
  Result<chain::ChainState> reload_checked() const {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, reload());
    ORV_TRY(check_checkpoints_over_blocks(config_.network.name, chain));
    return chain;
  }

  enum class PassEnd { kFinish, kNext, kStop };
  Result<PassEnd> evidence_pass(uint32_t pass, uint32_t& stall);
  Result<PassEnd> run_plan(const chain::ChainState& at_start, TipId& target, uint32_t pass,
                           uint32_t& stall, bool conflict);

  // The configuration, services and evidence are held by reference and must outlive the run;
  // run_sync_coordinator keeps its filled copy of the services on the stack for that reason.
  const config::Config& config_;
  const CoordinatorServices& services_;
  const EvidenceSources& ev_;
  std::vector<NamedStrategy> table_;
  SyncReport report_;
};

Result<SyncReport> CoordinatorRun::run(uint32_t budget_ms, std::string_view mode) {
  MonotonicInstant deadline = ev_.now() + milliseconds(budget_ms);
  // Other networks, or disabled p2p, get a report on the stored chain without taking the writer or
  // contacting a peer.
  if (!config_.p2p.enabled || !is_synchronised_network(config_.network.name)) return finish();
  // An enclosing operation may already have an earlier deadline, and the earlier one wins. left()
  // passes no deadline of its own, so this scope must be in place before the first time check.
  if (const auto& d = current_operation_context().deadline; d && *d < deadline) deadline = *d;
  OperationContext bounded;
  bounded.deadline = deadline;
  OperationScope scope(bounded);

  const bool automatic = mode == "auto";
  CatchupWriter& writer = services_.writer ? *services_.writer : CatchupWriter::process();
  // Every mode except "auto" asks for the writer with priority. The guard stays in scope to the
  // end of the run, so the strategies below run while it is held.
  ORV_ASSIGN_OR_RETURN(CatchupWriterGuard guard, writer.acquire(!automatic, deadline));
  if (guard.outcome() == WriterOutcome::kBusy) {
    report_set_busy(report_, mode);
    return finish();
  }
  // A priority caller that is left with too little time to do anything useful says so
  // rather than start strategies it cannot finish.
  if (!automatic && left() < kPassFloorMs) {
    // Waiting for the writer can use up the budget. It is given back before the report is
    // finished, since this run will change nothing.
    release_catchup_writer(guard);
    report_set_busy(report_, "priority-deadline");
    return finish();
  }

  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, reload());
  begin_sync_report(report_, mode, chain);

  if (left() >= kDirectCatchUpFloorMs) {
    catch_up_from_direct_peers(config_, report_, std::min<uint64_t>(left(), 18000), ev_);
  }
  // Only a chain that direct catch-up has changed is worth this early check. The official probe
  // must run before the proof, which reads the report that the probe was given.
  if (report_.chains_adopted > 0 || report_.blocks_connected > 0) {
    ORV_ASSIGN_OR_RETURN(chain, reload());
    const TipText tip = tip_of(chain);
    if (probe_official_seed_tip(config_, report_, chain, std::min<uint64_t>(left(), 1200), ev_) &&
        proven_tip_is_local_tip(report_, tip.height, tip.hash, pending(chain), ev_.now())) {
      return finish();
    }
  }

  // Lives outside the loop because each pass picks its plan, and decides whether to give up, from
  // the stalls of the passes before it.
  uint32_t stall = 0;
  for (uint32_t pass = 0; pass < kEvidencePasses; ++pass) {
    ORV_ASSIGN_OR_RETURN(PassEnd end, evidence_pass(pass, stall));
    if (end == PassEnd::kFinish) return finish();
    if (end == PassEnd::kStop) break;
  }

  // Final evidence and the two whole-chain fallbacks.
  TipId final_target{report_.best_peer_height, report_.best_peer_tip_hash};
  // With at least 150 ms left, fresh evidence replaces the best tip noted during the run. A
  // resulting height of 0 skips both fallbacks.
  if (left() >= kProbeFloorMs) {
    const p2p::PeerTipSummary gathered =
        gather_final_tip_evidence(config_, std::min<uint64_t>(left(), 1200), ev_);
    final_target = {gathered.best_height, gathered.best_tip_hash};
  }
  if (final_target.height != 0) {
    const auto holds = [&](const chain::ChainState& c) {
      return chain_has_tip(c, final_target.height, final_target.hash);
    };
    // The chain is reloaded between the fallbacks so that the second runs only if the first did
    // not bring in the target. A failed reload here just skips what follows; the reload after this
    // block is the one that fails the run.
    if (Result<chain::ChainState> c = reload(); c.ok()) {
      if (!holds(*c) && left() > kRowFloorMs) {
        run_strategy("official-http-full-snapshot", left(), final_target.height);
      }
      if (Result<chain::ChainState> again = reload(); again.ok()) {
        if (left() > kRowFloorMs && !holds(*again)) {
          run_strategy("official-direct-full-chain", left(), final_target.height);
        }
      }
    }
  }

  ORV_ASSIGN_OR_RETURN(chain, reload());
  const TipText tip = tip_of(chain);
  report_.tip_hash = tip.hash;
  report_note_candidate_tip(report_, final_target.height, final_target.hash);
  if (tip.height < final_target.height &&
      !chain_has_tip(chain, final_target.height, final_target.hash)) {
    note_official_target_height(config_.network.name, chain, final_target.height, ev_.now());
  }
  // Publishing needs a last confirmation against the chain as it stands after the fallbacks;
  // without the time or the confirmation, the run still finishes with its report.
  if (left() >= kProbeFloorMs &&
      confirm_published_tip(config_, chain, std::min<uint64_t>(left(), 1200), ev_)) {
    publish(chain);
  }
  return finish();
}

Result<CoordinatorRun::PassEnd> CoordinatorRun::evidence_pass(uint32_t pass, uint32_t& stall) {
  if (left() < kPassFloorMs) return PassEnd::kStop;
  // A chain that contradicts a checkpoint fails the whole run here, before any evidence is
  // gathered for it.
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, reload_checked());
  const TipText start = tip_of(chain);
  report_.tip_hash = start.hash;
  if (left() < kProbeFloorMs) return PassEnd::kStop;

  TipId target =
      fetch_official_tip_evidence(config_, report_, std::min<uint64_t>(left(), 2800), ev_);
  if (left() >= kProbeFloorMs) {
    const p2p::PeerTipSummary peers =
        ev_.probe_peer_tips(config_, std::min<uint64_t>(left(), 2800));
    add_saturating(report_.peers_contacted, peers.reachable);
    report_note_candidate_tip(report_, peers.best_height, peers.best_tip_hash);
    // Peers replace the official target when they are higher, or at the same height with a real
    // hash. With both at 500, the peers' hash is the one used from here on.
    if (beats(peers.best_height, peers.best_tip_hash, target.height)) {
      target = {peers.best_height, peers.best_tip_hash};
    }
  }
  report_note_candidate_tip(report_, target.height, target.hash);

  // A conflict is another block at exactly the local height. A higher target is an ordinary gap,
  // and a blank hash cannot contradict anything.
  const bool conflict = target.height == start.height && !is_blank_hash(target.hash) &&
                        target.hash != start.hash;
  // Re-anchoring is tried only while the local tip is still the pending relay block. The 35000 ms
  // cap also keeps the narrowing cast to 32 bits from losing anything.
  if (conflict && pending(chain) && services_.reanchor_equal_height) {
    const uint64_t budget = std::min<uint64_t>(left(), 35000);
    Result<SyncReport> reanchored =
        services_.reanchor_equal_height(config_, static_cast<uint32_t>(budget));
    if (reanchored.ok()) {
      merge_sync_report(report_, std::move(reanchored).value());
      ORV_ASSIGN_OR_RETURN(chain::ChainState after, reload_checked());
      // Success is judged by the stored tip, not by the returned report: a successful call that
      // leaves the same tip does not end the pass.
      if (chain_tip_hex(after) != start.hash) {
        report_.tip_hash = chain_tip_hex(after);
        publish(after);
        return PassEnd::kFinish;
      }
    }
    // A re-anchor that changed nothing leaves the conflict standing for the plans.
  }

  // With a known target, the pass ends early only if its hash is real, the chain holds that block
  // and the local tip is not pending. The local chain may be higher than the target, so the tip is
  // marked as proven only when both are the same block.
  if (target.height != 0) {
    if (!is_blank_hash(target.hash) && !conflict &&
        chain_has_tip(chain, target.height, target.hash) && !pending(chain)) {
      publish(chain);
      if (target.height == start.height && target.hash == start.hash) {
        report_prove_local_tip(report_, chain, ev_.now());
      }
      return PassEnd::kFinish;
    }
  } else if (left() >= kProbeFloorMs &&
             confirm_published_tip(config_, chain, std::min<uint64_t>(left(), 900), ev_)) {
    publish(chain);
    return PassEnd::kFinish;
  }
  return run_plan(chain, target, pass, stall, conflict);
}

Result<CoordinatorRun::PassEnd> CoordinatorRun::run_plan(const chain::ChainState& at_pass,
                                                         TipId& target, uint32_t pass,
                                                         uint32_t& stall, bool conflict) {
  const uint32_t local_height = chain::chain_tip_height(at_pass);
  // Stays 0 when the target is at or below the local tip, where the unsigned subtraction would
  // wrap.
  const uint32_t gap = target.height > local_height ? target.height - local_height : 0;
  const SyncPlanEntry* rows;
  size_t count;
  // From local height 100, a target of 104 (gap 4) takes the catch-up plan and 103 (gap 3) the
  // near-tip plan. An earlier stall or a conflict forces the catch-up plan at any gap, and the
  // at-tip plan is left for a first pass with no gap.
  if (stall > 0 || conflict || gap > 3) {
    rows = CATCH_UP_PLAN.data();
    count = CATCH_UP_PLAN.size();
  } else if (pass != 0 || gap > 0) {
    rows = NEAR_TIP_PLAN.data();
    count = NEAR_TIP_PLAN.size();
  } else {
    rows = AT_TIP_PLAN.data();
    count = AT_TIP_PLAN.size();
  }
  ORV_ASSIGN_OR_RETURN(chain::ChainState plan_chain, reload());
  const TipText plan_start = tip_of(plan_chain);

  bool progress = false;
  // Rows run in order until one changes the stored tip. The chain is reloaded around each row, so
  // a strategy that reports success but leaves the tip alone does not stop the plan.
  for (size_t i = 0; i < count && !progress; ++i) {
    if (left() <= kRowFloorMs) break;
    const uint64_t budget = std::min<uint64_t>(rows[i].budget_ms, left());
    ORV_ASSIGN_OR_RETURN(chain::ChainState before, reload());
    run_strategy(rows[i].strategy, budget, target.height);
    ORV_ASSIGN_OR_RETURN(chain::ChainState after, reload());
    const TipText was = tip_of(before);
    const TipText now = tip_of(after);
    report_.tip_hash = now.hash;
    progress = now.height > was.height || now.hash != was.hash;
  }

  if (progress) {
    if (left() >= kProbeFloorMs) {
      TipId again =
          fetch_official_tip_evidence(config_, report_, std::min<uint64_t>(left(), 1800), ev_);
      // The target may have moved while the strategies ran. Newer evidence is taken only if it is
      // no lower and has a real hash, so a weak answer cannot lower the goal.
      if (again.height >= target.height && !is_blank_hash(again.hash)) target = again;
    }
    ORV_ASSIGN_OR_RETURN(chain::ChainState moved, reload());
    // With no target at all, a changed tip is enough to finish. Otherwise the chain must hold the
    // target, or another pass follows with the stall count cleared.
    if (target.height == 0 || chain_has_tip(moved, target.height, target.hash)) {
      publish(moved);
      return PassEnd::kFinish;
    }
    stall = 0;
  }

  ORV_ASSIGN_OR_RETURN(chain::ChainState end, reload());
  const TipText at_end = tip_of(end);
  report_.tip_hash = at_end.hash;
  // Compares with the tip from before the first row. A plan that ran no row for lack of time also
  // counts as a stall.
  if (at_end == plan_start) {
    if (++stall >= kStallLimit) return PassEnd::kStop;
  } else {
    stall = 0;
  }
  return PassEnd::kNext;
}

}  // namespace

CoordinatorServices default_coordinator_services() {
  CoordinatorServices services;
  services.strategies = &default_sync_strategies();
  services.load_chain = [](const config::Config& config) {
    return storage::load_chain_snapshot(config);
  };
  services.reanchor_equal_height = [](const config::Config& config, uint32_t budget_ms) {
    return sync_reanchor_equal_height(config, budget_ms);
  };
  return services;
}

Result<SyncReport> run_sync_coordinator(const config::Config& config, uint32_t budget_ms,
                                        std::string_view mode) {
  static const CoordinatorServices services = default_coordinator_services();
  return run_sync_coordinator(config, budget_ms, mode, services);
}

Result<SyncReport> run_sync_coordinator(const config::Config& config, uint32_t budget_ms,
                                        std::string_view mode,
                                        const CoordinatorServices& services) {
  // Works on a copy so that a missing chain loader can be filled in without touching the caller's
  // services.
  CoordinatorServices filled = services;
  if (!filled.load_chain) filled.load_chain = default_coordinator_services().load_chain;
  CoordinatorRun run(config, filled);
  return run.run(budget_ms, mode);
}

Result<SyncReport> sync_within_budget(const config::Config& config, uint64_t budget_ms) {
  // Clamps instead of truncating: a budget of 4294967296 ms would otherwise become 0.
  const uint32_t budget =
      static_cast<uint32_t>(std::min<uint64_t>(budget_ms, std::numeric_limits<uint32_t>::max()));
  OperationContext bounded;
  bounded.deadline = std::chrono::steady_clock::now() + milliseconds(budget);
  OperationScope scope(bounded);
  return run_sync_coordinator(config, budget, "auto");
}

// Takes the configuration by value so the run has its own copy, and drops the result because there
// is no caller to receive it.
void run_auto_catchup_thread(config::Config config) {
  (void)sync_within_budget(config, kAutoCatchupBudgetMs);
}

// Tells whether the chain contains the given block, not whether it ends there: a chain at 120
// holds a target at 118 if its block 118 has that hash. Height 0 means no target and is always
// held; a blank hash is decided by height alone.
bool chain_has_tip(const chain::ChainState& chain, uint32_t height, std::string_view hash) {
  if (height == 0) return true;
  if (chain::chain_tip_height(chain) < height) return false;
  if (is_blank_hash(hash)) return true;
  return block_hash_hex_at_equals(chain, height, hash);
}

}  // namespace orv::sync
