/*
 * Connects the mining guards to the node's peer-to-peer and synchronisation code. Each override
 * forwards to one function there and translates between the guards' report types and those of the
 * synchronisation code. Optional sync strategies are tested for presence first, and a missing one
 * becomes an error the guards can handle. The only state is a stack of open sync sessions: a
 * successful begin pushes its writer guard, and a leave releases the latest one. Callers must
 * therefore pair every successful begin with one leave on the same object.
 */
#include "orvd/mine_command_services.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "p2p/relay/diffusion.h"
#include "p2p/relay/pending_block_relay.h"
#include "p2p/relay/relay_quorum.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/session/intake.h"
#include "p2p/session/local_version.h"
#include "storage/readonly_load.h"
#include "sync/coordinator/equal_height_reanchor.h"
#include "sync/coordinator/sync_coordinator.h"
#include "sync/evidence/tip_evidence.h"
#include "sync/run/catch_up_writer.h"
#include "sync/strategies/sync_strategies.h"

namespace orv::orvd {
namespace {

using mining::GuardReport;

Error unavailable(std::string_view what) {
  return Error(std::string(what) + " is not available in this build");
}

// Busy flag and mode are parameters because callers take them from different places: some pass the
// mode they asked for, others the reason the report itself gives. Fields are copied one by one, so
// a new field has to be added both here and in sync_report_of.
GuardReport guard_report_of(const sync::SyncReport& r, bool busy, std::string_view mode) {
  GuardReport g;
  g.mode = std::string(mode);
  g.writer_busy = busy;
  g.peers_contacted = r.peers_contacted;
  g.peer_errors = r.peer_errors;
  g.chains_adopted = r.chains_adopted;
  g.blocks_connected = r.blocks_connected;
  g.txs_accepted = r.txs_accepted;
  g.best_peer_height = r.best_peer_height;
  g.best_peer_tip_hash = r.best_peer_tip_hash;
  g.height = r.height;
  g.tip_hash = r.tip_hash;
  return g;
}

// A guard report carried into the synchronisation code's own report and back.
sync::SyncReport sync_report_of(const GuardReport& g) {
  // The reverse of guard_report_of: the guards' mode travels as the sync reason.
  sync::SyncReport r;
  r.sync_reason = g.mode;
  r.writer_busy = g.writer_busy;
  r.peers_contacted = g.peers_contacted;
  r.peer_errors = g.peer_errors;
  r.chains_adopted = g.chains_adopted;
  r.blocks_connected = g.blocks_connected;
  r.txs_accepted = g.txs_accepted;
  r.best_peer_height = g.best_peer_height;
  r.best_peer_tip_hash = g.best_peer_tip_hash;
  r.height = g.height;
  r.tip_hash = g.tip_hash;
  return r;
}

// A strategy run as the guards see it; a strategy this build lacks is an error.
template <typename Run>
Result<GuardReport> strategy_run(std::string_view name, bool present, Run run) {
  // Tested before the run, since calling an empty function object would throw instead of returning
  // an error.
  if (!present) return unavailable(name);
  ORV_ASSIGN_OR_RETURN(sync::SyncReport r, run());
  return guard_report_of(r, r.writer_busy, r.sync_reason);
}

class CommandGuardServices final : public mining::MiningGuardServices {
 public:
  Result<chain::ChainState> read_chain(const config::Config& config) override {
    // The guards read a snapshot, whereas the mine command itself works on the result of
    // load_chain.
    return storage::load_chain_snapshot(config);
  }
  Result<mining::PeerTipSample> probe_peer_tips(const config::Config& config,
                                                uint64_t budget_ms) override {
    // The probe returns a plain summary with no error, so this override always succeeds; a caller
    // has to look at the reachable field to judge the answer.
    const p2p::PeerTipSummary s = p2p::probe_peer_tips(config, budget_ms);
    return mining::PeerTipSample{s.reachable, s.best_height, s.best_tip_hash};
  }
  Result<std::optional<mining::OfficialTipSample>> fetch_official_tip(const config::Config& config,
                                                                      uint64_t budget_ms) override {
    ORV_ASSIGN_OR_RETURN(std::optional<p2p::ObservedTip> tip,
                         p2p::tip_probe_sources().official_tip(config.network.name, budget_ms));
    // Keeps two outcomes apart: an error from the source is returned above, while a source that
    // answers without a tip gives success with an empty value.
    if (!tip) return std::optional<mining::OfficialTipSample>{};
    return std::optional<mining::OfficialTipSample>(mining::OfficialTipSample{tip->height, tip->tip_hash});
  }
  bool probe_official_seed_tip(const config::Config& config, GuardReport& report,
                               const chain::ChainState& chain, uint64_t budget_ms) override {
    // The probe works on a converted copy. Only the contacted count and the best peer's height and
    // hash are copied back below; changes to other fields, such as the error count, do not reach
    // the guards' report.
    sync::SyncReport r = sync_report_of(report);
    const bool fresh = sync::probe_official_seed_tip(config, r, chain, budget_ms);
    report.peers_contacted = r.peers_contacted;
    report.best_peer_height = r.best_peer_height;
    report.best_peer_tip_hash = r.best_peer_tip_hash;
    return fresh;
  }
  Result<mining::AgreementSample> probe_peer_agreement(const config::Config& config,
                                                       uint32_t height, std::string_view hash,
                                                       uint64_t peers, uint32_t budget_ms) override {
    ORV_ASSIGN_OR_RETURN(p2p::PeerAgreement a,
                         p2p::probe_peer_agreement(config, height, hash, peers, budget_ms));
    return mining::AgreementSample{a.responded, a.height, std::move(a.disagreeing_hashes)};
  }
  std::optional<std::string> check_direct_peer_quorum(const config::Config& config, uint32_t height,
                                                      const chain::Hash32& parent_hash,
                                                      uint64_t budget_ms) override {
    return p2p::check_direct_peer_quorum(config, height, parent_hash, budget_ms,
                                         p2p::gather_quorum_evidence);
  }
  Result<bool> begin_sync_session(const config::Config& config, GuardReport& report,
                                  uint64_t budget_ms, bool wait, std::string_view mode) override {
    // Filled while the session starts and handed to the caller even when the writer is busy. If
    // the start fails with an error, the caller's report is left as it was.
    sync::SyncReport begun;
    ORV_ASSIGN_OR_RETURN(sync::CatchupWriterGuard guard,
                         sync::begin_sync_session(config, begun, budget_ms, wait, mode));
    const bool busy = guard.outcome() == sync::WriterOutcome::kBusy;
    report = guard_report_of(begun, busy, mode);
    // Nothing is pushed for a busy writer, so the caller must not answer false with
    // leave_sync_scope: that would close an outer session instead.
    if (busy) return false;
    // Moving the guard into the member keeps the session open after this function returns; left as
    // a local, it would end here.
    scopes_.push_back(std::move(guard));
    return true;
  }
  void leave_sync_scope() override {
    // Sessions close in reverse order: after beginning A and then B, the first call releases B and
    // the second A. With none open, the call does nothing.
    if (scopes_.empty()) return;
    sync::release_catchup_writer(scopes_.back());
    scopes_.pop_back();
  }
  Result<GuardReport> run_sync_coordinator(const config::Config& config, uint64_t budget_ms,
                                           std::string_view mode) override {
    // The coordinator takes a 32-bit budget, so larger values are capped: 5,000,000,000 ms becomes
    // 4,294,967,295, where a bare cast would wrap to 705,032,704.
    const uint32_t budget = static_cast<uint32_t>(std::min<uint64_t>(budget_ms, UINT32_MAX));
    ORV_ASSIGN_OR_RETURN(sync::SyncReport r, sync::run_sync_coordinator(config, budget, mode));
    return guard_report_of(r, r.writer_busy, mode);
  }
  Result<GuardReport> run_quick_sync(const config::Config& config, uint64_t peer_count,
                                     uint64_t budget_ms) override {
    const auto& run = strategies().adaptive_direct_peers;
    // The strategy takes the budget before the peer count, the opposite of this method's order.
    // Both are 64-bit integers, so swapping them would still compile.
    return strategy_run("the adaptive-direct-peers sync", bool(run),
                        [&] { return run(config, budget_ms, peer_count); });
  }
  Result<GuardReport> sync_reanchor_equal_height(const config::Config& config,
                                                 uint64_t budget_ms) override {
    // Capped for the same reason as in run_sync_coordinator.
    const uint32_t budget = static_cast<uint32_t>(std::min<uint64_t>(budget_ms, UINT32_MAX));
    ORV_ASSIGN_OR_RETURN(sync::SyncReport r, sync::sync_reanchor_equal_height(config, budget));
    // Mode and reason come from the report here, since the caller names no mode for this sync.
    return guard_report_of(r, r.writer_busy, r.sync_reason);
  }
  Result<GuardReport> sync_official_suffix_strong(const config::Config& config,
                                                  uint64_t budget_ms) override {
    // The name is used only in the error for a missing strategy; the mode in a successful report
    // is the reason the strategy gives.
    return plain_strategy("official-suffix-strong", strategies().official_suffix_strong, config,
                          budget_ms);
  }
  Result<GuardReport> sync_official_http_tail(const config::Config& config,
                                              uint64_t budget_ms) override {
    return plain_strategy("official-http-tail-strong", strategies().official_http_tail_strong,
                          config, budget_ms);
  }
  Result<GuardReport> sync_official_http_snapshot(const config::Config& config,
                                                  uint64_t budget_ms) override {
    return plain_strategy("official-http-full-snapshot",
                          strategies().official_http_full_snapshot, config, budget_ms);
  }
  Result<GuardReport> sync_direct_force_anchor(const config::Config& config, uint32_t target_height,
                                               uint64_t budget_ms) override {
    const auto& run = strategies().direct_force_anchor;
    // Here too the budget goes first, ahead of the target height.
    return strategy_run("direct-force-anchor", bool(run),
                        [&] { return run(config, budget_ms, target_height); });
  }
  bool accept_official_target(std::string_view network, const chain::ChainState& chain,
                              uint32_t height) override {
    return sync::accept_official_target(network, chain, height);
  }
  void note_official_target_height(std::string_view network, const chain::ChainState& chain,
                                   uint32_t height) override {
    sync::note_official_target_height(network, chain, height);
  }
  void publish_network_tip(std::string_view network, const chain::ChainState& chain) override {
    p2p::publish_network_tip(network, chain);
  }
  bool pending_relay_matches_tip(const config::Config& config, const chain::ChainState& chain) override {
    return p2p::pending_relay_matches_tip(config, chain);
  }
  Result<uint64_t> relay_transactions_to_peers(const config::Config& config,
                                               std::vector<chain::Transaction> txs, uint64_t limit,
                                               uint64_t peer_count) override {
    // Keeps the first entries in the order given: with 150 transactions and a limit of 100, the
    // last 50 are dropped. The list was passed by value, so the caller's own is not shortened.
    if (txs.size() > limit) txs.resize(limit);
    return p2p::relay_transactions_to_peers(config, txs, std::nullopt, peer_count);
  }
  std::vector<chain::Transaction> select_relay_transactions(const config::Config& config,
                                                            const std::vector<chain::Transaction>& txs,
                                                            uint64_t limit) override {
    return p2p::select_relay_transactions(config, txs, limit);
  }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  static const sync::SyncStrategies& strategies() { return sync::default_sync_strategies(); }
  static Result<GuardReport> plain_strategy(std::string_view name, const sync::SyncStrategy& run,
                                            const config::Config& config, uint64_t budget_ms) {
    // Captures by reference are enough, because strategy_run calls the lambda before it returns.
    return strategy_run(name, bool(run), [&] { return run(config, budget_ms); });
  }

  // Innermost last.
  std::vector<sync::CatchupWriterGuard> scopes_;
};

}  // namespace

// Every call makes a separate object with its own stack of sessions, so a session begun through
// one cannot be left through another.
std::unique_ptr<mining::MiningGuardServices> make_command_guard_services() {
  return std::make_unique<CommandGuardServices>();
}

}  // namespace orv::orvd
