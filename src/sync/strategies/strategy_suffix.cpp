/*
 * Extends the committed chain from one peer at a time, each session under its own deadline inside
 * the run's. After the greeting the driver asks for what follows the local tip, and read_session
 * feeds frames and quiet spells to SuffixSession. The session builds a candidate on a copy and
 * commits it with save_chain before it touches the report it shares with the driver. StrategyRun
 * must be opened before start_working, and finish comes last because it hands the report over.
 */
#include "sync/strategies/strategy_suffix.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "chain/chain_state.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/connect.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "sync/adoption/adoption.h"
#include "sync/strategies/strategy_support.h"

namespace orv::sync {
namespace {

using std::chrono::steady_clock;

constexpr milliseconds kConnectCap{3000};
constexpr milliseconds kReadCap{3200};
constexpr milliseconds kWriteCap{3500};
constexpr milliseconds kSessionCap{16000};
constexpr milliseconds kFloor{1500};
constexpr milliseconds kRepeatRequests{1500};
constexpr milliseconds kNoGainLimit{2500};
constexpr std::chrono::seconds kIdleLimit{8};
constexpr uint32_t kU32Max = UINT32_MAX;

// Stays at the maximum instead of wrapping to 0, which would turn a request for the next block
// into one for the whole chain.
uint32_t next_of(uint32_t height) { return height == kU32Max ? height : height + 1; }

void ask_after(platform::TcpSocket& writer, uint32_t height) {
  (void)p2p::serialize_wire_message(writer, p2p::msg::GetHeaders{next_of(height)});
  (void)p2p::serialize_wire_message(writer, p2p::msg::GetChain{next_of(height)});
}

using SessionEnd = ReadStep;

struct SuffixSession {
  const config::Config& config;
  SyncReport& report;
  PeerLink& link;
  LocalTip start;
  // Highest local height known to this session. It only rises, so a replacement at the same height
  // does not restart last_progress.
  uint32_t progress = 0;
  steady_clock::time_point last_progress = steady_clock::now();
  steady_clock::time_point last_request = steady_clock::now();
  std::string best_hash;

  // A chain message; a strategy error is returned.
  Result<SessionEnd> on_chain(p2p::msg::Chain& m) {
    if (m.blocks.empty()) return SessionEnd::kRead;
    if (m.blocks.size() > config.p2p.max_blocks_per_message) return Error("too many blocks in chain message");
    ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
    const uint32_t h = chain::chain_tip_height(local);
    std::optional<chain::ChainState> gained;
    // With the local tip at 100, a message starting at 101 is connected block by block, and one
    // starting at 95 or 103 goes to adoption. If 101 to 105 arrive and 103 fails, the copy is
    // dropped with 101 and 102 in it.
    if (m.start_height == next_of(h)) {
      chain::ChainState copy = local;
      bool connected = true;
      for (chain::Block& block : m.blocks) {
        ORV_TRY(check_operation_cancelled());
        if (!storage::connect_block_to_chain(copy, std::move(block), config).ok()) {
          connected = false;
          break;
        }
      }
      if (connected && chain::chain_tip_height(copy) > h) gained = std::move(copy);
    } else {
      chain::ChainState copy = local;
      // An adoption error counts as no gain, just like an unchanged chain, and does not end the
      // run.
      Result<bool> changed = adopt_chain_segment(copy, m.start_height, std::move(m.blocks), config,
                                                 config.network.name != "mainnet");
      if (changed.ok() && *changed) gained = std::move(copy);
    }
    if (!gained) {
      return steady_clock::now() - last_progress >= kNoGainLimit ? SessionEnd::kEnd : SessionEnd::kRead;
    }
    if (Status saved = storage::save_chain(config, *gained); !saved.ok()) {
      // What the engine refuses by design (no more work than the committed chain) is a
      // chain not adopted, not a failure of the run.
      if (!is_storage_refusal(saved.error())) return saved.error();
      return steady_clock::now() - last_progress >= kNoGainLimit ? SessionEnd::kEnd : SessionEnd::kRead;
    }
    const LocalTip now = local_tip_of(*gained);
    if (now.height > progress) {
      progress = now.height;
      last_progress = steady_clock::now();
    }
    add_saturating(report.chains_adopted, 1);
    // Counts net height: going from 100 to 103 adds 3, while a replacement at the same height adds
    // 0 though chains_adopted still rises.
    add_saturating(report.blocks_connected, now.height > h ? now.height - h : 0);
    report.height = now.height;
    report.tip_hash = now.hash;
    // A best height of 0 leaves nothing further to chase. Otherwise the run is done at the best
    // noted height or hash, and short of both it asks the same peer for more.
    if (report.best_peer_height == 0 || report.best_peer_height <= now.height ||
        (!best_hash.empty() && best_hash == now.hash)) {
      return SessionEnd::kDone;
    }
    (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetChain{next_of(now.height)});
    last_request = steady_clock::now();
    return SessionEnd::kRead;
  }

  Result<SessionEnd> on_message(p2p::WireMessage& message) {
    if (auto seen = announcement_of(message)) {
      report_note_candidate_tip(report, seen->height, "");
      if (seen->height >= report.best_peer_height) best_hash = seen->tip_hash;
      const std::string_view hash = trimmed(seen->tip_hash);
      // Same height but another hash means a competing tip, which blocks after the local one
      // cannot settle. The request goes back 8 blocks (to 92 for a tip at 100, to 0 for a tip up
      // to 8), and on_chain passes a reply starting there to adoption.
      if (seen->height == start.height && !hash.empty() && hash != start.hash) {
        (void)p2p::serialize_wire_message(link.writer,
                                          p2p::msg::GetChain{start.height > 8 ? start.height - 8 : 0});
        last_request = steady_clock::now();
      }
      return SessionEnd::kRead;
    }
    if (auto* headers = std::get_if<p2p::msg::Headers>(&message)) {
      if (!headers->headers.empty()) {
        const chain::IndexedHeader& last = headers->headers.back();
        report_note_candidate_tip(report, last.height, last.hash);
        best_hash = last.hash;
      }
      return SessionEnd::kRead;
    }
    if (auto* chain_message = std::get_if<p2p::msg::Chain>(&message)) return on_chain(*chain_message);
    return SessionEnd::kRead;
  }

  // With the full 3.2 second read timeout, a silent peer leads here near 3.2, 6.4 and 9.6 seconds:
  // each call repeats the request, and the third is past the 8 second limit. Growth of the
  // committed chain counts as progress, whatever caused it.
  Result<SessionEnd> on_idle() {
    ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
    const uint32_t height = chain::chain_tip_height(local);
    const auto now = steady_clock::now();
    if (height > progress) {
      progress = height;
      last_progress = now;
    }
    if (now - last_request >= kRepeatRequests) {
      ask_after(link.writer, height);
      last_request = now;
    }
    return now - last_progress >= kIdleLimit ? SessionEnd::kEnd : SessionEnd::kRead;
  }
};

}  // namespace

Result<SyncReport> sync_official_suffix_strong(const config::Config& config, uint64_t budget_ms) {
  StrategyRun run(config, budget_ms);
  if (!config.p2p.enabled) return run.finish();
  ORV_ASSIGN_OR_RETURN(bool opened, run.open("official-suffix"));
  if (!opened) return run.finish();
  const MonotonicInstant deadline = run.start_working(kFloor);
  SyncReport& report = run.report;

  const std::vector<std::string> targets = p2p::collect_peer_targets(config);
  size_t attempts_left = kSuffixAttempts;
  for (const std::string& target : targets) {
    if (attempts_left == 0) break;
    // Spent before the checks below, so a target that is skipped or cannot be reached uses up an
    // attempt too.
    --attempts_left;
    if (has_passed(deadline)) break;
    if (p2p::is_self_or_quarantined_peer(config, target)) continue;
    const auto left_before = time_left(deadline);
    Result<platform::TcpSocket> socket = p2p::connect_peer(target, capped_left(deadline, kConnectCap));
    if (!socket.ok()) {
      add_saturating(report.peer_errors, 1);
      continue;
    }
    add_saturating(report.peers_contacted, 1);
    if (has_passed(deadline)) break;
    ORV_ASSIGN_OR_RETURN(PeerLink link, split_peer_socket(std::move(socket).value(),
                                                          capped_left(deadline, kReadCap),
                                                          capped_left(deadline, kWriteCap)));
    ORV_ASSIGN_OR_RETURN(chain::ChainState local, load_local_chain(config));
    SuffixSession session{config, report, link, local_tip_of(local)};
    session.progress = session.start.height;
    (void)p2p::send_local_version(link.writer, config, local);
    ask_after(link.writer, session.start.height);
    {
      // The scope closes before the tip is read back, so that load does not run under a session
      // deadline that may have passed. left_before still includes the connect time, but
      // deadline_in cuts the result to the thread's deadline: with 5 seconds left and 1 spent
      // connecting, the session gets at most 4.
      OperationScope session_scope(deadline_context(
          deadline_in(std::min<std::chrono::nanoseconds>(kSessionCap, left_before))));
      const MonotonicInstant session_deadline = *current_operation_context().deadline;
      session.last_request = session.last_progress = steady_clock::now();
      ORV_ASSIGN_OR_RETURN(ReadStep ended, read_session(config, report, link, session_deadline, session));
      // on_chain has already put the new tip into the report when it returns kDone, so the
      // read-back below is not needed.
      if (ended == ReadStep::kDone) break;
    }
    ORV_ASSIGN_OR_RETURN(bool moved, note_tip_after_session(config, report, session.start));
    if (moved) break;
  }
  return run.finish();
}

}  // namespace orv::sync
