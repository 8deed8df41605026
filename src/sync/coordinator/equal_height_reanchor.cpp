/*
 * Moves a mainnet node from its tip to a competing block at the same height, once enough outside
 * reports name that block. A run loads the chain, asks whether its tip still has a pending relay,
 * gathers reports per tip hash and picks a winner; it then tries the tail sources and, if none was
 * adopted, the full snapshots. Both routes replay a candidate, check its checkpoints and carry the
 * mempool over before they commit; publishing the new tip follows the commit. Loading, fetching,
 * replay, saving and the clock are reached through the hooks of ReanchorSources.
 */
#include "sync/coordinator/equal_height_reanchor.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <span>

#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "mempool/rebuild.h"
#include "p2p/peers/peer_targets.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/mempool_rebuild.h"
#include "storage/readonly_load.h"
#include "sync/adoption/adoption.h"
#include "sync/adoption/reanchor_verify.h"
#include "sync/official/official_fetch.h"
#include "sync/strategies/strategy_http_snapshot.h"
#include "util/text.h"

namespace orv::sync {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMainnet = "mainnet";
// Serves both as the deadline of the whole gathering and as the budget passed to the official tip
// query and to the parallel probes.
constexpr uint64_t kEvidenceBudgetMs = 900;
// Direct queries run one after another, so twelve of them at 650 ms could ask for 7800 ms, far
// more than the 900 ms of the gathering around them.
constexpr uint64_t kDirectQueryMs = 650;
constexpr size_t kDirectPeers = 12;
constexpr uint64_t kTailFetchCapMs = 8000;

// Computes a * factor + b and stops at the largest uint64_t instead of wrapping, so that a huge
// report count cannot turn into a small score. The test a != 0 also keeps the division from
// dividing by zero.
uint64_t saturating_mul_add(uint64_t a, uint64_t factor, uint64_t b) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (a != 0 && factor > kMax / a) return kMax;
  const uint64_t product = a * factor;
  return product > kMax - b ? kMax : product + b;
}

OperationContext until(MonotonicInstant deadline) {
  OperationContext c;
  c.deadline = deadline;
  return c;
}

// A competing tip: at the local height, with a hash that is not blank and (trimmed) is not
// the local tip.
bool competes(uint32_t height, std::string_view hash, uint32_t local_height,
              std::string_view local_tip) {
  return height == local_height && !is_blank_hash(hash) && trim_white_space(hash) != local_tip;
}

// Sources that name the same hash share one entry, so their counts add up. Callers pass only
// hashes that passed competes(), which is why the height written here is the local one each time.
EqualHeightEvidence& entry(EqualHeightEvidenceMap& map, const std::string& hash, uint32_t height) {
  EqualHeightEvidence& e = map[hash];
  e.hash = hash;
  e.height = height;
  return e;
}

std::string tip_text(const chain::ChainState& chain) { return chain_tip_hex(chain); }

std::string hex_of(const chain::Hash32& hash) { return chain::hash32_to_hex(hash); }

// Every block's fork-safety checkpoint, its index as height.
Status check_all_checkpoints(const ReanchorSources& sources, std::string_view network,
                             const chain::ChainState& chain) {
  // The index stands for the height only because the list begins at genesis. The shared local
  // prefix is checked again along with the new blocks.
  const std::vector<chain::Block>& blocks = *chain.blocks;
  for (size_t h = 0; h < blocks.size(); ++h) {
    ORV_TRY(sources.checkpoint(network, static_cast<uint32_t>(h),
                               chain::block_header_hash(blocks[h].header)));
  }
  return {};
}

// The candidate a tail makes of the local chain: local blocks up to the last shared one, then
// the tail's blocks above it, replayed from genesis and checked against the tail's metadata
// and the checkpoints. `appended` is the number of tail blocks taken.
Result<chain::ChainState> tail_candidate(const config::Config& config,
                                         const chain::ChainState& local, uint32_t local_height,
                                         const OfficialTailSnapshot& tail, const ReanchorSources& sources,
                                         uint64_t& appended) {
  if (config.network.name != kMainnet) return Error("HF114 re-anchor is mainnet-only");
  if (tail.network != config.network.name) return Error("tail network mismatch");
  if (tail.blocks.empty()) return Error("empty tail snapshot");
  // A tail may reach one block above the local tip at most. The largest height is left as it is,
  // since adding one would wrap to 0 and refuse nearly every tail.
  const uint32_t ceiling =
      local_height == std::numeric_limits<uint32_t>::max() ? local_height : local_height + 1;
  if (tail.tip_height > ceiling) {
    return Error(fmt::format("tail tip #{} is ahead of local #{}; use normal catch-up",
                             tail.tip_height, local_height));
  }
  const std::vector<chain::Block>& blocks = *local.blocks;
  // Widened to 64 bits before adding, so a start height near the 32-bit limit cannot wrap.
  const auto height_of = [&](size_t i) -> uint64_t { return uint64_t{tail.start_height} + i; };
  // The last match wins, as the loop goes on after a mismatch. With a local tip at 100 and a tail
  // holding 98, 99 and another 100, blocks 98 and 99 match and the ancestor becomes 99.
  std::optional<uint64_t> ancestor;
  for (size_t i = 0; i < tail.blocks.size() && height_of(i) <= local_height; ++i) {
    const uint64_t h = height_of(i);
    if (h < blocks.size() && chain::block_header_hash(blocks[h].header) ==
                                 chain::block_header_hash(tail.blocks[i].header)) {
      ancestor = h;
    }
  }
  if (!ancestor) {
    return Error("official tail has no common ancestor with local chain for HF114 re-anchor");
  }
  // The end of the range is exclusive, hence the + 1: ancestor 99 copies blocks 0 to 99, giving a
  // list of 100.
  std::vector<chain::Block> list(blocks.begin(), blocks.begin() + static_cast<ptrdiff_t>(*ancestor + 1));
  appended = 0;
  for (size_t i = 0; i < tail.blocks.size(); ++i) {
    if (height_of(i) <= *ancestor) continue;
    // The size of the list is the height the next block must have. In the example above it is 100,
    // which the tail's own block 100 meets, so one block is appended.
    if (height_of(i) != list.size()) {
      return Error(fmt::format("tail has a height gap during HF114 re-anchor: got #{}, expected #{}",
                               height_of(i), list.size()));
    }
    list.push_back(tail.blocks[i]);
    ++appended;
  }
  // The replay comes before the comparisons below, so the tail's stated height and hash are held
  // against a chain that was really built, not against the tail's own blocks.
  ORV_ASSIGN_OR_RETURN(chain::ChainState candidate, sources.replay(config, std::move(list)));
  const uint32_t height = chain::chain_tip_height(candidate);
  if (height != tail.tip_height) {
    return Error(fmt::format("tail metadata height #{} does not match HF114 re-anchor height #{}",
                             tail.tip_height, height));
  }
  if (tip_text(candidate) != tail.tip_hash) {
    return Error(fmt::format("tail metadata hash {} does not match HF114 re-anchor tip {}",
                             tail.tip_hash, tip_text(candidate)));
  }
  ORV_TRY(check_all_checkpoints(sources, config.network.name, candidate));
  return candidate;
}

// Refills the candidate's mempool with what the local chain held that the candidate lacks;
// gives the number admitted.
uint64_t carry_mempool(const config::Config& config, const chain::ChainState& local,
                       chain::ChainState& candidate) {
  // Both mempool pointers are dereferenced, so the candidate must come with a mempool, even an
  // empty one; build_candidate_chain starts from a fresh chain for this.
  std::vector<chain::Transaction> txs = storage::collect_disconnected_transactions(
      std::span<const chain::Block>(*local.blocks),
      std::span<const chain::Transaction>(*local.mempool),
      std::span<const chain::Block>(*candidate.blocks),
      std::span<const chain::Transaction>(*candidate.mempool));
  return mempool::rebuild_mempool(candidate, std::move(txs), config);
}

// The place of the candidate's total work relative to the local chain's, not of its height: two
// chains of the same height can differ in work.
enum class WorkOrder { kLess, kEqual, kMore };
Result<WorkOrder> compare_work(const chain::ChainState& candidate, const chain::ChainState& local) {
  ORV_ASSIGN_OR_RETURN(chain::BigUint theirs,
                       chain::compute_chain_work(std::span<const chain::Block>(*candidate.blocks)));
  ORV_ASSIGN_OR_RETURN(chain::BigUint ours,
                       chain::compute_chain_work(std::span<const chain::Block>(*local.blocks)));
  if (theirs < ours) return WorkOrder::kLess;
  return theirs == ours ? WorkOrder::kEqual : WorkOrder::kMore;
}

// Commits a candidate that does not have less work: more work is saved, equal work only
// through the verified equal-work re-anchor.
Status commit_candidate(const config::Config& config, const chain::ChainState& candidate,
                        WorkOrder order, const ReanchorSources& sources) {
  // The caller must have turned kLess away already; here anything that is not kMore takes the
  // equal-work path.
  if (order == WorkOrder::kMore) return sources.save_chain(config, candidate);
  if (!sources.verify_equal_work_reanchor) {
    return Error("the verified equal-work re-anchor is not available in this build");
  }
  return sources.verify_equal_work_reanchor(config, candidate);
}

// The process id in the name keeps two processes on the same machine from removing each other's
// file.
std::filesystem::path stale_snapshot_path(std::string_view network) {
  return platform::temporary_directory() /
         fmt::format("orv-{}-official-snapshot-hf114-reanchor-{}.json", network,
                     platform::current_process_id());
}

// The state of a single run: the chain it started from, the evidence it settled on and the report
// being filled. The report is moved out at the end, so an object serves one call of run(). It
// keeps references to the configuration and the sources, which must outlive it.
class Reanchor {
 public:
  Reanchor(const config::Config& config, uint32_t budget_ms, const ReanchorSources& sources)
      : config_(config), budget_ms_(budget_ms), s_(sources) {}

  Result<SyncReport> run();

 private:
  // Deadlines and remaining times all use the clock of the sources, so an injected clock governs
  // the whole run.
  MonotonicInstant now() const { return s_.evidence.now(); }
  // Gives 0 once the deadline is reached, which avoids a negative duration turning into a huge
  // unsigned one. Fractions are cut off: 0.9 ms left counts as 0.
  uint64_t left_until(MonotonicInstant deadline) const {
    const MonotonicInstant t = now();
    return deadline <= t ? 0
                         : static_cast<uint64_t>(
                               std::chrono::duration_cast<milliseconds>(deadline - t).count());
  }
  // Without the hook the answer is false, and run() then ends before it gathers evidence.
  bool pending(const chain::ChainState& chain) const {
    return s_.evidence.pending_relay_matches_tip &&
           s_.evidence.pending_relay_matches_tip(config_, chain);
  }
  void publish(const chain::ChainState& chain) const {
    if (s_.evidence.publish_network_tip) s_.evidence.publish_network_tip(config_.network.name, chain);
  }
  // Loads the chain again instead of using a copy in hand, so the closing report is made from what
  // storage holds after a commit.
  Result<SyncReport> finish(SyncReport report) const {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, s_.load_chain(config_));
    return finish_sync_report_at(std::move(report), chain, pending(chain), now());
  }
  Result<SyncReport> finish_at_local(SyncReport report) const {
    report.height = h0_;
    report.tip_hash = t0_;
    return finish(std::move(report));
  }
  // Gives the finished report once a tail was adopted, nothing to try the next one.
  Result<std::optional<SyncReport>> tail_phase(MonotonicInstant overall);
  Status snapshot_phase(SyncReport& r2);

  const config::Config& config_;
  uint32_t budget_ms_;
  const ReanchorSources& s_;
  // The tail phase measures its candidates against this copy, while the snapshot phase loads a
  // newer one of its own.
  chain::ChainState local_;
  uint32_t h0_ = 0;
  std::string t0_;
  // Zero means that no evidence height was set, and the phases then skip their height test.
  uint32_t evidence_height_ = 0;
  std::string winner_;
  SyncReport r1_;
};

Result<SyncReport> Reanchor::run() {
  OperationScope overall(until(now() + milliseconds(budget_ms_)));
  const MonotonicInstant deadline = *current_operation_context().deadline;
  if (config_.network.name != kMainnet) return finish(std::move(r1_));

  ORV_ASSIGN_OR_RETURN(local_, s_.load_chain(config_));
  h0_ = chain::chain_tip_height(local_);
  t0_ = tip_text(local_);

  // Outside evidence is sought only while the local tip is a block whose relay is still pending;
  // otherwise the run reports the local tip and asks nobody.
  if (!pending(local_)) return finish_at_local(std::move(r1_));
  const EqualHeightEvidenceMap evidence = gather_equal_height_evidence(config_, h0_, t0_, s_);
  const std::optional<EqualHeightEvidence> winner = winning_equal_height_evidence(evidence);
  if (!winner) return finish_at_local(std::move(r1_));

  evidence_height_ = h0_;
  winner_ = winner->hash;
  uint64_t reports = winner->http;
  add_saturating(reports, winner->official_tcp);
  add_saturating(reports, winner->direct);
  // Raised to the number of reports, not increased by it. The phases below add one for each source
  // they try.
  r1_.peers_contacted = std::max(r1_.peers_contacted, reports);
  report_note_candidate_tip(r1_, h0_, winner_);
  const std::string line =
      fmt::format("HF126 verified equal-height re-anchor evidence at #{} {}: http={} "
                  "official_tcp={} direct={}\n",
                  h0_, winner_, winner->http, winner->official_tcp, winner->direct);
  std::fwrite(line.data(), 1, line.size(), stderr);

  // An error here ends the run, since it can come from a commit that failed; an empty result means
  // that no tail was adopted and the snapshots get their turn.
  ORV_ASSIGN_OR_RETURN(std::optional<SyncReport> adopted, tail_phase(deadline));
  if (adopted) return std::move(*adopted);

  SyncReport r2;
  const Status snapshot = snapshot_phase(r2);
  // A snapshot phase that failed does not fail the run: its report is dropped and the run closes
  // with the height and tip it started from.
  if (snapshot.ok()) {
    const bool adopted_snapshot = r2.chains_adopted > 0;
    merge_sync_report(r1_, std::move(r2));
    if (adopted_snapshot) return finish(std::move(r1_));
  }
  return finish_at_local(std::move(r1_));
}

Result<std::optional<SyncReport>> Reanchor::tail_phase(MonotonicInstant overall) {
  std::vector<std::string> urls = s_.tail_urls ? s_.tail_urls(kMainnet) : std::vector<std::string>{};
  if (urls.empty() || !s_.fetch_tail) return std::optional<SyncReport>{};
  // Smaller tails are tried first, to spend the time budget on cheap downloads; sources of equal
  // size keep their given order.
  if (s_.tail_size) {
    std::stable_sort(urls.begin(), urls.end(), [&](const std::string& a, const std::string& b) {
      return s_.tail_size(a) < s_.tail_size(b);
    });
  }
  // The overall deadline still caps the phase: with a budget of 500 ms the floor of 2000 ms gives
  // no extra time.
  const MonotonicInstant phase =
      std::min(overall, now() + milliseconds(std::max<uint64_t>(budget_ms_, 2000)));
  for (const std::string& url : urls) {
    if (now() >= phase) break;
    add_saturating(r1_.peers_contacted, 1);
    // One slow source gets at most 8000 ms, or what is left of the phase if that is less.
    Result<OfficialTailSnapshot> tail =
        s_.fetch_tail(config_, url, std::min<uint64_t>(left_until(phase), kTailFetchCapMs));
    if (!tail.ok()) {
      add_saturating(r1_.peer_errors, 1);
      continue;
    }
    report_note_candidate_tip(r1_, tail->tip_height, tail->tip_hash);
    if ((evidence_height_ != 0 && tail->tip_height != evidence_height_) ||
        (!is_blank_hash(winner_) && tail->tip_hash != winner_)) {
      continue;  // another tip than the evidence names: not a failure of the tail
    }
    uint64_t appended = 0;
    Result<chain::ChainState> candidate = tail_candidate(config_, local_, h0_, *tail, s_, appended);
    if (!candidate.ok()) {
      add_saturating(r1_.peer_errors, 1);
      continue;
    }
    carry_mempool(config_, local_, *candidate);
    // Only a sideways move is made here. A candidate at another height or with the tip already
    // held is passed over without counting an error.
    if (chain::chain_tip_height(*candidate) != h0_ || tip_text(*candidate) == t0_) continue;
    ORV_ASSIGN_OR_RETURN(WorkOrder order, compare_work(*candidate, local_));
    if (order == WorkOrder::kLess) {
      add_saturating(r1_.peer_errors, 1);
      continue;
    }
    // A refused commit ends the phase with its error; the remaining tails are not tried. The relay
    // record and the published tip are touched only after this line, so they do not run ahead of
    // storage.
    ORV_TRY(commit_candidate(config_, *candidate, order, s_));
    // Only the record of the abandoned block goes; one written meanwhile for a newer block
    // stays.
    if (s_.clear_pending_relay) (void)s_.clear_pending_relay(config_, t0_);
    publish(*candidate);
    add_saturating(r1_.chains_adopted, 1);
    add_saturating(r1_.blocks_connected, appended);
    r1_.height = chain::chain_tip_height(*candidate);
    r1_.tip_hash = tip_text(*candidate);
    ORV_ASSIGN_OR_RETURN(SyncReport finished, finish(std::move(r1_)));
    return std::optional<SyncReport>(std::move(finished));
  }
  return std::optional<SyncReport>{};
}

Status Reanchor::snapshot_phase(SyncReport& r2) {
  // The snapshot phase asks for at least 30 seconds from now, since a full chain takes longer than
  // a tail: a budget of 5000 ms asks for 30000.
  OperationScope scope(until(now() + milliseconds(std::max<uint64_t>(budget_ms_, 30000))));
  const MonotonicInstant phase = *current_operation_context().deadline;
  const std::vector<std::string> urls =
      s_.snapshot_urls ? s_.snapshot_urls(kMainnet) : std::vector<std::string>{};
  // No sources is a success with an empty report, which run() reads as nothing adopted.
  if (urls.empty() || !s_.fetch_snapshot) return {};
  // Loaded afresh because the tail phase took time in which the chain may have moved; height and
  // tip are compared with this copy from here on.
  ORV_ASSIGN_OR_RETURN(chain::ChainState local, s_.load_chain(config_));
  const uint32_t h2 = chain::chain_tip_height(local);
  const std::string t2 = tip_text(local);
  const std::filesystem::path stale = stale_snapshot_path(config_.network.name);
  for (const std::string& url : urls) {
    (void)platform::file_ops().remove(stale);
    add_saturating(r2.peers_contacted, 1);
    ReanchorSnapshot snapshot = s_.fetch_snapshot(config_, url, left_until(phase), local);
    // A source that cannot be downloaded from is skipped, but one whose download arrived and then
    // failed its replay ends the phase below.
    if (!snapshot.downloaded) {
      add_saturating(r2.peer_errors, 1);
      continue;
    }
    if (!snapshot.candidate.ok()) {
      return std::move(snapshot.candidate)
          .error()
          .context(fmt::format("HF114 re-anchor snapshot failed consensus replay from {}", url));
    }
    chain::ChainState candidate = std::move(snapshot.candidate).value();
    ORV_TRY(check_all_checkpoints(s_, config_.network.name, candidate));
    const uint32_t height = chain::chain_tip_height(candidate);
    const std::string tip = tip_text(candidate);
    report_note_candidate_tip(r2, height, tip);
    // With evidence for tip A at 100, a snapshot ending at 99 is refused, and so is one at 100
    // with another tip; one at 101 passes, as it may have grown past the evidence.
    if (evidence_height_ != 0 &&
        (height < evidence_height_ ||
         (height == evidence_height_ && !is_blank_hash(winner_) &&
          tip != trim_white_space(winner_)))) {
      add_saturating(r2.peer_errors, 1);
      continue;
    }
    // The local chain already stands on this tip. The loop stops with chains_adopted still 0, so
    // run() does not take it for an adoption.
    if (height == h2 && tip == t2) {
      r2.height = h2;
      r2.tip_hash = t2;
      break;
    }
    carry_mempool(config_, local, candidate);
    // At another height no work is compared here; it is left to save_chain, and a refusal there
    // ends the phase with its error. The equal-work path is for equal heights alone.
    if (height != h2) {
      ORV_TRY(s_.save_chain(config_, candidate));
    } else {
      ORV_ASSIGN_OR_RETURN(WorkOrder order, compare_work(candidate, local));
      if (order == WorkOrder::kLess) {
        add_saturating(r2.peer_errors, 1);
        continue;
      }
      ORV_TRY(commit_candidate(config_, candidate, order, s_));
      if (s_.clear_pending_relay) (void)s_.clear_pending_relay(config_, t2);
    }
    publish(candidate);
    add_saturating(r2.chains_adopted, 1);
    // The heights are unsigned, so the smaller is taken from the larger. From 100 to 103 this
    // gives 3, and if 5 blocks were applied the report counts 5.
    const uint64_t moved = height > h2 ? height - h2 : h2 - height;
    add_saturating(r2.blocks_connected, std::max(snapshot.blocks_applied, moved));
    r2.height = height;
    r2.tip_hash = tip;
    ORV_ASSIGN_OR_RETURN(r2, finish(std::move(r2)));
    break;
  }
  (void)platform::file_ops().remove(stale);
  return {};
}

}  // namespace

// Two official TCP reports are enough alone; otherwise an HTTP report needs two direct peers
// beside it. Thus http 1 with direct 2 qualifies, while official_tcp 1 with direct 9 does not.
bool EqualHeightEvidence::qualifies() const {
  return official_tcp > 1 || (http > 0 && direct >= 2);
}

// Official_tcp 2, http 1 and direct 3 give 2 * 100 + 1 * 25 + 3 = 228. The score only ranks
// entries that already qualify.
uint64_t EqualHeightEvidence::score() const {
  return saturating_mul_add(official_tcp, 100, saturating_mul_add(http, 25, direct));
}

std::optional<EqualHeightEvidence> winning_equal_height_evidence(const EqualHeightEvidenceMap& map) {
  std::optional<EqualHeightEvidence> best;
  for (const auto& [hash, e] : map) {
    // The comparison is strict, so of two entries with the same score the one met first in the map
    // stays.
    if (e.qualifies() && (!best || e.score() > best->score())) best = e;
  }
  return best;
}

// Asks each source that has a hook and sums its answers per competing hash. A source that fails or
// is absent adds nothing and is no error, so the map can come back empty.
EqualHeightEvidenceMap gather_equal_height_evidence(const config::Config& config,
                                                    uint32_t local_height,
                                                    std::string_view local_tip,
                                                    const ReanchorSources& sources) {
  const EvidenceSources& ev = sources.evidence;
  OperationScope scope(until(ev.now() + milliseconds(kEvidenceBudgetMs)));
  EqualHeightEvidenceMap map;

  // What the block relay heard back: stale-parent answers naming another tip.
  if (sources.load_pending_relay) {
    Result<std::optional<p2p::PendingBlockRelay>> record = sources.load_pending_relay(config);
    if (record.ok() && record->has_value()) {
      const p2p::PendingBlockRelay& r = **record;
      // The record must be about the block that is the local tip now; answers heard about an
      // earlier block say nothing of this one.
      if (r.height == local_height && r.block_hash == local_tip &&
          competes(r.last_stale_parent_height, r.last_stale_parent_tip, local_height, local_tip)) {
        EqualHeightEvidence& e = entry(map, r.last_stale_parent_tip, local_height);
        const uint64_t official = r.last_official_stale_parent_reports;
        add_saturating(e.official_tcp, official);
        // Official reports are part of the total and are taken out to avoid counting them twice: 5
        // reports with 2 official ones give direct 3. A total not above the official count gives 0
        // instead of wrapping.
        add_saturating(e.direct,
                       r.last_stale_parent_reports > official ? r.last_stale_parent_reports - official : 0);
      }
    }
  }
  if (ev.official_tip) {
    Result<std::optional<OfficialTip>> tip = ev.official_tip(kMainnet, kEvidenceBudgetMs);
    if (tip.ok() && tip->has_value() &&
        competes((*tip)->height, (*tip)->tip_hash, local_height, local_tip)) {
      // One query adds at most one HTTP report, so HTTP alone cannot qualify a tip.
      add_saturating(entry(map, (*tip)->tip_hash, local_height).http, 1);
    }
  }
  if (sources.probe_peer_targets) {
    for (const p2p::PeerTipProbe& probe : sources.probe_peer_targets(config, kEvidenceBudgetMs)) {
      if (competes(probe.height, probe.tip_hash, local_height, local_tip)) {
        add_saturating(entry(map, probe.tip_hash, local_height).official_tcp, 1);
      }
    }
  }
  if (ev.dial_list) {
    Result<std::vector<std::string>> dial = ev.dial_list(config, kDirectPeers);
    if (dial.ok()) {
      size_t asked = 0;
      for (const std::string& address : *dial) {
        // The count rises before the skip below, so addresses passed over as self or quarantined
        // also use up the limit of twelve.
        if (asked++ == kDirectPeers) break;
        if (sources.is_self_or_quarantined && sources.is_self_or_quarantined(config, address)) continue;
        Result<p2p::VersionMessage> answer =
            query_peer_with_deadline(config, address, milliseconds(kDirectQueryMs), ev);
        if (answer.ok() && competes(answer->height, answer->tip_hash, local_height, local_tip)) {
          add_saturating(entry(map, answer->tip_hash, local_height).direct, 1);
        }
      }
    }
  }
  return map;
}

// Binds the hooks to the real storage, network and validation functions; the small lambdas adapt
// signatures, such as taking the network name and data directory out of the configuration.
ReanchorSources default_reanchor_sources() {
  ReanchorSources s;
  s.load_chain = [](const config::Config& config) { return storage::load_chain_snapshot(config); };
  s.load_pending_relay = p2p::load_pending_block_relay;
  s.probe_peer_targets = p2p::probe_peers_in_parallel;
  s.is_self_or_quarantined = p2p::is_self_or_quarantined_peer;
  s.tail_urls = official_tail_urls;
  s.tail_size = tail_size_from_url;
  s.fetch_tail = [](const config::Config& config, std::string_view url, uint64_t budget_ms) {
    return fetch_bound_tail(config.network.name, url, budget_ms, config.node.data_dir);
  };
  s.replay = [](const config::Config& config, std::vector<chain::Block> blocks) {
    return build_candidate_chain(std::move(blocks), config);
  };
  s.snapshot_urls = official_full_snapshot_urls;
  s.fetch_snapshot = [](const config::Config& config, std::string_view url, uint64_t budget_ms,
                        const chain::ChainState& local) {
    ReanchorSnapshot out;
    Result<storage::PersistedChainState> snapshot =
        fetch_bound_snapshot(config.network.name, url, budget_ms, config.node.data_dir);
    if (!snapshot.ok()) {
      out.candidate = std::move(snapshot).error();
      return out;
    }
    // Set between the download and the rebuild, because snapshot_phase tells the two failures
    // apart by it: the first moves on to the next source, the second ends the phase.
    out.downloaded = true;
    Result<SnapshotRebuild> rebuilt = chain_from_snapshot(config, local, std::move(snapshot).value());
    if (!rebuilt.ok()) {
      out.candidate = std::move(rebuilt).error();
      return out;
    }
    out.blocks_applied = rebuilt->replayed;
    out.candidate = std::move(rebuilt->chain);
    return out;
  };
  s.verify_equal_work_reanchor = verify_equal_work_reanchor;
  s.checkpoint = chain::check_fork_safety_checkpoint;
  s.save_chain = storage::save_chain;
  s.clear_pending_relay = [](const config::Config& config, std::string_view block_hash) -> Status {
    ORV_TRY(p2p::clear_pending_block_relay_if_names(config, block_hash));
    return {};
  };
  return s;
}

Result<SyncReport> sync_reanchor_equal_height(const config::Config& config, uint32_t budget_ms) {
  // Built on the first call and shared by later ones; a local static is initialized once even when
  // threads arrive together.
  static const ReanchorSources sources = default_reanchor_sources();
  return sync_reanchor_equal_height(config, budget_ms, sources);
}

Result<SyncReport> sync_reanchor_equal_height(const config::Config& config, uint32_t budget_ms,
                                              const ReanchorSources& sources) {
  Reanchor run(config, budget_ms, sources);
  return run.run();
}

}  // namespace orv::sync
