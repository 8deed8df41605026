#pragma once
// What the peer strategies share: their deadlines under the thread's operation context, the
// two halves of a peer connection, the local tip, and the opening and closing of a run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/chain_state.h"
#include "config/config.h"
#include "p2p/transport/framing.h"
#include "platform/tcp.h"
#include "p2p/relay/tip_probe.h"
#include "sync/run/catch_up_writer.h"
#include "sync/run/sync_report.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::sync {

using std::chrono::milliseconds;

// A reset, aborted or ended connection, or a reply that was not JSON at all ("expected value
// at line 1 column 1", whatever its case): the peer closed or does not speak the exchange.
// Every peer strategy uses it to tell a peer that simply left from a faulty one.
bool is_peer_disconnect_error(const Error& error);

// Time left until the earlier of `deadline` and the thread's deadline; zero when it passed
// or a cancel token is set.
std::chrono::nanoseconds time_left(MonotonicInstant deadline);
inline bool has_passed(MonotonicInstant deadline) { return time_left(deadline).count() == 0; }
// The smaller of the time left and `cap`, in whole milliseconds rounded up.
milliseconds capped_left(MonotonicInstant deadline, milliseconds cap);
// Now plus `duration`, the earlier of it and the thread's deadline.
MonotonicInstant deadline_in(std::chrono::nanoseconds duration);

// The read and write halves of one peer connection.
struct PeerLink {
  platform::TcpSocket writer;
  p2p::FrameReader reader;
  void close() {
    (void)writer.shutdown_both();
    writer.close();
    reader.socket().close();
  }
};

// Gives the socket its read and write timeouts and splits it; a failure to set a timeout is
// ignored unless `strict`. Fails when the socket cannot be duplicated.
Result<PeerLink> split_peer_socket(platform::TcpSocket socket, milliseconds read_timeout,
                                   milliseconds write_timeout, bool strict = false);

// A read that ended because the peer stayed silent for the socket's timeout.
bool is_idle_read(const Error& error);

struct LocalTip {
  uint32_t height = 0;
  std::string hash;
  friend bool operator==(const LocalTip&, const LocalTip&) = default;
};
LocalTip local_tip_of(const chain::ChainState& chain);
// The committed chain, waiting up to kBusyChainPatience while the live chain is busy.
Result<chain::ChainState> load_local_chain(const config::Config& config);

// One strategy run: the deadline of its budget on the thread, and the sync session opened
// without waiting for the writer. finish() finishes the report and leaves the session.
class StrategyRun {
 public:
  StrategyRun(const config::Config& config, uint64_t budget_ms);
  ~StrategyRun();
  StrategyRun(const StrategyRun&) = delete;
  StrategyRun& operator=(const StrategyRun&) = delete;

  // Opens the session under `label`. False with a report to return when the run stops here
  // (busy); an error when the session could not be opened.
  Result<bool> open(std::string_view label);
  // Installs the working deadline: now + max(budget, floor), under the budget's deadline.
  MonotonicInstant start_working(milliseconds floor);
  // The finished report; the session is left and the deadlines restored.
  Result<SyncReport> finish();

  SyncReport report;

 private:
  const config::Config& config_;
  uint64_t budget_ms_;
  std::optional<OperationScope> budget_scope_;
  std::optional<OperationScope> working_scope_;
  std::optional<CatchupWriterGuard> guard_;
};

}  // namespace orv::sync

namespace orv::sync {

// The anchor the direct strategies ask from: 10368 (the block count holding the mainnet
// fork-safety checkpoint) on "mainnet" once the local chain reaches height 10367, else 0.
inline constexpr uint32_t kMainnetAnchorHeight = 10368;
uint32_t anchor_height_for(std::string_view network, uint32_t local_height);

// Text with surrounding white space removed.
std::string_view trimmed(std::string_view text);

// A Version or Inv announcement: its height and tip hash; nothing for other kinds.
struct Announcement {
  uint32_t height = 0;
  std::string tip_hash;
};
std::optional<Announcement> announcement_of(const p2p::WireMessage& message);

}  // namespace orv::sync

namespace orv::sync {

// What a session does after one read: read on, end this peer's session, or end the run.
enum class ReadStep { kRead, kEnd, kDone };

// Reads frames until `deadline` and hands each to `session.on_message`, a quiet socket to
// `session.on_idle`; any other read error ends the session, counted unless the peer only
// left. Closes the link and gives the step that ended it, or the session's error.
template <typename Session>
Result<ReadStep> read_session(const config::Config& config, SyncReport& report, PeerLink& link,
                              MonotonicInstant deadline, Session& session) {
  while (!has_passed(deadline)) {
    Result<p2p::WireMessage> frame = p2p::read_frame(link.reader, config.p2p.max_message_bytes);
    Result<ReadStep> step = ReadStep::kRead;
    if (frame.ok()) {
      step = session.on_message(*frame);
    } else if (is_idle_read(frame.error())) {
      step = session.on_idle();
    } else {
      if (!is_peer_disconnect_error(frame.error())) add_saturating(report.peer_errors, 1);
      step = ReadStep::kEnd;
    }
    if (!step.ok() || *step != ReadStep::kRead) {
      link.close();
      return step;
    }
  }
  link.close();
  return ReadStep::kEnd;
}

// After a session: the local tip goes into the report; true when it moved from `start`.
Result<bool> note_tip_after_session(const config::Config& config, SyncReport& report, const LocalTip& start);

// Connects to a probed peer within min(time left, `connect_cap`): a failure counts one peer
// error and gives nothing; a connection counts one contact and notes the record's tip.
std::optional<platform::TcpSocket> connect_probe_record(const p2p::PeerTipProbe& record,
                                                        MonotonicInstant deadline, milliseconds connect_cap,
                                                        SyncReport& report);

// How long a session's connect, reads and writes may take: the connect at most `connect` of the
// time left; the read and write timeouts `read` and `write`, each cut to the time left once
// connected unless `fixed`.
struct LinkCaps {
  milliseconds connect;
  milliseconds read;
  milliseconds write;
  bool fixed = false;
};

// The link to a probed peer for a session until `deadline`, connected as connect_probe_record
// does it (and counts it). Nothing when the record names this node or a quarantined peer, the
// connect failed or the time ran out; an error when the socket cannot be split.
Result<std::optional<PeerLink>> open_probe_link(const config::Config& config, const p2p::PeerTipProbe& record,
                                                MonotonicInstant deadline, const LinkCaps& caps,
                                                SyncReport& report);

// A direct session's peer once greeted, and the local chain it was greeted with.
struct GreetedPeer {
  PeerLink link;
  chain::ChainState chain;
};

// Connects to `address` for a session until `deadline`, counts the contact, splits the socket
// (a timeout that cannot be set is an error), loads the local chain and greets the peer:
// Version, GetAddr, GetPeerList, GetMempool. Nothing when no time is left to connect.
Result<std::optional<GreetedPeer>> greet_direct_peer(const config::Config& config, const std::string& address,
                                                     MonotonicInstant deadline, const LinkCaps& caps,
                                                     SyncReport& report);

}  // namespace orv::sync
