/*
 * Gathers what the official source, the direct peers and the dial list say about the best tip, and
 * judges the local chain against it. The probing functions take their probes and clock from
 * EvidenceSources, and each opens an OperationScope so that the steps inside it draw on one
 * deadline, read back through left(). Candidate tips and peer counts go into the caller's
 * SyncReport, while the return value carries the best target or the verdict. The one fact
 * remembered between calls is the official target slot, written by note_official_target_height and
 * read by accept_official_target under a mutex.
 */
#include "sync/evidence/tip_evidence.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "p2p/peers/dial_candidates.h"
#include "p2p/relay/pending_block_relay.h"
#include "p2p/transport/handshake.h"
#include "sync/official/official_fetch.h"
#include "util/mutex.h"
#include "util/text.h"

namespace orv::sync {
namespace {

using std::chrono::milliseconds;

OperationContext until(MonotonicInstant deadline) {
  OperationContext c;
  c.deadline = deadline;
  return c;
}

// A bounded step of `budget_ms` from the sources' clock, nested in the caller's context.
OperationContext step_of(const EvidenceSources& sources, uint64_t budget_ms) {
  // The cap of 2^40 ms, about 34 years, lets a caller pass the "no deadline" value of remaining_ms
  // without overflowing the sum: as nanoseconds it is about 1.1e18, well inside a signed 64-bit
  // count.
  return until(sources.now() + milliseconds(std::min<uint64_t>(budget_ms, 1ull << 40)));
}

// Measured on the same clock that step_of sets deadlines with; mixing in another clock would make
// the result meaningless under a replaced now().
uint64_t left(const EvidenceSources& sources) { return remaining_ms_at(sources.now()); }

bool is_mainnet(std::string_view network) { return network == "mainnet"; }

// A better tip: higher, or as high with a hash to show for it.
bool beats(uint32_t height, std::string_view hash, uint32_t than_height) {
  // Only heights are compared, so of two tips at one height the later one with a hash wins: 500
  // with a hash replaces 500, while 500 with a blank hash does not.
  return height > than_height || (height == than_height && !is_blank_hash(hash));
}

struct LocalTip {
  uint32_t height = 0;
  std::string hash;
};
LocalTip local_tip_of(const chain::ChainState& chain) {
  return {chain::chain_tip_height(chain), chain_tip_hex(chain)};
}

// Starts `body` on a thread of its own that first takes the spawner's context; nothing when
// no thread can be had.
template <typename Body>
std::optional<std::thread> spawn_inheriting(const OperationContext& parent, Body body) {
  try {
    // The context and the body are copied into the thread, but what the body captured by reference
    // is not: the caller must join before those variables go out of scope.
    return std::thread([parent, body]() mutable {
      OperationScope inherited(parent);
      // An exception leaving a thread's function would end the whole process through
      // std::terminate, so it is stopped here.
      try {
        body();
      } catch (...) {
        // A probe that ends abnormally contributes nothing.
      }
    });
  } catch (const std::system_error&) {
    // The caller then sees an empty optional, has nothing to join, and goes on as if that probe
    // had given no answer.
    return std::nullopt;
  }
}

// Body of the final gather's peer probe thread.
std::optional<p2p::PeerTipSummary> run_tip_probe_thread(const config::Config& config,
                                                        uint64_t budget_ms,
                                                        const EvidenceSources& sources) {
  if (!sources.probe_peer_tips) return std::nullopt;
  return sources.probe_peer_tips(config, budget_ms);
}

// Body of the final gather's official tip thread.
std::optional<OfficialTip> official_tip_probe_thread(const config::Config& config,
                                                     uint64_t budget_ms,
                                                     const EvidenceSources& sources) {
  if (!sources.official_tip) return std::nullopt;
  Result<std::optional<OfficialTip>> tip = sources.official_tip(config.network.name, budget_ms);
  // A failed fetch and a source without a tip look the same to the gather: both add no evidence.
  if (!tip.ok()) return std::nullopt;
  return std::move(tip).value();
}

// A target height together with the exact local tip it was noted for. Once the local chain gains
// or swaps its tip block, the entry no longer matches and needs no explicit clearing.
struct OfficialTargetSlot {
  std::string network;
  uint32_t local_height = 0;
  std::string local_tip_hash;
  uint32_t target_height = 0;
  MonotonicInstant written{};
};

PoisonMutex& official_target_mutex() {
  static PoisonMutex mutex("official target slot");
  return mutex;
}
// Returns a reference to shared state, so hold a guard on official_target_mutex() for as long as
// the reference is used.
std::optional<OfficialTargetSlot>& official_target_slot() {
  static std::optional<OfficialTargetSlot> slot;
  return slot;
}

}  // namespace

std::shared_ptr<const p2p::TipProbeSources> official_tip_probe_sources() {
  p2p::TipProbeSources sources;
  sources.official_tip = [](std::string_view network,
                            uint64_t budget_ms) -> Result<std::optional<p2p::ObservedTip>> {
    // A fetch error is passed on as an error, while a source that has no tip gives a successful
    // empty result, so the p2p side can tell the two apart.
    ORV_ASSIGN_OR_RETURN(std::optional<OfficialTip> tip, fetch_official_tip(network, budget_ms));
    if (!tip) return std::optional<p2p::ObservedTip>{};
    return std::optional<p2p::ObservedTip>(p2p::ObservedTip{tip->height, std::move(tip->tip_hash)});
  };
  return std::make_shared<const p2p::TipProbeSources>(std::move(sources));
}

// Cancellation is looked at first, so a cancelled operation has 0 left even without a deadline.
// The rest is cut to whole milliseconds: 0.9 ms left counts as 0, which callers take as expired.
uint64_t remaining_ms_at(MonotonicInstant now) {
  const OperationContext& context = current_operation_context();
  if ((context.first_cancel_token && context.first_cancel_token->is_set()) ||
      (context.second_cancel_token && context.second_cancel_token->is_set())) {
    return 0;
  }
  if (!context.deadline) return std::numeric_limits<uint64_t>::max();
  if (*context.deadline <= now) return 0;
  const auto ms = std::chrono::duration_cast<milliseconds>(*context.deadline - now).count();
  return static_cast<uint64_t>(ms);
}

uint64_t remaining_ms() { return remaining_ms_at(std::chrono::steady_clock::now()); }

// Asks the official source first, then the peers, each within its own cap and only while at least
// 100 ms are left, so a short budget skips the later steps. A failed or empty answer is passed
// over, and if nobody answers the target returned has height 0.
TipId fetch_official_tip_evidence(const config::Config& config, SyncReport& report,
                                  uint64_t budget_ms, const EvidenceSources& sources) {
  OperationScope scope(step_of(sources, budget_ms));
  TipId target;
  if (left(sources) > 99 && sources.official_tip) {
    Result<std::optional<OfficialTip>> tip =
        sources.official_tip(config.network.name, std::min<uint64_t>(left(sources), 2000));
    if (tip.ok() && tip->has_value()) {
      add_saturating(report.peers_contacted, 1);
      report_note_candidate_tip(report, (*tip)->height, (*tip)->tip_hash);
      target = {(*tip)->height, (*tip)->tip_hash};
    }
  }
  if (left(sources) >= 100) {
    const p2p::PeerTipSummary peers =
        sources.probe_peer_tips(config, std::min<uint64_t>(left(sources), 900));
    add_saturating(report.peers_contacted, peers.reachable);
    report_note_candidate_tip(report, peers.best_height, peers.best_tip_hash);
    // At equal heights the peers' tip replaces the official one only when it comes with a hash.
    if (beats(peers.best_height, peers.best_tip_hash, target.height)) {
      target = {peers.best_height, peers.best_tip_hash};
    }
  }
  // The dial list is a last resort off mainnet. It runs only while the target height is still 0,
  // so overwriting the target below cannot lose a higher one.
  if (target.height == 0 && !is_mainnet(config.network.name) && left(sources) >= 100) {
    Result<p2p::PeerTipSummary> dial =
        probe_dial_list_tips(config, 6, std::min<uint64_t>(left(sources), 700), sources);
    if (dial.ok()) {
      add_saturating(report.peers_contacted, dial->reachable);
      report_note_candidate_tip(report, dial->best_height, dial->best_tip_hash);
      if (dial->best_height != 0 || !is_blank_hash(dial->best_tip_hash)) {
        target = {dial->best_height, dial->best_tip_hash};
      }
    }
  }
  return target;
}

// Queries the addresses one after another and fails only when the dial list itself cannot be had.
// With the full 4000 ms, five peers that each use up their 700 ms leave 500 ms for the sixth, and
// any further ones are not asked.
Result<p2p::PeerTipSummary> probe_dial_list_tips(const config::Config& config, size_t count,
                                                 uint64_t budget_ms,
                                                 const EvidenceSources& sources) {
  OperationScope scope(step_of(sources, std::min<uint64_t>(budget_ms, 4000)));
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> targets, sources.dial_list(config, count));
  if (targets.size() > count) targets.resize(count);
  p2p::PeerTipSummary summary;
  for (const std::string& target : targets) {
    const uint64_t per_peer = std::min<uint64_t>(left(sources), 700);
    if (per_peer == 0) break;
    Result<p2p::VersionMessage> answer =
        query_peer_with_deadline(config, target, milliseconds(per_peer), sources);
    // A peer that fails to answer is skipped and not counted as reachable; the loop goes on with
    // the next.
    if (!answer.ok()) continue;
    add_saturating(summary.reachable, 1);
    if (beats(answer->height, answer->tip_hash, summary.best_height)) {
      summary.best_height = answer->height;
      summary.best_tip_hash = answer->tip_hash;
    }
  }
  return summary;
}

Result<p2p::VersionMessage> query_peer_with_deadline(const config::Config& config,
                                                     std::string_view address,
                                                     std::chrono::nanoseconds budget,
                                                     const EvidenceSources& sources) {
  // The deadline is set before the local version message is built, so the time spent building it
  // comes out of the peer's budget.
  OperationScope scope(until(sources.now() + budget));
  ORV_ASSIGN_OR_RETURN(p2p::VersionMessage local, sources.local_version(config));
  // left() gives 0 for a cancelled operation and for an expired one alike; checking cancellation
  // first keeps its own error from being reported as an expired deadline.
  ORV_TRY(check_operation_cancelled());
  const uint64_t ms = left(sources);
  if (ms == 0) return Error(std::string(kOperationDeadlineExpired));
  return sources.probe_peer_version(config, address, milliseconds(ms), local);
}

// Runs the peer probe and the official fetch side by side, so the wait is that of the slower one
// and not the sum, then merges both answers and turns to the dial list only if no height came out.
p2p::PeerTipSummary gather_final_tip_evidence(const config::Config& config, uint64_t budget_ms,
                                              const EvidenceSources& sources) {
  OperationScope scope(step_of(sources, budget_ms));
  // The probes get 100 ms less than the whole step but never under 100 ms: 1500 gives 1400, while
  // 150 gives 100.
  const uint64_t thread_budget = std::max<uint64_t>(budget_ms > 100 ? budget_ms - 100 : 0, 100);
  // Copied after the scope above is opened, so both threads inherit this step's deadline as well
  // as the caller's limits.
  const OperationContext parent = current_operation_context();
  std::optional<p2p::PeerTipSummary> peers;
  std::optional<OfficialTip> official;
  std::optional<std::thread> p = spawn_inheriting(
      parent, [&] { peers = run_tip_probe_thread(config, thread_budget, sources); });
  std::optional<std::thread> h = spawn_inheriting(
      parent, [&] { official = official_tip_probe_thread(config, thread_budget, sources); });
  // Both joins must come before peers and official are read: the threads write to these locals,
  // and the join is what makes the writes visible here.
  if (p) p->join();
  if (h) h->join();

  p2p::PeerTipSummary result;
  if (peers) {
    result.reachable = peers->reachable;
    if (peers->best_height != 0 || !is_blank_hash(peers->best_tip_hash)) {
      result.best_height = peers->best_height;
      result.best_tip_hash = peers->best_tip_hash;
    }
  }
  if (official) {
    add_saturating(result.reachable, 1);
    // The official tip wins a tie with the peers if it has a hash; a lower official tip still
    // counts as one more reachable source.
    if (beats(official->height, official->tip_hash, result.best_height)) {
      result.best_height = official->height;
      result.best_tip_hash = official->tip_hash;
    }
  }
  // Up to eight addresses are tried with whatever time the joined probes left over;
  // probe_dial_list_tips caps that at 4000 ms itself.
  if (result.best_height == 0 && !is_mainnet(config.network.name) && left(sources) >= 100) {
    Result<p2p::PeerTipSummary> dial = probe_dial_list_tips(config, 8, left(sources), sources);
    if (dial.ok()) {
      add_saturating(result.reachable, dial->reachable);
      if (dial->best_height != 0 || !is_blank_hash(dial->best_tip_hash)) {
        result.best_height = dial->best_height;
        result.best_tip_hash = dial->best_tip_hash;
      }
    }
  }
  return result;
}

// The two sides are not treated alike: a blank hash_b is no conflict, and only hash_b is trimmed,
// so hash_a must be given without surrounding blanks. At height 120, "ab" against " ab " agrees
// and "ab" against "cd" conflicts; 120 against 121 is no conflict whatever the hashes.
bool tips_conflict_at_height(uint32_t height_a, std::string_view hash_a, uint32_t height_b,
                             std::string_view hash_b) {
  return height_a == height_b && !is_blank_hash(hash_b) && trim_white_space(hash_b) != hash_a;
}

// Collects all the evidence in one peer_tasks call and then only judges it: off mainnet by
// comparing blocks, on mainnet also by seed votes and pending relay. Each return of true has gone
// through publish() first, so the order of the checks decides both the verdict and what the report
// records.
bool probe_official_seed_tip(const config::Config& config, SyncReport& report,
                             const chain::ChainState& chain, uint64_t budget_ms,
                             const EvidenceSources& sources) {
  const uint64_t budget = std::max<uint64_t>(budget_ms, 100);
  OperationScope scope(step_of(sources, budget));
  const std::string& network = config.network.name;
  const LocalTip local = local_tip_of(chain);
  const p2p::TipEvidence evidence = sources.peer_tasks(config, local.height, local.hash, budget);
  const p2p::PeerTipVotes& votes = evidence.votes;

  // Proof left by an earlier call is dropped before judging, so a return of false cannot leave an
  // old proof standing in the report.
  report.proven_tip.reset();
  report.canonical_tip_proven = false;

  TipId target;
  uint64_t answers = votes.responding;
  const bool direct = evidence.direct_tips && evidence.direct_tips->reachable > 0;
  if (evidence.direct_tips) {
    add_saturating(answers, evidence.direct_tips->reachable);
    if (direct) target = {evidence.direct_tips->best_height, evidence.direct_tips->best_tip_hash};
  }
  if (evidence.official_tip) {
    add_saturating(answers, 1);
    // On equal heights the official tip replaces the direct peers' tip, since the comparison
    // includes equality.
    if (evidence.official_tip->height >= target.height) {
      target = {evidence.official_tip->height, evidence.official_tip->tip_hash};
    }
  }
  // The larger count is kept instead of the sum, so repeated calls on one report do not count the
  // same peers over and over.
  report.peers_contacted = std::max(report.peers_contacted, answers);
  report_note_candidate_tip(report, target.height, target.hash);
  report_note_candidate_tip(report, votes.confirmed_ahead_height, "");

  // Returns true so that a branch can publish and accept in one statement; without a publish hook
  // it still accepts.
  const auto publish = [&] {
    if (sources.publish_network_tip) sources.publish_network_tip(network, chain);
    return true;
  };

  if (!is_mainnet(network)) {
    // The local chain may be longer than the peers' best, but must contain it: with local height
    // 210 and a peer tip at 200, our block 200 needs that hash unless the peers gave none. On a
    // mismatch the official tip below can still decide.
    if (direct && evidence.direct_tips->best_height != 0 &&
        local.height >= evidence.direct_tips->best_height &&
        (is_blank_hash(evidence.direct_tips->best_tip_hash) ||
         block_hash_hex_at_equals(chain, evidence.direct_tips->best_height,
                                  evidence.direct_tips->best_tip_hash))) {
      return publish();
    }
    if (!evidence.official_tip) return false;
    const p2p::ObservedTip& official = *evidence.official_tip;
    if (official.height == 0 || official.height > local.height) return false;
    if (is_blank_hash(official.tip_hash) ||
        block_hash_hex_at_equals(chain, official.height, official.tip_hash)) {
      return publish();
    }
    return false;
  }

  // Behind either the target or a height the votes confirm, the local tip cannot be current, so
  // the votes at our own height are not looked at.
  if (local.height < target.height || local.height < votes.confirmed_ahead_height) return false;
  const bool pending =
      sources.pending_relay_matches_tip && sources.pending_relay_matches_tip(config, chain);
  if (!votes.confirmed_conflicts.empty()) {
    // Two seeds agree on another block at our height: unless our tip is a block we still
    // relay, the network has this height settled and our tip is published as it stands.
    const SeedVerdict verdict = pending ? SeedVerdict::kNotConfirmed : SeedVerdict::kConfirmed;
    if (report_set_seed_verdict(report, verdict, local.height, local.hash, sources.now())) return publish();
    return false;
  }
  // A match with either source settles the matter before the agreeing seeds are counted.
  if ((direct && official_tip_matches_local(network, chain, evidence.direct_tips->best_height,
                                            evidence.direct_tips->best_tip_hash)) ||
      (evidence.official_tip &&
       official_tip_matches_local(network, chain, evidence.official_tip->height,
                                  evidence.official_tip->tip_hash))) {
    publish();
    report_prove_local_tip(report, chain, sources.now());
    return true;
  }
  // One agreeing seed is not enough: two or more give kProvenFresh, fewer give kNotConfirmed.
  const SeedVerdict verdict =
      votes.agreeing >= 2 ? SeedVerdict::kProvenFresh : SeedVerdict::kNotConfirmed;
  if (report_set_seed_verdict(report, verdict, local.height, local.hash, sources.now())) return publish();
  if (!pending) {
    // The sources may simply lag behind us: with local height 105 and a target of 103, the tip
    // stands if our block 103 is the target's.
    if (target.height != 0 && target.height < local.height &&
        block_hash_hex_at_equals(chain, target.height, target.hash)) {
      return publish();
    }
    if (tips_conflict_at_height(local.height, local.hash, target.height, target.hash)) {
      return publish();
    }
  }
  return false;
}

// A stored record only opens the door: it must name this network and exactly this tip and be
// recent, and then fresh evidence is gathered before the answer is true.
bool confirm_published_tip(const config::Config& config, const chain::ChainState& chain,
                           uint64_t budget_ms, const EvidenceSources& sources) {
  const std::string& network = config.network.name;
  const LocalTip local = local_tip_of(chain);
  const std::optional<p2p::NetworkTipRecord> record =
      sources.read_network_tip ? sources.read_network_tip() : std::nullopt;
  if (!record || record->network != network || record->height != local.height ||
      record->tip_hash != local.hash || !record->observed) {
    return false;
  }
  const MonotonicInstant now = sources.now();
  // A record time that is not in the past counts as age zero, which avoids a negative duration.
  const auto age = now > *record->observed ? now - *record->observed : MonotonicInstant::duration{};
  if (age > kProvenTipFreshness) return false;

  if (is_mainnet(network)) {
    // Only the verdict matters here, so the counts and candidate tips go into a report that is
    // thrown away.
    SyncReport discarded;
    return probe_official_seed_tip(config, discarded, chain, budget_ms, sources);
  }

  OperationScope scope(step_of(sources, budget_ms));
  TipId best;
  const p2p::PeerTipSummary peers = sources.probe_peer_tips(config, budget_ms);
  if (peers.reachable > 0) best = {peers.best_height, peers.best_tip_hash};
  if (sources.official_tip) {
    Result<std::optional<OfficialTip>> tip =
        sources.official_tip(network, std::max<uint64_t>(budget_ms, 700));
    // Strictly higher is required here and for the dial list, so on a tie the earlier source's tip
    // and hash are kept.
    if (tip.ok() && tip->has_value() && (*tip)->height > best.height) {
      best = {(*tip)->height, (*tip)->tip_hash};
    }
  }
  Result<p2p::PeerTipSummary> dial = probe_dial_list_tips(config, 4, budget_ms, sources);
  if (dial.ok() && dial->reachable > 0 && dial->best_height > best.height) {
    best = {dial->best_height, dial->best_tip_hash};
  }
  // Being behind is tolerated only if this gap was noted recently for this same tip. The time
  // passed was taken before the probes, so their duration does not age the note.
  if (local.height < best.height) return accept_official_target(network, chain, best.height, now);
  // No height or no hash means nothing to compare with, so the fresh record stands; otherwise our
  // chain must contain the best tip seen.
  if (best.height == 0 || is_blank_hash(best.hash)) return true;
  return block_hash_hex_at_equals(chain, best.height, best.hash);
}

// Keeps one entry, so a newer note replaces the older one even if its target is lower. A target
// that is not above the local height is ignored and leaves the entry as it was.
void note_official_target_height(std::string_view network, const chain::ChainState& chain,
                                 uint32_t target_height, MonotonicInstant now) {
  if (network != "testnet") return;
  const LocalTip local = local_tip_of(chain);
  if (target_height <= local.height) return;
  Result<PoisonMutex::Guard> guard = official_target_mutex().lock();
  if (!guard.ok()) return;
  official_target_slot() =
      OfficialTargetSlot{std::string(network), local.height, local.hash, target_height, now};
}

// Answers whether being behind target_height is already accounted for. A noted target covers
// heights up to its own: after a note of 120, asking for 118 can pass and 121 cannot. When the
// local chain is not behind, the answer is false, so callers must compare heights first.
bool accept_official_target(std::string_view network, const chain::ChainState& chain,
                            uint32_t target_height, MonotonicInstant now) {
  if (is_mainnet(network)) return false;
  const LocalTip local = local_tip_of(chain);
  if (local.height >= target_height) return false;
  Result<PoisonMutex::Guard> guard = official_target_mutex().lock();
  // If the lock cannot be taken the answer is the strict one: the gap is not excused.
  if (!guard.ok()) return false;
  const std::optional<OfficialTargetSlot>& slot = official_target_slot();
  if (!slot || slot->network != network || slot->local_height != local.height ||
      slot->local_tip_hash != local.hash || slot->target_height < target_height) {
    return false;
  }
  const auto age = now > slot->written ? now - slot->written : MonotonicInstant::duration{};
  return age <= kOfficialTargetFreshness;
}

void catch_up_from_direct_peers(const config::Config& config, SyncReport& report,
                                uint64_t budget_ms, const EvidenceSources& sources) {
  OperationScope scope(step_of(sources, budget_ms));
  if (!sources.direct_versions) return;
  MonotonicInstant probe_deadline = sources.now() + milliseconds(800);
  // The version round ends after 800 ms or at the step's own deadline, whichever comes first.
  if (const auto& d = current_operation_context().deadline; d && *d < probe_deadline) {
    probe_deadline = *d;
  }
  std::vector<p2p::PeerVersionProbe> answers = sources.direct_versions(config, probe_deadline);
  if (answers.empty() || !sources.quick_sync_with_peer) return;
  // The highest peers are served first; the stable sort keeps peers of equal height in the order
  // they were returned.
  std::stable_sort(answers.begin(), answers.end(),
                   [](const p2p::PeerVersionProbe& a, const p2p::PeerVersionProbe& b) {
                     return a.version.height > b.version.height;
                   });
  const size_t served = std::min<size_t>(answers.size(), 4);
  for (size_t i = 0; i < served; ++i) {
    // The time left is read anew for each peer, so unused time passes to the later ones: with 8000
    // ms and four peers the first gets 2000, and if it ends after 500 the second gets 7500 / 3 =
    // 2500.
    const uint64_t ms = left(sources);
    if (ms == 0) break;
    // Each peer gets an even share of what is left, so a slow first peer cannot starve the rest.
    const uint64_t share = ms / std::clamp<uint64_t>(served - i, 1, 4);
    // Each peer fills a report of its own, which is merged even when its sync fails, so partial
    // progress and the added error both reach the caller's report.
    SyncReport peer_report;
    if (!sources
             .quick_sync_with_peer(config, answers[i].address,
                                   sources.now() + milliseconds(share), peer_report)
             .ok()) {
      add_saturating(peer_report.peer_errors, 1);
    }
    merge_sync_report(report, std::move(peer_report));
  }
}

}  // namespace orv::sync
