/*
 * Fills a SyncReport over one run and derives its outcome at the end. Starting records the tip the
 * run began from. While the run goes on, candidate tips, proofs and verdicts update the best peer
 * tip and the proven tip, and merging folds one report into another. Until finishing,
 * canonical_tip_proven only mirrors whether a proven tip is held. Finishing then narrows it to a
 * fresh proof of the local tip and compares that tip with the recorded start, so the start has to
 * be recorded before the chain changes.
 */
#include "sync/run/sync_report.h"

#include <limits>

#include "records/records.h"
#include "storage/readonly_load.h"

namespace orv::sync {
namespace {

bool fresh(const ProvenTip& tip, MonotonicInstant now) {
  // A clock that reads earlier than the observation gives an age of zero.
  if (now <= tip.observed) return true;
  // The bound is inclusive: an age of exactly 45 seconds still counts.
  return now - tip.observed <= kProvenTipFreshness;
}

}  // namespace

void add_saturating(uint64_t& counter, uint64_t amount) {
  // Compares with the room left before adding, so the sum cannot wrap: 3 below the maximum, adding
  // 5 gives the maximum, and adding 3 reaches it by plain addition.
  counter = amount > std::numeric_limits<uint64_t>::max() - counter
                ? std::numeric_limits<uint64_t>::max()
                : counter + amount;
}

bool is_blank_hash(std::string_view hash) {
  return hash.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string chain_tip_hex(const chain::ChainState& chain) {
  return chain::hash32_to_hex(chain::chain_tip_hash(chain));
}

void begin_sync_report(SyncReport& report, std::string_view label, const chain::ChainState& chain) {
  report.writer_acquired = true;
  report.sync_reason = std::string(label);
  report.before_height = chain::chain_tip_height(chain);
  report.before_tip_hash = chain_tip_hex(chain);
}

// Finishing tests writer_busy before writer_acquired, so "busy" stands even when both are set.
void report_set_busy(SyncReport& report, std::string_view label) {
  report.writer_busy = true;
  report.sync_reason = std::string(label);
  report.terminal = "busy";
}

void report_note_candidate_tip(SyncReport& report, uint32_t height, std::string_view hash) {
  if (report.proven_tip) {
    const ProvenTip& proven = *report.proven_tip;
    // A proof falls to a higher tip or to another hash at its own height. With a proof at 100, a
    // candidate at 101 drops it, one at 99 does not, and one at 100 with a blank hash contradicts
    // nothing.
    if (proven.height < height ||
        (proven.height == height && !is_blank_hash(hash) && hash != proven.hash)) {
      report.proven_tip.reset();
      report.canonical_tip_proven = false;
    }
  }
  // Height 0 never changes the best peer tip, but it has already been checked against the proof
  // above.
  if (height == 0) return;
  if (height > report.best_peer_height) {
    report.best_peer_height = height;
    // Replaced even by a blank hash, so that the hash never belongs to a lower height than the one
    // stored.
    report.best_peer_tip_hash = std::string(hash);
  } else if (height == report.best_peer_height && !is_blank_hash(hash)) {
    report.best_peer_tip_hash = std::string(hash);
  }
}

void report_prove_local_tip(SyncReport& report, const chain::ChainState& chain, MonotonicInstant now) {
  report.proven_tip = ProvenTip{chain_tip_hex(chain), chain::chain_tip_height(chain), now};
  report.canonical_tip_proven = true;
}

// kConfirmed returns true yet clears the proof like kNotConfirmed; only kProvenFresh stores one.
bool report_set_seed_verdict(SyncReport& report, SeedVerdict verdict, uint32_t height,
                             std::string_view hash, MonotonicInstant now) {
  if (verdict == SeedVerdict::kProvenFresh) {
    report.proven_tip = ProvenTip{std::string(hash), height, now};
  } else {
    report.proven_tip.reset();
  }
  report.canonical_tip_proven = report.proven_tip.has_value();
  return verdict != SeedVerdict::kNotConfirmed;
}

bool proven_tip_is_local_tip(const SyncReport& report, uint32_t local_height,
                             std::string_view local_tip_hash, bool pending, MonotonicInstant now) {
  if (pending || !report.proven_tip) return false;
  const ProvenTip& proven = *report.proven_tip;
  return proven.height == local_height && proven.hash == local_tip_hash && fresh(proven, now);
}

// The writer flags, the reason, the starting tip and the terminal of `into` stay as they are.
void merge_sync_report(SyncReport& into, SyncReport from) {
  add_saturating(into.peers_contacted, from.peers_contacted);
  add_saturating(into.peer_errors, from.peer_errors);
  add_saturating(into.chains_adopted, from.chains_adopted);
  add_saturating(into.blocks_connected, from.blocks_connected);
  add_saturating(into.txs_accepted, from.txs_accepted);
  // Comes before the proofs are compared: a higher tip seen by `from` first drops the proof in
  // `into`, and the proof in `from` can then take the empty place whatever its age.
  report_note_candidate_tip(into, from.best_peer_height, from.best_peer_tip_hash);
  if (from.proven_tip &&
      (!into.proven_tip || from.proven_tip->observed > into.proven_tip->observed)) {
    into.proven_tip = std::move(from.proven_tip);
  }
  into.canonical_tip_proven = into.proven_tip.has_value();
  // At equal heights a blank hash must not wipe out a known one.
  if (from.height > into.height || (from.height == into.height && !is_blank_hash(from.tip_hash))) {
    into.height = from.height;
    into.tip_hash = std::move(from.tip_hash);
  }
}

SyncReport finish_sync_report_at(SyncReport report, const chain::ChainState& chain, bool pending,
                                 MonotonicInstant now) {
  report.height = chain::chain_tip_height(chain);
  report.tip_hash = chain_tip_hex(chain);
  report.canonical_tip_proven =
      proven_tip_is_local_tip(report, report.height, report.tip_hash, pending, now);
  if (report.writer_busy) {
    report.terminal = "busy";
    report.progressed = false;
    report.fresh_at_tip = false;
  } else if (report.writer_acquired) {
    // A changed tip hash counts as progress even without a gain in height: from 100 with one hash
    // to 100 with another is a switch of branch.
    report.progressed = report.height > report.before_height ||
                        (!is_blank_hash(report.before_tip_hash) &&
                         report.before_tip_hash != report.tip_hash);
    // A peer tip at our height with a blank hash does not count as reached, because it could be
    // another block.
    const bool at_target = report.best_peer_height < report.height ||
                           (report.best_peer_height == report.height &&
                            !is_blank_hash(report.best_peer_tip_hash) &&
                            report.best_peer_tip_hash == report.tip_hash);
    report.fresh_at_tip = report.canonical_tip_proven && at_target && !report.progressed;
    if (report.progressed) {
      report.terminal = "progress";
    } else if (report.canonical_tip_proven && at_target) {
      report.terminal = "fresh-at-tip";
    } else {
      report.terminal = "no-progress";
    }
  } else if (is_blank_hash(report.terminal)) {
    // Without the writer, a terminal that was already set is kept.
    report.terminal = "completed";
  }
  return report;
}

Result<SyncReport> finish_sync_report(const config::Config& config, SyncReport report,
                                      const PendingRelayTip& pending_relay_matches_tip) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain_snapshot(config));
  // An empty function is tested first, since calling it would throw; it means nothing is pending.
  const bool pending = pending_relay_matches_tip && pending_relay_matches_tip(config, chain);
  return finish_sync_report_at(std::move(report), chain, pending);
}

}  // namespace orv::sync
