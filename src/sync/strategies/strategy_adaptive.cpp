/*
 * Catches the local chain up from one peer at a time. The steps share two things: the run's report
 * and the saved chain, which is loaded again after each handled message, each quiet read and each
 * session. The best height in the report carries over between peers, so a height heard from one
 * decides how far back the next is asked, when the peer loop stops and whether an anchor run
 * follows. Probing comes first and its threads are joined before any session starts, so their
 * results need no lock.
 */
#include "sync/strategies/strategy_adaptive.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <thread>

#include "p2p/peers/dial_candidates.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/handshake.h"
#include "platform/thread.h"
#include "sync/session/sync_session.h"
#include "sync/strategies/strategy_force_anchor.h"
#include "sync/strategies/strategy_suffix.h"
#include "sync/strategies/strategy_support.h"

namespace orv::sync {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr milliseconds kProbeWindow{800};
// Fixed read and write timeouts: each quiet read of 900 ms moves the request ladder on.
constexpr LinkCaps kCaps{milliseconds(1800), milliseconds(900), milliseconds(2500), true};
// Counted from the last change of the local tip, or from the start of the session if there was
// none, and looked at only when a quiet read finds nothing left to ask.
constexpr seconds kIdleAfterLadder{3};
constexpr uint64_t kAnchorBudgetCapMs = 60000;
constexpr uint64_t kAnchorBudgetFloorMs = 1500;

// The extra candidates come first, so they outlast the dial list when the result is cut to `cap`.
// A peer_count of 5 gives at most 10 addresses, 20 gives 32, and 0 gives none.
std::vector<std::string> quick_sync_candidates(const config::Config& config, size_t peer_count) {
  const size_t cap = std::min<size_t>(2 * peer_count, kQuickSyncCandidateCap);
  std::vector<std::string> list = p2p::extra_dial_candidates(config);
  Result<std::vector<std::string>> more = p2p::build_dial_list(config, cap);
  // A dial list that can't be built is replaced by the plain candidates; if those fail too, the
  // extra candidates stand alone.
  if (!more.ok()) more = p2p::collect_dial_candidates(config);
  if (more.ok()) {
    for (std::string& address : *more) {
      if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(std::move(address));
    }
  }
  if (list.size() > cap) list.resize(cap);
  return list;
}

// Addresses among the first sixteen candidates that answered a Version probe in the window.
std::set<std::string> probe_answers(const config::Config& config, const std::vector<std::string>& candidates,
                                    MonotonicInstant working) {
  std::set<std::string> answered;
  Result<p2p::VersionMessage> local = p2p::build_local_version(config);
  // An empty set leaves the candidates in their order, so a failure here costs the ranking but not
  // the run.
  if (!local.ok()) return answered;
  const MonotonicInstant window = std::min(deadline_in(kProbeWindow), working);
  auto setup = std::make_shared<p2p::ProbeSetup>();
  setup->config = std::make_shared<const config::Config>(config);
  setup->local = std::move(local).value();
  const OperationContext parent = current_operation_context();
  struct Slot {
    std::string address;
    std::optional<p2p::ProbeResult> result;
  };
  // Each thread writes through a raw pointer to its Slot. The unique_ptr keeps that address valid
  // while the vector grows, and `slots` must outlive the joins below.
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::thread> threads;
  const size_t probed = std::min(candidates.size(), kQuickSyncProbePeers);
  for (size_t i = 0; i < probed && !has_passed(window); ++i) {
    if (!p2p::take_probe_slot()) continue;
    auto slot = std::make_unique<Slot>();
    slot->address = candidates[i];
    Slot* out = slot.get();
    Result<std::thread> thread = platform::spawn_named_thread(
        std::string(p2p::kTipProbeThreadName), [parent, setup, out, window] {
          out->result = p2p::peer_probe_thread(parent, setup, p2p::strip_tcp_scheme(out->address), window);
        });
    if (!thread.ok()) {
      // No thread runs for this candidate, so the probe slot taken above is given back here.
      p2p::give_probe_slot();
      continue;
    }
    threads.push_back(std::move(thread).value());
    slots.push_back(std::move(slot));
  }
  for (std::thread& t : threads) t.join();
  for (const auto& slot : slots)
    if (slot->result) answered.insert(slot->address);
  return answered;
}

}  // namespace

MonotonicInstant peer_share_deadline(MonotonicInstant deadline, size_t peers_left) {
  const auto left = time_left(deadline);
  // With 12 s and ten peers left a peer gets 3 s, with two left 6 s, and the last may use all that
  // remains. Time a peer doesn't use goes back to the later ones; the lower bound of 1 prevents a
  // division by zero.
  const size_t share = std::clamp<size_t>(peers_left, 1, 4);
  return steady_clock::now() + left / static_cast<int64_t>(share);
}

// At height 10 and behind, the result is 11, 8, 6, 2, 0: step 16 exceeds the height, gives 0 and
// ends the loop. At height 10000 it stops at 5904, 4096 below the tip.
std::vector<uint32_t> quick_sync_request_ladder(uint32_t local_height, bool behind_or_forked) {
  std::vector<uint32_t> ladder;
  // At the largest height, adding one would wrap to 0 and ask for the whole chain.
  ladder.push_back(local_height == std::numeric_limits<uint32_t>::max() ? local_height : local_height + 1);
  if (!behind_or_forked) return ladder;
  for (uint32_t step = 2; step <= 4096; step *= 2) {
    const uint32_t from = step > local_height ? 0 : local_height - step;
    if (std::find(ladder.begin(), ladder.end(), from) == ladder.end()) ladder.push_back(from);
    if (step >= local_height) break;
  }
  return ladder;
}

Status quick_sync_with_peer(const config::Config& config, const std::string& address,
                            MonotonicInstant session_deadline, SyncReport& report) {
  OperationScope scope(deadline_context(session_deadline));
  ORV_ASSIGN_OR_RETURN(std::optional<GreetedPeer> greeted,
                       greet_direct_peer(config, address, session_deadline, kCaps, report));
  if (!greeted) return {};
  PeerLink& link = greeted->link;
  // Closes the link on every return path. It is declared before the session, so the session, which
  // refers to the link's reader and writer, is destroyed first.
  struct Closer {
    PeerLink& link;
    ~Closer() { link.close(); }
  } closer{link};
  const chain::ChainState& chain = greeted->chain;

  SyncSession session(config, address, link.writer, report);
  session.reader = &link.reader;
  const uint32_t first = chain.blocks->empty() ? 1 : static_cast<uint32_t>(chain.blocks->size());
  (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetHeaders{first});
  ORV_TRY(p2p::send_chain_request(link.writer, chain, 0, "", first, session.state));
  // Heights already asked for in this session. The first request is entered here, so the ladder
  // doesn't send it again.
  std::set<uint32_t> requested{first};
  auto last_progress = steady_clock::now();
  LocalTip known = local_tip_of(chain);
  size_t cursor = 0;
  uint32_t announced = 0;
  std::string announced_hash;

  while (!has_passed(session_deadline)) {
    Result<p2p::WireMessage> frame = next_sync_session_frame(session, link.reader, config.p2p.max_message_bytes);
    if (!frame.ok()) {
      const Error& error = frame.error();
      // Tested before the read errors because this error comes from a local save, not from the
      // connection. The flush result is dropped so that the first failure is the one returned.
      if (session.save_failed) {
        (void)flush_sync_session(session);
        return error;
      }
      if (!is_idle_read(error)) {
        ORV_TRY(flush_sync_session(session));
        // A peer that hangs up ends the session without an error, once the batch is saved.
        if (is_peer_disconnect_error(error)) return {};
        return error;
      }
      ORV_TRY(flush_sync_session(session));
      ORV_ASSIGN_OR_RETURN(chain::ChainState quiet, load_local_chain(config));
      const LocalTip tip = local_tip_of(quiet);
      const uint32_t v = tip.height;
      // The report's best height may come from an earlier peer, so this session can look back even
      // when its own peer announced nothing higher.
      const uint32_t widest = std::max({announced, report.best_peer_height, v});
      const bool forked = announced == v && !announced_hash.empty() && announced_hash != tip.hash;
      const std::vector<uint32_t> ladder = quick_sync_request_ladder(v, forked || widest > v);
      bool asked = false;
      // One quiet read sends one new height. From tip 10 when behind, 11 went out at the start, so
      // successive quiet reads ask from 8, 6, 2 and 0.
      for (size_t i = cursor; i < ladder.size(); ++i) {
        if (!requested.insert(ladder[i]).second) continue;
        (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetHeaders{ladder[i]});
        (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetChain{ladder[i]});
        cursor = i + 1;
        asked = true;
        break;
      }
      if (!asked && steady_clock::now() - last_progress >= kIdleAfterLadder) return {};
      continue;
    }
    if (auto seen = announcement_of(*frame)) {
      // Must run before `announced` is raised, so that the hash stays that of the highest
      // announcement: after 100, a later 90 changes neither.
      if (seen->height >= announced) announced_hash = seen->tip_hash;
      announced = std::max(announced, seen->height);
      report_note_candidate_tip(report, seen->height, seen->tip_hash);
    }
    ORV_TRY(handle_and_flush_when_drained(session, link.reader, std::move(frame).value()));
    ORV_ASSIGN_OR_RETURN(chain::ChainState now_chain, load_local_chain(config));
    const LocalTip now_tip = local_tip_of(now_chain);
    if (now_tip != known) {
      known = now_tip;
      last_progress = steady_clock::now();
    }
    if (announced != 0 && known.height >= announced) {
      // At equal height a different hash means another branch, so reading goes on; a blank hash, a
      // match or a local tip above the announcement ends the session.
      if (trimmed(announced_hash).empty() || known.hash == announced_hash || announced < known.height) break;
    }
  }
  return flush_sync_session(session);
}

std::optional<uint64_t> final_anchor_budget_ms(uint64_t caller_budget_ms, uint32_t local_height,
                                              uint32_t best_height, uint64_t left_ms) {
  if (caller_budget_ms < kQuickSyncAnchorBudgetMs || local_height >= best_height) return std::nullopt;
  const uint64_t budget = std::min(left_ms, kAnchorBudgetCapMs);
  if (budget < kAnchorBudgetFloorMs) return std::nullopt;
  return budget;
}

Result<SyncReport> run_quick_sync(const config::Config& config, size_t peer_count, uint64_t budget_ms) {
  StrategyRun run(config, budget_ms);
  if (!config.p2p.enabled) return run.finish();
  ORV_ASSIGN_OR_RETURN(bool opened, run.open("quick-sync"));
  if (!opened) return run.finish();
  const MonotonicInstant working = run.start_working(milliseconds(1000));
  SyncReport& report = run.report;

  std::vector<std::string> candidates = quick_sync_candidates(config, peer_count);
  const std::set<std::string> answered = probe_answers(config, candidates, working);
  // Peers that didn't answer are moved back, not dropped, and both groups keep their earlier
  // order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const std::string& a, const std::string& b) {
                     return listed_peer_sorts_first(answered, a, b);
                   });

  for (size_t i = 0; i < candidates.size() && !has_passed(working); ++i) {
    const std::string& candidate = candidates[i];
    if (p2p::is_self_or_quarantined_peer(config, candidate)) continue;
    const MonotonicInstant share = peer_share_deadline(working, candidates.size() - i);
    // A failed peer is counted and the next one is tried; its share of the time was already
    // bounded.
    if (!quick_sync_with_peer(config, p2p::strip_tcp_scheme(candidate), share, report).ok()) {
      add_saturating(report.peer_errors, 1);
    }
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, load_local_chain(config));
    const uint32_t local = chain::chain_tip_height(chain);
    // Zero means no peer height is known yet. With best and local both at 500, the loop stops only
    // if this run adopted or connected something; otherwise the next peer is asked, since equal
    // heights don't prove the same branch.
    if (report.best_peer_height != 0 &&
        (report.best_peer_height < local ||
         (report.best_peer_height == local && (report.chains_adopted != 0 || report.blocks_connected != 0)))) {
      break;
    }
  }

  {
    // Loaded again because the loop may have ended without a session, or after sessions that moved
    // the tip.
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, load_local_chain(config));
    const uint64_t left = std::chrono::duration_cast<milliseconds>(time_left(working)).count();
    if (auto anchor_budget = final_anchor_budget_ms(budget_ms, chain::chain_tip_height(chain),
                                                    report.best_peer_height, left)) {
      ORV_ASSIGN_OR_RETURN(SyncReport anchored,
                           sync_direct_force_anchor(config, report.best_peer_height, *anchor_budget));
      merge_sync_report(report, std::move(anchored));
    }
  }
  return run.finish();
}

}  // namespace orv::sync
