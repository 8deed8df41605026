/*
 * Decides whether mining may go on, by comparing the local chain with what peers and the official
 * source report. The safety and candidate guards first try a quick confirmation, then take the
 * sync writer, synchronise, read the chain again and probe; the submit guard starts no sync and
 * only reads and probes. A GuardReport gathers contacts and the best height seen along the way,
 * and a ChainState snapshot is read again after sync work because the tip may have moved. A guard
 * answers with the report when mining may proceed and with an error text when it must pause. The
 * direct-height workflow is the heavier catch-up that the first two guards fall back on.
 */
#include "mining/mining_guards.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include "chain/epochs.h"
#include "records/hashing.h"
#include "util/operation_context.h"
#include "util/text.h"

namespace orv::mining {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kSafetyMode = "mining-safety-workflow";
constexpr std::string_view kParentMode = "mining-parent-workflow";
constexpr std::string_view kWorkflowMode = "direct-height-workflow";
constexpr std::string_view kConvergedMode = "converged-sync-workflow";
// How long, in milliseconds, a guard or workflow lets begin_sync_session wait for the writer
// before it is told that the writer is busy.
constexpr uint64_t kWriterWaitMs = 30000;
constexpr uint32_t kHf98MaxGap = 512;
// Serves both as the cap on the transactions selected for relay and as the limit handed to the
// relay call itself.
constexpr size_t kMempoolRelayLimit = 512;
constexpr milliseconds kCycleGap{220};

// White space alone counts as blank, so a peer that reports a hash of spaces is treated as having
// named none.
bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The bounds win over the configuration: with 8 and 16, a configured 4 becomes 8 and a configured
// 40 becomes 16.
uint64_t clamp_peers(const config::Config& config, uint64_t low, uint64_t high) {
  return std::clamp<uint64_t>(config.p2p.max_outbound_peers, low, high);
}

bool is_regtest(std::string_view network) { return network == "regtest" || network == "regtest-lan"; }
bool is_official_network(std::string_view network) {
  return network == "mainnet" || network == "testnet";
}

void saturating_add(uint64_t& counter, uint64_t amount) {
  // Compares with the room left before adding, as the sum itself could wrap. A counter one below
  // the maximum, raised by 5, stops at the maximum.
  counter = amount > std::numeric_limits<uint64_t>::max() - counter
                ? std::numeric_limits<uint64_t>::max()
                : counter + amount;
}

// Takes the larger figure and does not add, so probes answered by 3 and then 5 peers leave 5 and
// not 8. Merging the reports of whole sync runs does add.
void raise_contacts(GuardReport& report, uint64_t at_least) {
  report.peers_contacted = std::max(report.peers_contacted, at_least);
}

// The tip as plain values, so it stays as it was even when the chain it came from is read again.
struct LocalTip {
  uint32_t height = 0;
  std::string hash;
};

LocalTip local_tip(const chain::ChainState& chain) {
  return {chain::chain_tip_height(chain), tip_hash_text(chain)};
}

// Both parts have to match. After a reorganisation at the same height, the height alone would
// still accept a parent that is no longer on the active chain.
bool parent_is_tip(const chain::ChainState& chain, uint32_t parent_height,
                   const chain::Hash32& parent_hash) {
  return chain::chain_tip_height(chain) == parent_height && chain::chain_tip_hash(chain) == parent_hash;
}

void set_local_tip(GuardReport& report, const chain::ChainState& chain) {
  report.height = chain::chain_tip_height(chain);
  report.tip_hash = tip_hash_text(chain);
}

// The report settled on the local tip: nothing left to catch up to.
void settle_on_local_tip(GuardReport& report, const chain::ChainState& chain) {
  set_local_tip(report, chain);
  // With the best height equal to the local one, later tests for a higher peer stay false until
  // another probe or merge raises it.
  report.best_peer_height = report.height;
  report.best_peer_tip_hash.clear();
}

OperationContext deadline_in(uint64_t budget_ms) {
  // Turns a budget in milliseconds into a fixed instant on the steady clock, which adjustments of
  // the wall clock do not move.
  return deadline_context(steady_clock::now() + milliseconds(budget_ms));
}

// The guard's own deadline as its final test sees it.
Status final_time_test(MonotonicInstant deadline) {
  // Just the success or failure matters here; the amount of time left is dropped.
  Result<std::chrono::nanoseconds> left = operation_time_remaining(deadline);
  if (!left.ok()) return std::move(left).error();
  return {};
}

Result<GuardReport> finish_report(const config::Config& config, GuardReport report,
                                  MiningGuardServices& services) {
  // The chain is read once more so that the returned height and hash describe the stored tip at
  // the end, not the snapshot the caller worked on. The best peer fields stay as they were, and a
  // failed read fails the whole guard.
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, services.read_chain(config));
  set_local_tip(report, chain);
  return report;
}

// Reads the chain again and checks its checkpoints.
Status reread_checked(const config::Config& config, chain::ChainState& chain,
                      MiningGuardServices& services) {
  // Assigns to the caller's chain, which therefore holds the new state even when the checkpoint
  // test after it fails.
  ORV_ASSIGN_OR_RETURN(chain, services.read_chain(config));
  return check_checkpoints_over_blocks(config.network.name, chain);
}

// Leaves the sync scope on every exit once the writer was taken.
class SyncScope {
 public:
  // Building the scope takes nothing. The caller has to call entered() once begin_sync_session has
  // answered true; otherwise the destructor does nothing.
  explicit SyncScope(MiningGuardServices& services) : services_(services) {}
  ~SyncScope() { leave(); }
  // A copy would leave the same sync scope a second time.
  SyncScope(const SyncScope&) = delete;
  SyncScope& operator=(const SyncScope&) = delete;
  void entered() { held_ = true; }
  void leave() {
    if (held_) services_.leave_sync_scope();
    // Cleared so that an explicit leave() followed by the destructor gives the scope back once.
    held_ = false;
  }

 private:
  MiningGuardServices& services_;
  bool held_ = false;
};

// The direct probe, then the official tip where it is at least as high (or the direct one
// named no hash).
PeerTipSample best_reachable_tip(const config::Config& config, GuardReport& report,
                                 uint64_t direct_ms, MiningGuardServices& services) {
  PeerTipSample best = probe_best_direct_tip(config, report, direct_ms, services);
  // A failed or empty official answer is no error; the direct sample then stands alone.
  Result<std::optional<OfficialTipSample>> official = services.fetch_official_tip(config, 900);
  if (official.ok() && *official) {
    raise_contacts(report, 1);
    note_candidate_tip(report, (*official)->height, (*official)->tip_hash);
    // On equal heights the official hash wins. With a direct tip at 105 that has a hash and an
    // official one at 103, the direct tip stays. The report follows its own rule in
    // note_candidate_tip and keeps the highest height either way.
    if ((*official)->height >= best.best_height || is_blank(best.best_hash)) {
      best.best_height = (*official)->height;
      best.best_hash = (*official)->tip_hash;
    }
  }
  return best;
}

// The local-branch exit of the reachable-height check: the tip still awaiting delivery
// pauses, any other is the network tip.
Status local_branch_exit(const config::Config& config, GuardReport& report,
                         const chain::ChainState& chain, MiningGuardServices& services) {
  set_local_tip(report, chain);
  // A tip that peers have not yet acknowledged is not published as the network tip; mining on it
  // waits for the delivery retry.
  if (services.pending_relay_matches_tip(config, chain)) {
    const LocalTip tip = local_tip(chain);
    return Error(fmt::format(
        "mining paused: valid local tip #{} {} is awaiting explicit peer acknowledgement; HF125 "
        "automatic block-delivery retry is active",
        tip.height, tip.hash));
  }
  services.publish_network_tip(config.network.name, chain);
  return {};
}

// The best tip is the local one or lies on the local branch: the network tip is published
// (true), or the tip still awaiting delivery pauses.
Result<bool> covered_by_local_chain(const config::Config& config, GuardReport& report,
                                    const chain::ChainState& chain, const PeerTipSample& best,
                                    MiningGuardServices& services) {
  const std::string& network = config.network.name;
  if (official_tip_matches_local(network, chain, best.best_height, best.best_hash)) {
    services.publish_network_tip(network, chain);
    return true;
  }
  // Reached when the tip test above has failed. Since tip_on_local_branch holds on mainnet alone,
  // the pause for an undelivered tip arises here just for a mainnet peer that is below the local
  // tip. False tells the caller to go on comparing heights.
  if (!tip_on_local_branch(network, chain, best.best_height, best.best_hash)) return false;
  ORV_TRY(local_branch_exit(config, report, chain, services));
  return true;
}

bool is_equal_height_tie(const chain::ChainState& chain, const PeerTipSample& best) {
  const LocalTip tip = local_tip(chain);
  // A peer that names no hash makes no tie, since nothing shows that its block differs from the
  // local one.
  return best.best_height == tip.height && !is_blank(best.best_hash) && best.best_hash != tip.hash;
}

void note_agreement(GuardReport& report, const AgreementSample& probe) {
  raise_contacts(report, probe.responded);
  // The sample's height is noted without a hash. A new greatest height therefore clears the stored
  // hash, while an equal height leaves it alone.
  note_candidate_tip(report, probe.height, "");
}

std::string joined(const std::vector<std::string>& hashes) {
  std::string out;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i) out += ", ";
    out += hashes[i];
  }
  return out;
}

std::string stale_pair(const chain::ChainState& chain, uint32_t parent_height,
                       const chain::Hash32& parent_hash) {
  const LocalTip tip = local_tip(chain);
  return fmt::format("#{} {}, candidate parent is #{} {}", tip.height, tip.hash, parent_height,
                     chain::hash32_to_hex(parent_hash));
}

std::string advanced_pair(const chain::ChainState& chain, uint32_t parent_height,
                          const chain::Hash32& parent_hash) {
  const LocalTip tip = local_tip(chain);
  return fmt::format("network advanced to #{} {}; candidate parent #{} {}", tip.height, tip.hash,
                     parent_height, chain::hash32_to_hex(parent_hash));
}

// The official seeds acknowledge the local tip (and `also` holds for it): the guard passes
// without the writer. Nothing when the guard has to go on.
std::optional<Result<GuardReport>> quick_confirmation(
    const config::Config& config, MonotonicInstant deadline, MiningGuardServices& services,
    const std::function<bool(const chain::ChainState&)>& also) {
  Result<chain::ChainState> chain = services.read_chain(config);
  GuardReport quick;
  // The order matters: the chain must have been read before `also` looks at it, and the local test
  // comes before the probe so that a mismatch costs no network time.
  if (!chain.ok() || !also(*chain) || !services.probe_official_seed_tip(config, quick, *chain, 320))
    return std::nullopt;
  raise_contacts(quick, 1);
  set_local_tip(quick, *chain);
  // A deadline that has passed is returned as an error and not as nothing, so the guard ends here
  // and does not start the slow path.
  if (Status left = final_time_test(deadline); !left.ok()) return Result<GuardReport>(left.error());
  return finish_report(config, std::move(quick), services);
}

// Takes the writer (or fails with `busy_text`), runs the mining sync pass, whose report
// replaces the guard's when it succeeds, and reads the chain with its checkpoints.
Status open_workflow(const config::Config& config, std::string_view mode, std::string_view busy_text,
                     uint64_t pass_budget_ms, GuardReport& report, chain::ChainState& chain,
                     SyncScope& writer, MiningGuardServices& services) {
  ORV_ASSIGN_OR_RETURN(bool acquired,
                       services.begin_sync_session(config, report, kWriterWaitMs, true, mode));
  if (!acquired) return Error(std::string(busy_text));
  // Marked at once after the writer was granted, so that a failure in the steps below still gives
  // it back.
  writer.entered();
  // A failed pass is not fatal: the report keeps what it had, and the guard goes on with the
  // stored chain, which is still read and checked below.
  if (Result<GuardReport> pass = run_mining_sync_pass(config, pass_budget_ms, services); pass.ok())
    report = std::move(pass).value();
  return reread_checked(config, chain, services);
}

// A peer height above the candidate's parent pauses, unless it is an accepted official
// target: then the report is settled at the parent.
Status hold_at_parent(std::string_view network, GuardReport& report, const chain::ChainState& chain,
                      uint32_t height, uint32_t parent_height, std::string_view why,
                      MiningGuardServices& services) {
  if (!services.accept_official_target(network, chain, height))
    return Error(fmt::format("mining paused: direct peer height {} is ahead of candidate parent #{}. {}",
                             height, parent_height, why));
  // The official target was accepted, so the report no longer shows a peer ahead of the parent.
  report.best_peer_height = parent_height;
  report.best_peer_tip_hash.clear();
  return {};
}

// Runs the direct-height workflow, folds its report in and reads the chain again.
Result<GuardReport> workflow_and_reread(const config::Config& config, uint32_t target,
                                        uint64_t cycles, GuardReport& report,
                                        chain::ChainState& chain, bool check_checkpoints,
                                        MiningGuardServices& services) {
  // The workflow's own report is returned beside the merged one, because a caller may need the
  // best height this run saw, while the merged report keeps the greatest height seen so far.
  ORV_ASSIGN_OR_RETURN(GuardReport workflow,
                       run_direct_height_workflow(config, target, cycles, services));
  merge_guard_report(report, workflow);
  ORV_ASSIGN_OR_RETURN(chain, services.read_chain(config));
  if (check_checkpoints) ORV_TRY(check_checkpoints_over_blocks(config.network.name, chain));
  return workflow;
}

}  // namespace

void note_candidate_tip(GuardReport& report, uint32_t height, std::string_view hash) {
  // A greater height replaces both fields, even with an empty hash, so a hash never stays attached
  // to another height. After 100 with hash A, a report of 101 without a hash leaves 101 and no
  // hash; lower heights are ignored.
  if (height > report.best_peer_height) {
    report.best_peer_height = height;
    report.best_peer_tip_hash = std::string(hash);
  } else if (height == report.best_peer_height && height != 0 && !hash.empty()) {
    // At an equal height the latest named hash wins, and an empty one does not erase it. Height 0
    // counts as no tip.
    report.best_peer_tip_hash = std::string(hash);
  }
}

// Adds the counters without overflow and keeps the higher peer tip.
void merge_guard_report(GuardReport& into, const GuardReport& from) {
  saturating_add(into.peers_contacted, from.peers_contacted);
  saturating_add(into.peer_errors, from.peer_errors);
  saturating_add(into.chains_adopted, from.chains_adopted);
  saturating_add(into.blocks_connected, from.blocks_connected);
  saturating_add(into.txs_accepted, from.txs_accepted);
  note_candidate_tip(into, from.best_peer_height, from.best_peer_tip_hash);
  // Height and tip hash are overwritten, not compared, so `from` has to be the later of the two
  // reports.
  into.height = from.height;
  into.tip_hash = from.tip_hash;
}

std::string tip_hash_text(const chain::ChainState& chain) {
  return chain::hash32_to_hex(chain::chain_tip_hash(chain));
}

Status check_checkpoints_over_blocks(std::string_view network, const chain::ChainState& chain) {
  // The checkpoint names one height of one network; every other block passes, so only that
  // block is hashed.
  const std::vector<chain::Block>& blocks = *chain.blocks;
  const uint32_t h = chain::kForkSafetyCheckpointHeight;
  // A block's index is its height, so block h exists only with at least h + 1 blocks. A shorter
  // chain passes here; guard_mining_safety deals separately with a mainnet chain below the
  // checkpoint.
  if (network != "mainnet" || blocks.size() <= h) return {};
  return chain::check_fork_safety_checkpoint(network, h, chain::block_header_hash(blocks[h].header));
}

// Compares the hex text exactly, without trimming. A blank hash or a height beyond the tip gives
// false, which also keeps the index in range.
bool block_hash_hex_at_equals(const chain::ChainState& chain, uint32_t height, std::string_view hash) {
  const std::vector<chain::Block>& blocks = *chain.blocks;
  if (is_blank(hash) || height >= blocks.size()) return false;
  return chain::hash32_to_hex(chain::block_header_hash(blocks[height].header)) == hash;
}

// Mainnet is strict: the report must name the local tip's height and hash. With a local tip at
// 100, a report of 99 fails on mainnet, while elsewhere it passes if its hash is blank or equals
// that of local block 99.
bool official_tip_matches_local(std::string_view network, const chain::ChainState& chain,
                                uint32_t height, std::string_view hash) {
  const LocalTip tip = local_tip(chain);
  if (height == 0) return false;
  if (network == "mainnet") {
    return height == tip.height && !is_blank(hash) && trim_white_space(hash) == tip.hash;
  }
  return height <= tip.height && (is_blank(hash) || block_hash_hex_at_equals(chain, height, hash));
}

// Covers the mainnet reports that official_tip_matches_local refuses for being below the tip: a
// peer that lags on the same branch. The tip's own height is excluded, and an empty hash is
// accepted on its height alone.
bool tip_on_local_branch(std::string_view network, const chain::ChainState& chain, uint32_t height,
                         std::string_view hash) {
  if (network != "mainnet" || height == 0 || height >= chain::chain_tip_height(chain)) return false;
  return hash.empty() || block_hash_hex_at_equals(chain, height, hash);
}

Result<GuardReport> run_mining_sync_pass(const config::Config& config, uint64_t budget_ms,
                                         MiningGuardServices& services) {
  // The deadline is the budget itself, while the coordinator is handed at least 60000. A budget of
  // 12000 thus gives a 12-second deadline and an argument of 60000.
  OperationScope scope(deadline_in(budget_ms));
  return services.run_sync_coordinator(config, std::max<uint64_t>(budget_ms, 60000), "mining");
}

PeerTipSample probe_best_direct_tip(const config::Config& config, GuardReport& report,
                                    uint64_t budget_ms, MiningGuardServices& services) {
  OperationScope scope(deadline_in(budget_ms));
  Result<PeerTipSample> probed = services.probe_peer_tips(config, budget_ms);
  // A failed probe becomes an empty sample and no error, so callers go on with whatever the
  // official source says.
  PeerTipSample sample = probed.ok() ? std::move(probed).value() : PeerTipSample{};
  raise_contacts(report, sample.answered);
  note_candidate_tip(report, sample.best_height, sample.best_hash);
  return sample;
}

void settle_accepted_official_target(std::string_view network, GuardReport& report,
                                     const chain::ChainState& chain, MiningGuardServices& services) {
  if (network == "mainnet") return;
  // The service is asked only when the report is ahead of the local tip; otherwise the report is
  // left untouched.
  if (report.best_peer_height > chain::chain_tip_height(chain) &&
      services.accept_official_target(network, chain, report.best_peer_height))
    settle_on_local_tip(report, chain);
}

// Lets testnet mining continue on the local tip when a slightly higher reported height cannot be
// reached. True means that the report is settled and the tip published; false means that the
// caller has to pause.
Result<bool> grant_hf98_green_light(const config::Config& config, GuardReport& report,
                                    const chain::ChainState& chain, uint32_t reported_height,
                                    MiningGuardServices& services) {
  if (config.network.name != "testnet") return false;
  const LocalTip tip = local_tip(chain);
  // The first test keeps the unsigned subtraction from wrapping. With 1000 reported, a local tip
  // at 488 has a gap of 512 and qualifies, and one at 487 does not.
  if (tip.height >= reported_height || reported_height - tip.height > kHf98MaxGap) return false;
  ORV_TRY(check_checkpoints_over_blocks(config.network.name, chain));
  ORV_ASSIGN_OR_RETURN(AgreementSample probe,
                       services.probe_peer_agreement(config, tip.height, tip.hash,
                                                     clamp_peers(config, 6, 12), 260));
  raise_contacts(report, probe.responded);
  // One peer that reports another hash at the local height is enough to refuse.
  if (!probe.disagreeing_hashes.empty()) return false;
  services.note_official_target_height(config.network.name, chain, reported_height);
  services.publish_network_tip(config.network.name, chain);
  settle_on_local_tip(report, chain);
  std::fprintf(stderr,
               "HF98 liveness recovery: green-light local validated #%u while reported #%u remains "
               "uncatchable (gap %u, best_direct %u, contacted %llu, context %s).\n",
               tip.height, reported_height, reported_height - tip.height, probe.height,
               static_cast<unsigned long long>(probe.responded), "mining-greenlight-official-ahead");
  return true;
}

// Brings the local chain level with the best reachable tip, or fails with a pause. True is
// returned only for an equal-height tie, which makes mainnet callers skip the official
// acknowledgement; the other passing exits return false. `chain` is both input and output, as it
// is read again after each sync.
Result<bool> check_reachable_chain_height(const config::Config& config, GuardReport& report,
                                          chain::ChainState& chain, uint64_t budget_ms,
                                          MiningGuardServices& services) {
  OperationScope scope(deadline_in(budget_ms));
  const std::string& network = config.network.name;
  PeerTipSample best = best_reachable_tip(config, report, 420, services);
  ORV_ASSIGN_OR_RETURN(bool covered, covered_by_local_chain(config, report, chain, best, services));
  if (covered) return false;
  // The local chain is lower, but the service accepts the official height as a target, so mining
  // goes on from the local tip without a sync.
  if (chain::chain_tip_height(chain) < best.best_height &&
      services.accept_official_target(network, chain, best.best_height)) {
    settle_on_local_tip(report, chain);
    services.publish_network_tip(network, chain);
    return false;
  }
  // Keeps the sync calls from getting too little time: a budget of 8000 becomes 10000, and 12000
  // stays.
  const uint64_t rounds_ms = std::max<uint64_t>(budget_ms, 10000);
  // An undelivered local tip with no higher peer known may be on the losing side of a tie, so a
  // sync at equal height gets a chance to replace it first.
  if (services.pending_relay_matches_tip(config, chain) &&
      (best.best_height == 0 || best.best_height == chain::chain_tip_height(chain))) {
    // Kept as text before the sync because `chain` is overwritten by the read that follows.
    const std::string before = tip_hash_text(chain);
    ORV_ASSIGN_OR_RETURN(GuardReport reanchor, services.sync_reanchor_equal_height(config, rounds_ms));
    merge_guard_report(report, reanchor);
    ORV_TRY(reread_checked(config, chain, services));
    // Another hash means that a different tip was adopted, so the delivery question of the old one
    // is over.
    if (tip_hash_text(chain) != before) {
      services.publish_network_tip(network, chain);
      return false;
    }
  }
  if (is_equal_height_tie(chain, best)) {
    const LocalTip tip = local_tip(chain);
    set_local_tip(report, chain);
    std::fprintf(stderr,
                 "HF126 equal-height PoW tie at #%u: local=%s observed=%s; continuing on the active "
                 "validated tip until cumulative work or verified re-anchor resolves it\n",
                 tip.height, tip.hash.c_str(), best.best_hash.c_str());
    services.publish_network_tip(network, chain);
    return true;
  }
  // Ties have been handled above, so a tip at least as high has nothing to catch up with.
  if (chain::chain_tip_height(chain) >= best.best_height) return false;

  // In contrast to the pass in open_workflow, a failure here ends the guard, since the local chain
  // is known to be behind.
  ORV_ASSIGN_OR_RETURN(GuardReport pass, run_mining_sync_pass(config, rounds_ms, services));
  merge_guard_report(report, pass);
  ORV_TRY(reread_checked(config, chain, services));
  if (services.probe_official_seed_tip(config, report, chain, 700)) return false;
  // Both the chain and the peers may have moved during the pass, so the earlier sample is replaced
  // before heights are compared again.
  best = best_reachable_tip(config, report, 350, services);
  ORV_ASSIGN_OR_RETURN(covered, covered_by_local_chain(config, report, chain, best, services));
  if (covered) return false;
  const uint32_t local = chain::chain_tip_height(chain);
  if (local < best.best_height) {
    // The last way out for a chain that is still behind. Without the green light the guard pauses:
    // with the best tip at 120 and the local one at 117, the text says 3 blocks ahead.
    ORV_ASSIGN_OR_RETURN(bool green,
                         grant_hf98_green_light(config, report, chain, best.best_height, services));
    if (green) return false;
    return Error(fmt::format(
        "mining paused: reachable chain height {} is {} block(s) ahead of local height {}; "
        "detached catch-up remains active",
        best.best_height, best.best_height - local, local));
  }
  if (is_equal_height_tie(chain, best)) {
    services.publish_network_tip(network, chain);
    return true;
  }
  return false;
}

// Checks before mining starts that the local tip is one worth building on. It moves from cheap to
// costly: a seed probe, a sync under the writer, the reachable height, then the direct-height
// workflow, and last the peers' agreement on the tip's hash.
Result<GuardReport> guard_mining_safety(const config::Config& config, MiningGuardServices& services) {
  OperationScope scope(deadline_in(60000));
  // Copied right after the scope was opened, while the context surely has a deadline. The helpers
  // open scopes of their own, and the time tests below have to measure against this guard's 60
  // seconds.
  const MonotonicInstant deadline = *current_operation_context().deadline;
  const std::string& network = config.network.name;
  const bool mainnet = network == "mainnet";
  // Without peers to ask, or on a local test network, the guard passes with just the time test and
  // a fresh read of the chain.
  if (!config.p2p.enabled || is_regtest(network)) {
    ORV_TRY(final_time_test(deadline));
    return finish_report(config, GuardReport{}, services);
  }
  // No condition is added here: whichever local tip the official seeds acknowledge will do, as no
  // candidate exists yet.
  if (auto quick = quick_confirmation(config, deadline, services, [](const chain::ChainState&) {
        return true;
      }))
    return std::move(*quick);
  GuardReport report;
  chain::ChainState chain;
  // Held until the guard returns, so the workflows started below open their own sync sessions
  // while this one is still taken.
  SyncScope writer(services);
  ORV_TRY(open_workflow(config, kSafetyMode, "mining paused: canonical sync writer is busy", 120000,
                        report, chain, writer, services));
  if (services.probe_official_seed_tip(config, report, chain, 320)) {
    ORV_TRY(final_time_test(deadline));
    return finish_report(config, std::move(report), services);
  }
  ORV_ASSIGN_OR_RETURN(GuardReport quick,
                       services.run_quick_sync(config, clamp_peers(config, 8, 16), 4500));
  merge_guard_report(report, quick);
  ORV_ASSIGN_OR_RETURN(chain, services.read_chain(config));
  const uint32_t checkpoint = chain::kForkSafetyCheckpointHeight;
  // The checkpoint itself is the target, so a mainnet chain that is far behind gets a direct
  // catch-up first. The checkpoint test is left out of this call because the next statement makes
  // it.
  if (mainnet && chain::chain_tip_height(chain) < checkpoint)
    ORV_TRY(workflow_and_reread(config, checkpoint, 8, report, chain, false, services));
  ORV_TRY(check_checkpoints_over_blocks(network, chain));
  ORV_ASSIGN_OR_RETURN(bool tie, check_reachable_chain_height(config, report, chain, 12000, services));
  // A tie skips the probe altogether, since the check above has already let mining continue on the
  // active tip.
  if (mainnet && !tie && !services.probe_official_seed_tip(config, report, chain, 700))
    return Error(fmt::format(
        "mining paused by HF116: local tip #{} is not acknowledged by official/direct canonical "
        "view or exact peer quorum. This prevents all-self-mined local stale branches.",
        chain::chain_tip_height(chain)));
  // An accepted official target counts as reached, so the report is lowered to the local tip and
  // the test for a higher peer below does not start a workflow.
  if (services.accept_official_target(network, chain, report.best_peer_height)) {
    report.best_peer_height = chain::chain_tip_height(chain);
    report.best_peer_tip_hash.clear();
  }
  services.publish_network_tip(network, chain);
  // Comes after the sync attempts above, so it pauses only when they did not bring the chain up to
  // the checkpoint.
  if (mainnet && chain::chain_tip_height(chain) < checkpoint)
    return Error(fmt::format(
        "mining paused: catching up to mainnet checkpoint #{} ({}). Current height #{}. ORV Rure "
        "will keep syncing automatically; only use chain-only repair if this does not progress.",
        checkpoint, chain::fork_safety_checkpoint_hash(), chain::chain_tip_height(chain)));
  // Zero contacts means that nobody has confirmed anything yet; one last seed probe decides before
  // the guard gives up.
  if (report.peers_contacted == 0 && !services.probe_official_seed_tip(config, report, chain, 320))
    return Error(
        "mining paused: no official/direct TCP seed reachable. Keep ORV Rure open; it will keep "
        "discovering seeds and retrying.");
  if (chain::chain_tip_height(chain) < report.best_peer_height &&
      !services.accept_official_target(network, chain, report.best_peer_height)) {
    const uint32_t target =
        std::max(report.best_peer_height, chain::chain_next_height(chain));
    ORV_ASSIGN_OR_RETURN(GuardReport workflow,
                         workflow_and_reread(config, target, 8, report, chain, false, services));
    // Compared with the height this workflow saw, not with the merged best, which may come from an
    // earlier probe.
    if (chain::chain_tip_height(chain) < workflow.best_peer_height) {
      if (!services.accept_official_target(network, chain, workflow.best_peer_height))
        return Error(fmt::format(
            "mining paused: direct peer height {} is still ahead of local height {} after "
            "background catch-up. ORV Rure will keep retrying automatically; keep it open unless "
            "this stays unchanged for a long time.",
            workflow.best_peer_height, chain::chain_tip_height(chain)));
      report.best_peer_height = chain::chain_tip_height(chain);
      report.best_peer_tip_hash.clear();
    }
  }
  // Taken after the last sync, so the probe and the error texts below speak of one and the same
  // tip.
  const LocalTip tip = local_tip(chain);
  ORV_ASSIGN_OR_RETURN(AgreementSample probe,
                       services.probe_peer_agreement(config, tip.height, tip.hash,
                                                     clamp_peers(config, 4, 8), 350));
  note_agreement(report, probe);
  if (!probe.disagreeing_hashes.empty() && !mainnet)
    return Error(fmt::format(
        "mining paused: direct peer(s) report a different hash at local height #{}: {}. Do not "
        "mine until branches converge.",
        tip.height, joined(probe.disagreeing_hashes)));
  if (probe.height > tip.height) {
    if (!services.accept_official_target(network, chain, probe.height))
      return Error(fmt::format(
          "mining paused: direct peer height {} is ahead of local height {}. HF98 catch-up will "
          "refresh before hashing.",
          probe.height, tip.height));
    // The official target was accepted, so the report must not claim a peer above the tip; a lower
    // best height is left as it is.
    report.best_peer_height = std::min(report.best_peer_height, tip.height);
    report.best_peer_tip_hash.clear();
  }
  return report;
}

// Checks that a candidate's parent is still the tip that the network agrees on. Syncing may itself
// replace the tip, so the parent is compared again after each sync step, and a candidate that lost
// its parent is refused so that it can be rebuilt.
Result<GuardReport> guard_mining_candidate_parent(const config::Config& config,
                                                  uint32_t parent_height,
                                                  const chain::Hash32& parent_hash,
                                                  MiningGuardServices& services) {
  OperationScope scope(deadline_in(30000));
  const MonotonicInstant deadline = *current_operation_context().deadline;
  const std::string& network = config.network.name;
  const bool mainnet = network == "mainnet";
  if (!config.p2p.enabled || is_regtest(network)) {
    // Even without peers the parent has to be the current tip, because the local chain alone can
    // have moved on since the candidate was built.
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, services.read_chain(config));
    if (!parent_is_tip(chain, parent_height, parent_hash))
      return Error("mining candidate stale before submit: local tip is " +
                   stale_pair(chain, parent_height, parent_hash));
    ORV_TRY(final_time_test(deadline));
    return finish_report(config, GuardReport{}, services);
  }
  if (is_official_network(network)) {
    // The seeds' acknowledgement of the tip helps only if the candidate builds on that tip, hence
    // the added condition.
    if (auto quick = quick_confirmation(config, deadline, services, [&](const chain::ChainState& c) {
          return parent_is_tip(c, parent_height, parent_hash);
        }))
      return std::move(*quick);
  }
  GuardReport report;
  chain::ChainState chain;
  SyncScope writer(services);
  ORV_TRY(open_workflow(config, kParentMode, "mining candidate paused: canonical sync writer is busy",
                        90000, report, chain, writer, services));
  // Both are needed. When the seeds acknowledge a tip that is not the parent, the guard goes on
  // and ends below with the stale error, unless a further sync makes the parent the tip again.
  if (services.probe_official_seed_tip(config, report, chain, 320) &&
      parent_is_tip(chain, parent_height, parent_hash)) {
    ORV_TRY(final_time_test(deadline));
    return finish_report(config, std::move(report), services);
  }
  ORV_ASSIGN_OR_RETURN(GuardReport quick,
                       services.run_quick_sync(config, clamp_peers(config, 6, 12), 3500));
  merge_guard_report(report, quick);
  ORV_TRY(reread_checked(config, chain, services));
  ORV_ASSIGN_OR_RETURN(bool tie, check_reachable_chain_height(config, report, chain, 8000, services));
  if (mainnet && !tie && !services.probe_official_seed_tip(config, report, chain, 700))
    return Error(fmt::format(
        "mining candidate paused by HF116: local parent #{} is not acknowledged by "
        "official/direct canonical view or exact peer quorum.",
        chain::chain_tip_height(chain)));
  // The sync steps above may have connected blocks, in which case the candidate extends an old
  // tip. The height in the text may equal the parent's if just the branch changed.
  if (!parent_is_tip(chain, parent_height, parent_hash))
    return Error("mining candidate stale after sync: local tip is " +
                 stale_pair(chain, parent_height, parent_hash) + ". Rebuilding from fresh tip.");
  if (report.peers_contacted == 0 && !services.probe_official_seed_tip(config, report, chain, 320))
    return Error(
        "mining paused: no official/direct TCP seed reachable during candidate guard. Keep ORV "
        "Rure open; it will keep discovering seeds and retrying.");
  // Lowers the best height off mainnet where the official target is accepted, so that the next
  // test does not start a needless workflow.
  settle_accepted_official_target(network, report, chain, services);
  if (report.best_peer_height > parent_height) {
    // Here the workflow's result is checked against the checkpoints at once, since no later step
    // of this guard does so.
    ORV_TRY(workflow_and_reread(config, report.best_peer_height, 10, report, chain, true, services));
    if (!parent_is_tip(chain, parent_height, parent_hash))
      return Error(advanced_pair(chain, parent_height, parent_hash) + " was discarded before submit.");
    // Merging never lowers the best height, so a parent that is still the tip at this point still
    // has a higher peer against it. Only an accepted official target lets the candidate through.
    if (report.best_peer_height > parent_height)
      ORV_TRY(hold_at_parent(network, report, chain, report.best_peer_height, parent_height,
                             "Waiting for local chain catch-up before building/submitting blocks.",
                             services));
  }
  const std::string parent_text = chain::hash32_to_hex(parent_hash);
  // Shared by both probes; it reports the hashes that the given one found at the parent's height.
  const auto disagree = [&](const AgreementSample& probe) {
    return Error(fmt::format(
        "mining paused: direct peer(s) disagree at candidate parent #{}: {}. Candidate discarded; "
        "sync/repair first.",
        parent_height, joined(probe.disagreeing_hashes)));
  };
  ORV_ASSIGN_OR_RETURN(AgreementSample first,
                       services.probe_peer_agreement(config, parent_height, parent_text,
                                                     clamp_peers(config, 8, 16), 450));
  note_agreement(report, first);
  if (first.height > parent_height && !services.accept_official_target(network, chain, first.height)) {
    // Aims at least one block past the parent, without wrapping to 0 at the highest height. A
    // parent at 500 and peers at 503 give 503.
    const uint32_t target = std::max(first.height, parent_height == UINT32_MAX ? UINT32_MAX
                                                                               : parent_height + 1);
    ORV_TRY(workflow_and_reread(config, target, 14, report, chain, true, services));
    if (!parent_is_tip(chain, parent_height, parent_hash))
      return Error(advanced_pair(chain, parent_height, parent_hash) +
                   " was discarded. Rebuilding from synced canonical tip.");
    // The first answers predate the workflow, so the peers are asked again, with a longer budget,
    // before the candidate is judged.
    ORV_ASSIGN_OR_RETURN(AgreementSample second,
                         services.probe_peer_agreement(config, parent_height, parent_text,
                                                       clamp_peers(config, 8, 16), 650));
    note_agreement(report, second);
    if (second.height > parent_height)
      ORV_TRY(hold_at_parent(network, report, chain, second.height, parent_height,
                             "Adaptive sync is still catching up; candidate will be rebuilt "
                             "automatically.",
                             services));
    if (!second.disagreeing_hashes.empty() && !mainnet) return disagree(second);
  }
  // Tested after the catch-up, so that a newer tip found there is reported as a stale parent and
  // not as a disagreement.
  if (!first.disagreeing_hashes.empty() && !mainnet) return disagree(first);
  // The chain is read afresh, so the network tip is published only for a state whose tip is still
  // the parent. A failed read skips just the publishing.
  if (Result<chain::ChainState> now = services.read_chain(config);
      now.ok() && parent_is_tip(*now, parent_height, parent_hash))
    services.publish_network_tip(network, *now);
  ORV_TRY(final_time_test(deadline));
  return finish_report(config, std::move(report), services);
}

// The last check before a mined block is submitted, kept to 15 seconds: it starts no sync and does
// not take the writer, so a stale parent or a higher peer is answered with an error and not with a
// catch-up.
Result<GuardReport> guard_mining_submit(const config::Config& config, uint32_t parent_height,
                                        const chain::Hash32& parent_hash,
                                        MiningGuardServices& services) {
  OperationScope scope(deadline_in(15000));
  const MonotonicInstant deadline = *current_operation_context().deadline;
  const std::string& network = config.network.name;
  if (!config.p2p.enabled || is_regtest(network)) {
    ORV_TRY(final_time_test(deadline));
    return finish_report(config, GuardReport{}, services);
  }
  chain::ChainState chain;
  ORV_TRY(reread_checked(config, chain, services));
  if (!parent_is_tip(chain, parent_height, parent_hash))
    return Error("mining submit stale: local tip is " + stale_pair(chain, parent_height, parent_hash));
  // A returned text is the reason to pause; an empty result means that the quorum check has no
  // objection.
  if (std::optional<std::string> reason =
          services.check_direct_peer_quorum(config, parent_height, parent_hash, 520))
    return Error("mining submit paused by fast canonical guard: " + *reason);
  ORV_ASSIGN_OR_RETURN(AgreementSample probe,
                       services.probe_peer_agreement(config, parent_height,
                                                     chain::hash32_to_hex(parent_hash),
                                                     clamp_peers(config, 6, 10), 360));
  // Started this late because no sync report has to be folded in; the agreement probe is its only
  // source.
  GuardReport report;
  report.peers_contacted = probe.responded;
  note_candidate_tip(report, probe.height, "");
  if (!probe.disagreeing_hashes.empty() && network != "mainnet")
    return Error(fmt::format("mining submit paused: direct peer(s) disagree at candidate parent #{}: {}",
                             parent_height, joined(probe.disagreeing_hashes)));
  // No accepted official target excuses a higher peer here, as it does in the other guards: with
  // the parent at 500, a peer at 501 stops the submission.
  if (probe.height > parent_height)
    return Error(fmt::format("mining submit paused: direct peer height {} is ahead of candidate parent #{}",
                             probe.height, parent_height));
  services.publish_network_tip(network, chain);
  ORV_TRY(final_time_test(deadline));
  return finish_report(config, std::move(report), services);
}

// Works up to a target height in stages: official sources, then quick syncs until nothing changes,
// then a forced anchor if the target is still not reached. Two sync sessions are nested around
// this, and the returned report sums up the stages that succeeded.
Result<GuardReport> run_direct_height_workflow(const config::Config& config, uint32_t target_height,
                                               uint64_t cycles, MiningGuardServices& services) {
  GuardReport outer;
  SyncScope outer_scope(services);
  ORV_ASSIGN_OR_RETURN(bool acquired,
                       services.begin_sync_session(config, outer, kWriterWaitMs, true, kWorkflowMode));
  // A busy writer is no error here. The caller gets a report of the current tip and has to judge
  // progress by the heights.
  if (!acquired) return finish_report(config, std::move(outer), services);
  outer_scope.entered();

  GuardReport converged;
  // Declared after the outer scope, so C++ destroys it first and the sessions are left in reverse
  // order on early exits.
  SyncScope inner_scope(services);
  ORV_ASSIGN_OR_RETURN(bool inner, services.begin_sync_session(config, converged, kWriterWaitMs,
                                                               true, kConvergedMode));
  // A failed read becomes an empty optional, so the stages below carry on and treat the tip as
  // height 0 with an empty hash.
  const auto read_optional = [&] {
    Result<chain::ChainState> chain = services.read_chain(config);
    return chain.ok() ? std::optional<chain::ChainState>(std::move(chain).value()) : std::nullopt;
  };
  if (inner) {
    inner_scope.entered();
    std::optional<chain::ChainState> chain = read_optional();
    // The tip hash last known, which the cycles below compare their result with to see whether the
    // chain has settled.
    std::string reference = chain ? tip_hash_text(*chain) : "";
    if (is_official_network(config.network.name)) {
      const auto merged_run = [&](Result<GuardReport> run) {
        // A failed source is skipped and answers false, so that one unreachable service does not
        // end the workflow.
        if (!run.ok()) return false;
        merge_guard_report(converged, *run);
        return true;
      };
      merged_run(services.sync_official_suffix_strong(config, 8000));
      chain = read_optional();
      const uint32_t l0 = chain ? chain::chain_tip_height(*chain) : 0;
      const std::string h0 = chain ? tip_hash_text(*chain) : "";
      if (chain) reference = h0;
      uint32_t ref_height = 0;
      std::string ref_hash;
      Result<std::optional<OfficialTipSample>> official = services.fetch_official_tip(config, 2500);
      if (official.ok() && *official) {
        ref_height = (*official)->height;
        ref_hash = (*official)->tip_hash;
      } else if (Result<PeerTipSample> peers = services.probe_peer_tips(config, 900); peers.ok()) {
        // Only the height is taken from the peers. The reference hash stays empty, so `differs` is
        // false and a lower local height alone can start the tail sync.
        ref_height = peers->best_height;
      }
      const auto differs = [&](uint32_t height, const std::string& hash) {
        return height == ref_height && !ref_hash.empty() && ref_hash != hash;
      };
      // The tail is fetched when the local chain is below the reference or holds another block at
      // the same height. A local chain that is already higher skips both HTTP stages.
      if (l0 < ref_height || differs(l0, h0)) {
        const bool tail_ok = merged_run(services.sync_official_http_tail(config, 12000));
        chain = read_optional();
        const uint32_t l1 = chain ? chain::chain_tip_height(*chain) : 0;
        const std::string h1 = chain ? tip_hash_text(*chain) : "";
        if (chain) reference = h1;
        const bool unchanged = l1 == l0 && h1 == h0;
        const bool below = l1 < ref_height;
        // The snapshot is the costlier step, used when the tail left another block at the
        // reference height, or left the chain below it after failing, changing nothing or staying
        // over 4096 blocks short. With a reference of 10000, a tip at 5904 is 4096 short and does
        // not qualify by distance, while 5903 does. Testing `below` first keeps the subtraction
        // from wrapping.
        if (differs(l1, h1) ||
            (below && (!tail_ok || unchanged || ref_height - l1 > 4096))) {
          merged_run(services.sync_official_http_snapshot(config, 90000));
          chain = read_optional();
          if (chain) reference = tip_hash_text(*chain);
        }
      }
    }
    const uint64_t peers = clamp_peers(config, 8, 16);
    bool previous_quiet = false;
    for (uint64_t cycle = 0; cycle < cycles; ++cycle) {
      std::optional<chain::ChainState> start = read_optional();
      // The tip before the run; comparing it with the run's own tip shows whether this cycle moved
      // the chain.
      const std::string start_hash = start ? tip_hash_text(*start) : "";
      ORV_ASSIGN_OR_RETURN(GuardReport run, services.run_quick_sync(config, peers, 12000));
      merge_guard_report(converged, run);
      std::optional<chain::ChainState> after = read_optional();
      // Quiet means that the local tip is at least as high as the best peer of this run, its hash
      // equals both the cycle's start and the last reference, and nothing was adopted or
      // connected. A failed read is never quiet.
      const bool quiet = after && chain::chain_tip_height(*after) >= run.best_peer_height &&
                         run.tip_hash == start_hash && run.tip_hash == reference &&
                         run.chains_adopted == 0 && run.blocks_connected == 0;
      // One quiet cycle is not enough; two in a row end the loop early. If the second and third of
      // 8 cycles are quiet, the other five are not run.
      if (quiet && previous_quiet) break;
      previous_quiet = quiet;
      reference = run.tip_hash;
      // Waits between cycles but not after the last one, where the pause would only delay the
      // result.
      if (cycle + 1 < cycles) services.pause(kCycleGap);
    }
    ORV_ASSIGN_OR_RETURN(converged, finish_report(config, std::move(converged), services));
    // The inner session ends before the anchor step, which then runs under the outer one alone.
    inner_scope.leave();
  } else {
    ORV_ASSIGN_OR_RETURN(converged, finish_report(config, std::move(converged), services));
  }
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, services.read_chain(config));
  // The chain is read again because the cycles may have reached the target already; the forced
  // anchor is kept for the case that they did not.
  if (chain::chain_tip_height(chain) < target_height) {
    ORV_ASSIGN_OR_RETURN(GuardReport anchor,
                         services.sync_direct_force_anchor(config, target_height, 60000));
    merge_guard_report(converged, anchor);
  }
  return finish_report(config, std::move(converged), services);
}

// Offers mempool transactions to peers and returns transactions times peers, so 40 transactions
// relayed to 6 peers give 240. Disabled networking or an empty selection gives 0 without a relay
// call.
Result<uint64_t> relay_mempool_to_peers(const config::Config& config, MiningGuardServices& services) {
  if (!config.p2p.enabled) return uint64_t{0};
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, services.read_chain(config));
  std::vector<chain::Transaction> txs =
      services.select_relay_transactions(config, *chain.mempool, kMempoolRelayLimit);
  if (txs.empty()) return uint64_t{0};
  // Counted before the vector is moved into the relay call, after which its size can no longer be
  // relied on.
  const uint64_t count = txs.size();
  ORV_ASSIGN_OR_RETURN(uint64_t peers,
                       services.relay_transactions_to_peers(config, std::move(txs), kMempoolRelayLimit,
                                                            clamp_peers(config, 4, 8)));
  // Tests by division whether the product would overflow and returns the maximum if so; the test
  // for zero peers has to come first to avoid dividing by 0.
  if (peers != 0 && count > std::numeric_limits<uint64_t>::max() / peers)
    return std::numeric_limits<uint64_t>::max();
  return count * peers;
}

}  // namespace orv::mining
