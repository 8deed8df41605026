/*
 * Walks the dial list with one position that only moves forward, so a peer tried once is not tried
 * again in the same run. Each candidate gets a short Version query, and a suitable one is handed
 * to a session that asks for headers and blocks from a fixed anchor height and applies what
 * arrives. The session reports only success or error. The outer loop therefore loads the local
 * chain before and after it, and derives adopted chains, connected blocks and the decision to try
 * another peer from the difference.
 */
#include "sync/strategies/strategy_force_anchor.h"

#include <algorithm>
#include <string>
#include <vector>

#include "p2p/peers/dial_candidates.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/transport/handshake.h"
#include "sync/evidence/tip_evidence.h"
#include "sync/session/sync_session.h"
#include "sync/strategies/strategy_suffix.h"
#include "sync/strategies/strategy_support.h"

namespace orv::sync {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr milliseconds kSelectionProbe{900};
constexpr LinkCaps kCaps{milliseconds(3500), milliseconds(12000), milliseconds(5000)};
constexpr seconds kRepeatRequests{4};
constexpr seconds kIdleLimit{18};

// The configured outbound limit is clamped, so 2 gives 8 entries and 100 gives 24. When the list
// cannot be built, the official seeds are used whole, without that limit.
std::vector<std::string> force_anchor_dial_list(const config::Config& config) {
  const size_t limit = std::clamp<uint64_t>(config.p2p.max_outbound_peers, 8, 24);
  Result<std::vector<std::string>> list = p2p::build_dial_list(config, limit);
  if (list.ok()) return std::move(list).value();
  return p2p::official_seed_addresses(config);
}

// The scheme is stripped from both sides, so an address written with it still matches a seed
// written without it.
bool is_listed_seed(const std::vector<std::string>& seeds, std::string_view address) {
  const std::string normalised = p2p::strip_tcp_scheme(address);
  return std::any_of(seeds.begin(), seeds.end(),
                     [&](const std::string& seed) { return p2p::strip_tcp_scheme(seed) == normalised; });
}

// Both write results are dropped and the status is success, so a failed write does not end the
// session here. The read loop decides that.
Status send_anchor_requests(platform::TcpSocket& writer, uint32_t anchor) {
  (void)p2p::serialize_wire_message(writer, p2p::msg::GetHeaders{anchor});
  (void)p2p::serialize_wire_message(writer, p2p::msg::GetChain{anchor});
  return {};
}

// One catch-up session; an error is a session error.
Status anchor_session(const config::Config& config, const std::string& address,
                      uint32_t target_height, MonotonicInstant working, SyncReport& report) {
  ORV_ASSIGN_OR_RETURN(std::optional<GreetedPeer> greeted, greet_direct_peer(config, address, working, kCaps, report));
  if (!greeted) return {};
  PeerLink& link = greeted->link;
  // Taken once from the chain held at the greeting. Repeated requests use this same height even
  // after the tip has moved.
  const uint32_t anchor = anchor_height_for(config.network.name, chain::chain_tip_height(greeted->chain));
  LocalTip known = local_tip_of(greeted->chain);
  (void)send_anchor_requests(link.writer, anchor);
  auto last_request = steady_clock::now();
  auto last_progress = last_request;
  uint32_t announced = 0;
  std::string announced_hash;

  SyncSession session(config, address, link.writer, report);
  session.reader = &link.reader;
  session.goal_height = target_height;
  Status outcome;
  while (!has_passed(working)) {
    Result<p2p::WireMessage> frame = next_sync_session_frame(session, link.reader, config.p2p.max_message_bytes);
    if (!frame.ok()) {
      const Error& error = frame.error();
      // A failed save ends the session as an error, and is tested first so that it is not treated
      // as an idle read or an ordinary disconnect.
      if (session.save_failed) {
        outcome = error;
        break;
      }
      // A quiet link is not a fault. After 4 seconds without a request the same two are sent
      // again, and after 18 seconds without a change of local tip the session ends without an
      // error. Both clocks are looked at only here, so a peer that keeps sending is bounded by the
      // working deadline instead.
      if (is_idle_read(error)) {
        const auto now = steady_clock::now();
        if (now - last_request >= kRepeatRequests) {
          (void)send_anchor_requests(link.writer, anchor);
          last_request = now;
        }
        if (now - last_progress >= kIdleLimit) break;
        continue;
      }
      // A peer hanging up is a normal end, since the blocks it sent may already be applied. Other
      // read errors become the session's outcome.
      if (!is_peer_disconnect_error(error)) outcome = error;
      break;
    }
    if (auto seen = announcement_of(*frame)) {
      // At equal heights the later announcement wins, so the hash follows a peer that switches
      // tips without growing.
      if (seen->height >= announced) announced_hash = seen->tip_hash;
      report_note_candidate_tip(report, seen->height, seen->tip_hash);
      announced = std::max(announced, seen->height);
    }
    if (Status handled = handle_and_flush_when_drained(session, link.reader, std::move(frame).value());
        !handled.ok()) {
      outcome = handled;
      break;
    }
    Result<chain::ChainState> now_chain = load_local_chain(config);
    if (!now_chain.ok()) {
      outcome = now_chain.error();
      break;
    }
    const LocalTip now_tip = local_tip_of(*now_chain);
    // Progress means a different height or hash, so a reorganisation at the same height also
    // restarts the idle limit, while messages that leave the tip alone do not.
    if (now_tip != known) {
      known = now_tip;
      last_progress = steady_clock::now();
    }
    // The peer's own announcement replaces the requested target once there is one.
    const uint32_t goal = announced != 0 ? announced : target_height;
    if (goal != 0 && known.height >= goal) {
      // Height alone is not enough when the peer named a tip. With 500 announced and the local
      // chain at 500 on another hash, reading goes on. It stops when the hashes match, the local
      // chain passes 500, or no hash was given.
      if (trimmed(announced_hash).empty() || announced < known.height || known.hash == announced_hash) break;
    }
  }
  // Flushed on every way out of the loop, before reads stop and the link closes, so work still
  // pending in the session is not dropped. A loop error takes precedence over a flush error.
  Status flushed = flush_sync_session(session);
  stop_sync_session_reads(session);
  link.close();
  if (!outcome.ok()) return outcome;
  return flushed;
}

}  // namespace

Result<SyncReport> sync_direct_force_anchor(const config::Config& config, uint32_t target_height,
                                            uint64_t budget_ms) {
  StrategyRun run(config, budget_ms);
  if (!config.p2p.enabled) return run.finish();
  ORV_ASSIGN_OR_RETURN(bool opened, run.open("direct-force-anchor"));
  if (!opened) return run.finish();
  const MonotonicInstant working = run.start_working(milliseconds(3000));
  SyncReport& report = run.report;

  const std::vector<std::string> dial_list = force_anchor_dial_list(config);
  const std::vector<std::string> seeds = p2p::official_seed_addresses(config);
  size_t position = 0;
  // Counts sessions held, not entries looked at. Skipped peers and failed probes do not use up a
  // session.
  for (size_t held = 0; held < kForceAnchorSessions; ++held) {
    std::optional<size_t> selected;
    for (; position < dial_list.size() && !has_passed(working); ++position) {
      const std::string& entry = dial_list[position];
      if (p2p::is_self_or_quarantined_peer(config, entry)) continue;
      const bool listed = is_listed_seed(seeds, entry);
      std::optional<p2p::VersionMessage> probed;
      if (Result<p2p::VersionMessage> answer =
              query_peer_with_deadline(config, p2p::strip_tcp_scheme(entry), capped_left(working, kSelectionProbe));
          answer.ok()) {
        probed = std::move(answer).value();
      }
      if (probed) report_note_candidate_tip(report, probed->height, probed->tip_hash);
      // A listed seed is taken even when its probe failed. Another peer must have answered and,
      // with a target of 500, have shown at least 500.
      if (listed || (probed && (target_height == 0 || probed->height >= target_height))) {
        selected = position;
        break;
      }
    }
    if (!selected) break;
    const std::string address = p2p::strip_tcp_scheme(dial_list[*selected]);
    LocalTip before;
    if (Result<chain::ChainState> chain = load_local_chain(config); chain.ok()) {
      before = local_tip_of(*chain);
    }
    // An error is only counted. The tip comparison below still runs, because blocks may have been
    // stored before the session failed.
    if (Status session = anchor_session(config, address, target_height, working, report); !session.ok()) {
      add_saturating(report.peer_errors, 1);
    }
    ORV_ASSIGN_OR_RETURN(chain::ChainState after_chain, load_local_chain(config));
    const LocalTip after = local_tip_of(after_chain);
    // A new hash at the same or a lower height counts as an adopted chain with 0 blocks connected.
    // The height test also keeps the unsigned subtraction from wrapping.
    if (after.height > before.height || after.hash != before.hash) {
      add_saturating(report.chains_adopted, 1);
      add_saturating(report.blocks_connected, after.height > before.height ? after.height - before.height : 0);
    }
    if (target_height == 0 || after.height >= target_height) break;
    // Resumes after the peer just used, so the next session goes to a later entry.
    position = *selected + 1;
  }
  return run.finish();
}

}  // namespace orv::sync
