/*
 * Probes peers in parallel, then holds a session with one at a time until a session moves the
 * local tip. A session first asks for blocks just above the tip and for headers from a window
 * below it. Replies steer the next request: a shared header gives an exact starting point, while
 * rejected or useless blocks move the start back, as far as the anchor height. Stored state is
 * reloaded for each decision, so handlers see what earlier messages saved. OverlapSession keeps
 * the announced tip, the last request and the timers that tell when to widen the search or stop.
 */
#include "sync/strategies/strategy_overlap.h"

#include <algorithm>

#include "mempool/admission.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/session/local_version.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "sync/adoption/adoption.h"
#include "sync/strategies/strategy_suffix.h"
#include "sync/strategies/strategy_support.h"

namespace orv::sync {
namespace {

using std::chrono::steady_clock;

constexpr uint64_t kProbeBudgetMs = 650;
constexpr size_t kRecords = 4;
constexpr LinkCaps kCaps{milliseconds(6000), milliseconds(8000), milliseconds(2000)};
constexpr milliseconds kFloor{4000};
constexpr milliseconds kQuietBeforeAnchor{2000};
constexpr std::chrono::seconds kQuietAfterAnchor{10};
constexpr milliseconds kLateContinuation{500};
constexpr uint64_t kMempoolTake = 2048;

using Step = ReadStep;

struct OverlapSession {
  const config::Config& config;
  SyncReport& report;
  PeerLink& link;
  MonotonicInstant working;
  // The tip when the session began. A session counts as having moved the chain only if the current
  // tip differs from it.
  LocalTip start;
  uint32_t anchor = 0;
  uint32_t announced = 0;  // BA
  std::string announced_hash;  // B
  // Start of the latest GetChain. on_chain compares against it to avoid asking for the same blocks
  // again in a loop.
  uint32_t last_from = 0;  // L
  // Set once blocks have been asked for from the anchor. From then on the fallback does nothing
  // and a long silence may end the session.
  bool anchored = false;  // F
  steady_clock::time_point last_request = steady_clock::now();
  steady_clock::time_point last_message = steady_clock::now();

  uint32_t window(uint32_t height, uint32_t width) const { return overlap_window_start(height, width, anchor); }

  // The one place that sends GetChain, so the last start, the anchored flag and the request timer
  // stay in step with what was asked.
  void request_chain(uint32_t from) {
    (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetChain{from});
    last_from = from;
    if (from == anchor) anchored = true;
    last_request = steady_clock::now();
  }
  void request_both(uint32_t from) {
    (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetHeaders{from});
    request_chain(from);
  }
  void fall_back_to_anchor() {
    if (anchored) return;
    request_chain(anchor);
  }

  // Looks for a header both sides share and asks for the blocks above it. An empty list, or one
  // with nothing in common, falls back to the anchor.
  Result<Step> on_headers(const p2p::msg::Headers& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
    if (!m.headers.empty()) report_note_candidate_tip(report, m.headers.back().height, m.headers.back().hash);
    const std::vector<chain::Block>& blocks = *local.blocks;
    // Walks from the back, so in an ascending list the highest shared header is found first. With
    // the local tip at 100 and headers 90 to 110 that agree up to 97, blocks are asked for from
    // 98.
    for (auto it = m.headers.rbegin(); it != m.headers.rend(); ++it) {
      // Guards the index below: the height comes from the peer and may lie above the local chain.
      if (it->height >= blocks.size()) continue;
      if (chain::hash32_to_hex(chain::block_header_hash(blocks[it->height].header)) != it->hash) continue;
      const uint32_t from = it->height == UINT32_MAX ? it->height : it->height + 1;
      const uint32_t best = std::max(report.best_peer_height, announced);
      // Compared in 64 bits, so a local height of UINT32_MAX plus 1 does not wrap to 0.
      if (uint64_t{from} <= std::max<uint64_t>(uint64_t{chain::chain_tip_height(local)} + 1, best)) {
        request_chain(from);
      }
      return Step::kRead;
    }
    fall_back_to_anchor();
    return Step::kRead;
  }

  Status on_mempool(const p2p::msg::Mempool& m) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
    // At least 1 and at most 2048 transactions are looked at, whatever the configuration says: 0
    // becomes 1 and 5000 becomes 2048.
    const uint64_t take = std::min<uint64_t>(std::max<uint64_t>(config.mempool.max_transactions, 1), kMempoolTake);
    for (size_t i = 0; i < m.txs.size() && i < take; ++i) {
      // A refused transaction is passed over without counting against the peer, and the rest are
      // still tried.
      if (mempool::admit_transaction_to_mempool(local, m.txs[i], config).ok()) {
        add_saturating(report.txs_accepted, 1);
      }
    }
    (void)storage::save_chain(config, local);
    return {};
  }

  // Decides whether to go on after a chain message. The count is passed in because on_chain has
  // already moved the blocks out of the message.
  Result<Step> continuation(const p2p::msg::Chain& m, size_t count, steady_clock::time_point arrived) {
    // A message filled to the limit suggests that more follows. A full one of 128 blocks starting
    // at 500 leads to a request from 628.
    if (count == config.p2p.max_blocks_per_message && !has_passed(working)) {
      const uint64_t next = uint64_t{m.start_height} + count;
      request_chain(next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next));
    }
    ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
    const LocalTip now = local_tip_of(local);
    const uint32_t target = std::max(report.best_peer_height, announced);
    const std::string_view wanted = trimmed(announced_hash);
    if (target != 0 && target <= now.height) {
      // At exactly the target height the hash must match if one was announced. Beyond the target,
      // or without a hash, height is enough.
      if (wanted.empty() || now.hash == wanted || target < now.height) return Step::kEnd;
    }
    // Nothing gained since the session began, so later messages may still help.
    if (now.height <= start.height && now.hash == start.hash) return Step::kRead;
    // The tip has moved but the peer announced more. Reading goes on only if handling this message
    // took no more than 500 ms; otherwise the session ends with what it gained.
    if (announced == 0 || announced <= now.height || steady_clock::now() - arrived > kLateContinuation) {
      return Step::kEnd;
    }
    return Step::kRead;
  }

  // Tries the blocks on a copy of the local chain. When they are not adopted, the next request
  // starts lower, so that its reply can include the point where the two chains part.
  Result<Step> on_chain(p2p::msg::Chain& m, steady_clock::time_point arrived) {
    const size_t count = m.blocks.size();
    // An oversized message is a session error, while an empty one is ignored and leaves the timers
    // to decide.
    if (count > config.p2p.max_blocks_per_message) return Error("too many blocks in chain message");
    if (count == 0) return Step::kRead;
    ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
    const uint32_t h = chain::chain_tip_height(local);
    chain::ChainState copy = local;
    Result<bool> changed = adopt_chain_segment(copy, m.start_height, std::move(m.blocks), config, true);
    if (changed.ok() && *changed) {
      // The engine keeping a chain this one does not beat makes it a chain not adopted.
      if (Status saved = storage::save_chain(config, copy); !saved.ok()) {
        // A refusal by storage falls through to the code below and is treated like a segment that
        // changed nothing. Any other save error ends the session.
        if (!is_storage_refusal(saved.error())) return saved.error();
      } else {
        add_saturating(report.chains_adopted, 1);
        const uint32_t now = chain::chain_tip_height(copy);
        add_saturating(report.blocks_connected, now > h ? now - h : 0);
        return continuation(m, count, arrived);
      }
    }
    // Loaded again so that the next window is based on what is stored now, not on the state before
    // this attempt.
    ORV_ASSIGN_OR_RETURN(chain::ChainState reloaded, load_local_chain(config));
    const uint32_t again = chain::chain_tip_height(reloaded);
    if (!changed.ok()) {
      add_saturating(report.peer_errors, 1);
      // Invalid blocks may only mean that the segment joined at the wrong place, so headers and
      // blocks are both requested from further back.
      request_both(window(again, kOverlapAfterError));
      return Step::kRead;
    }
    uint32_t next = 0;
    // Blocks starting at or below the old tip overlapped it and still did not win, so the search
    // goes to the anchor once and then to the wide window. Blocks starting above the tip left a
    // gap, for which the narrow window is tried.
    if (m.start_height <= h) {
      next = anchored ? window(again, kOverlapWide) : anchor;
    } else {
      next = window(again, kOverlapNarrow);
    }
    // The same start would most likely bring the same blocks, so no request is sent and the usual
    // end conditions are applied.
    if (next == last_from) return continuation(m, count, arrived);
    request_both(next);
    return Step::kRead;
  }

  Result<Step> on_message(p2p::WireMessage& message) {
    // Taken before any handling, because continuation measures from here how long adopting and
    // saving took.
    const auto arrived = steady_clock::now();
    last_message = arrived;
    if (auto seen = announcement_of(message)) {
      if (seen->height >= announced) {
        announced = seen->height;
        announced_hash = seen->tip_hash;
      }
      report_note_candidate_tip(report, seen->height, "");
      ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
      const LocalTip now = local_tip_of(local);
      const std::string_view hash = trimmed(announced_hash);
      // Equal height with another hash means a fork. Headers from below the tip let on_headers
      // find the shared block and ask for the other branch from there.
      if (seen->height == now.height && !hash.empty() && hash != now.hash) {
        (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetHeaders{window(now.height, kOverlapNarrow)});
        last_request = steady_clock::now();
      }
      return Step::kRead;
    }
    if (auto* headers = std::get_if<p2p::msg::Headers>(&message)) return on_headers(*headers);
    if (auto* mempool_message = std::get_if<p2p::msg::Mempool>(&message)) {
      ORV_TRY(on_mempool(*mempool_message));
      return Step::kRead;
    }
    if (auto* chain_message = std::get_if<p2p::msg::Chain>(&message)) return on_chain(*chain_message, arrived);
    return Step::kRead;
  }

  // Asking from the anchor restarts the request timer and sets anchored, so a peer that stays
  // silent gets that request once here before the session can end.
  Step on_idle() {
    const auto now = steady_clock::now();
    switch (overlap_quiet_action(now - last_request, now - last_message, anchored)) {
      case OverlapQuietAction::kAskFromAnchor:
        request_chain(anchor);
        return Step::kRead;
      case OverlapQuietAction::kEndSession:
        return Step::kEnd;
      case OverlapQuietAction::kWait:
        break;
    }
    return Step::kRead;
  }
};

}  // namespace

// Less than 2 seconds after a request the answer is simply awaited. Later the anchor is tried, if
// it was not yet, and after that 10 seconds without a message end the session. An anchored session
// with a request 3 seconds old and a message 4 seconds old still waits.
OverlapQuietAction overlap_quiet_action(std::chrono::nanoseconds since_request,
                                        std::chrono::nanoseconds since_message, bool anchored) {
  if (since_request < kQuietBeforeAnchor) return OverlapQuietAction::kWait;
  if (!anchored) return OverlapQuietAction::kAskFromAnchor;
  return since_message >= kQuietAfterAnchor ? OverlapQuietAction::kEndSession : OverlapQuietAction::kWait;
}

// Goes width blocks below height, but not below the anchor. Height 1000 and width 128 give 872
// with anchor 500, and 900 with anchor 900. A width above the height counts as 0 before the anchor
// applies, and an anchor above the height is lowered to it, so the start never exceeds the height.
uint32_t overlap_window_start(uint32_t height, uint32_t width, uint32_t anchor) {
  const uint32_t below = width > height ? 0 : height - width;
  return std::max(below, std::min(height, anchor));
}

Result<SyncReport> sync_official_p2p_overlap_snapshot(const config::Config& config, uint64_t budget_ms) {
  StrategyRun run(config, budget_ms);
  if (!config.p2p.enabled) return run.finish();
  ORV_ASSIGN_OR_RETURN(bool opened, run.open("official-p2p-snapshot"));
  if (!opened) return run.finish();
  const MonotonicInstant working = run.start_working(kFloor);
  SyncReport& report = run.report;

  const std::vector<p2p::PeerTipProbe> probes = p2p::probe_peers_in_parallel(config, kProbeBudgetMs);
  // The limit is on the position in the probe list, so a record whose link cannot be opened still
  // uses one of the four places.
  for (size_t i = 0; i < probes.size() && i < kRecords && !has_passed(working); ++i) {
    const p2p::PeerTipProbe& record = probes[i];
    ORV_ASSIGN_OR_RETURN(std::optional<PeerLink> opened, open_probe_link(config, record, working, kCaps, report));
    if (!opened) continue;
    PeerLink& link = *opened;
    ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
    OverlapSession session{config, report, link, working, local_tip_of(local)};
    session.anchor = anchor_height_for(config.network.name, session.start.height);
    session.announced = record.height;
    // With the tip at 100 and the anchor at 90 the first request starts at 101. An anchor above
    // 101 would be used instead.
    const uint32_t first = std::max(session.anchor, session.start.height == UINT32_MAX ? session.start.height
                                                                                        : session.start.height + 1);
    (void)p2p::send_local_version(link.writer, config, local);
    session.request_chain(first);
    // If the tip lies below the anchor, the first request already started there, and the fallback
    // would only repeat it.
    session.anchored = uint64_t{session.start.height} + 1 <= session.anchor;
    (void)p2p::serialize_wire_message(link.writer,
                                      p2p::msg::GetHeaders{session.window(session.start.height, kOverlapNarrow)});
    // Both timers start after the opening requests, so time spent preparing the session does not
    // count as silence.
    session.last_request = session.last_message = steady_clock::now();

    ORV_ASSIGN_OR_RETURN(ReadStep ended, read_session(config, report, link, working, session));
    ORV_ASSIGN_OR_RETURN(bool moved, note_tip_after_session(config, report, session.start));
    // A session that left the tip where it was leads to the next peer. The first one that moved it
    // ends the run.
    if (moved) break;
  }
  return run.finish();
}

}  // namespace orv::sync
