/*
 * Provides the groundwork for peer sessions: time limits cut to the thread's deadline, links split
 * into a reading and a writing handle, and the frame around a run. StrategyRun installs the budget
 * deadline first, then takes the writer guard, then sets the working deadline, and gives them up
 * in reverse. Within a run, a link comes either from a probe record or from a direct address, and
 * note_tip_after_session then tells whether the session changed the committed chain.
 */
#include "sync/strategies/strategy_support.h"

#include <algorithm>
#include <string>

#include "p2p/peers/peer_targets.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/connect.h"
#include "storage/readonly_load.h"

namespace orv::sync {

bool is_peer_disconnect_error(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kConnectionReset:
    case ErrorKind::kConnectionAborted:
    case ErrorKind::kUnexpectedEof:
      return true;
    default:
      break;
  }
  std::string text = error.full_text();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text.find("expected value at line 1 column 1") != std::string::npos;
}

// A cancelled operation also comes out as no time left, so loops that test has_passed stop on
// cancellation without a check of their own.
std::chrono::nanoseconds time_left(MonotonicInstant deadline) {
  Result<std::chrono::nanoseconds> left = operation_time_remaining(deadline);
  if (!left.ok() || left->count() < 0) return std::chrono::nanoseconds(0);
  return *left;
}

// Rounding up turns a remainder of 0.3 ms into 1 ms, so with a positive cap zero comes out only
// when nothing is left. greet_direct_peer relies on that.
milliseconds capped_left(MonotonicInstant deadline, milliseconds cap) {
  const std::chrono::nanoseconds left = std::min<std::chrono::nanoseconds>(time_left(deadline), cap);
  return std::chrono::ceil<milliseconds>(left);
}

MonotonicInstant deadline_in(std::chrono::nanoseconds duration) {
  return earlier_of_context(std::chrono::steady_clock::now() + duration);
}

Result<PeerLink> split_peer_socket(platform::TcpSocket socket, milliseconds read_timeout,
                                   milliseconds write_timeout, bool strict) {
  // Raised to at least 1 ms because capped_left can give zero, which common socket APIs take as no
  // timeout at all; a read could then block past the deadline.
  Status read_set = socket.set_receive_timeout(std::max(read_timeout, milliseconds(1)));
  Status write_set = socket.set_send_timeout(std::max(write_timeout, milliseconds(1)));
  if (strict) {
    ORV_TRY(read_set);
    ORV_TRY(write_set);
  }
  // The original becomes the writer and the duplicate the reader, two handles on one connection,
  // which is why PeerLink::close closes both.
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket read_half, socket.duplicate());
  return PeerLink{std::move(socket), p2p::FrameReader(std::move(read_half))};
}

// Systems differ in how they report an expired receive timeout, so both kinds count as silence.
bool is_idle_read(const Error& error) {
  return error.kind() == ErrorKind::kTimedOut || error.kind() == ErrorKind::kWouldBlock;
}

LocalTip local_tip_of(const chain::ChainState& chain) {
  return LocalTip{chain::chain_tip_height(chain), chain_tip_hex(chain)};
}

Result<chain::ChainState> load_local_chain(const config::Config& config) {
  return storage::load_chain_snapshot_within(config, kBusyChainPatience);
}

// The cap of 10^12 ms is 10^18 ns, which still fits a signed 64-bit nanosecond count. A budget
// such as UINT64_MAX could otherwise overflow when added to the clock.
StrategyRun::StrategyRun(const config::Config& config, uint64_t budget_ms)
    : config_(config), budget_ms_(std::min<uint64_t>(budget_ms, 1'000'000'000'000ULL)) {
  budget_scope_.emplace(deadline_context(std::chrono::steady_clock::now() + milliseconds(budget_ms_)));
}

// Covers a run left early on an error; after finish() the members are empty and nothing is
// released twice. The working scope goes first and the budget scope last, the reverse of their
// installation.
StrategyRun::~StrategyRun() {
  working_scope_.reset();
  if (guard_) release_catchup_writer(*guard_);
  guard_.reset();
  budget_scope_.reset();
}

Result<bool> StrategyRun::open(std::string_view label) {
  ORV_ASSIGN_OR_RETURN(CatchupWriterGuard guard,
                       begin_sync_session(config_, report, budget_ms_, false, label));
  if (guard.outcome() == WriterOutcome::kBusy) return false;
  guard_.emplace(std::move(guard));
  return true;
}

MonotonicInstant StrategyRun::start_working(milliseconds floor) {
  const milliseconds span = std::max(milliseconds(budget_ms_), floor);
  working_scope_.reset();
  working_scope_.emplace(deadline_context(std::chrono::steady_clock::now() + span));
  return *current_operation_context().deadline;
}

Result<SyncReport> StrategyRun::finish() {
  // Runs while the writer guard and the deadlines, if set, are still in place. The report is moved
  // out and replaced by an empty one, so references to it no longer show the run's figures
  // afterwards.
  Result<SyncReport> finished = finish_sync_report(config_, std::move(report));
  report = SyncReport{};
  working_scope_.reset();
  if (guard_) release_catchup_writer(*guard_);
  guard_.reset();
  budget_scope_.reset();
  return finished;
}

}  // namespace orv::sync

namespace orv::sync {

uint32_t anchor_height_for(std::string_view network, uint32_t local_height) {
  // At height 10367 a request from 10368 joins the local tip; at 10366 it would leave a gap, so 0
  // is used.
  return network == "mainnet" && local_height >= kMainnetAnchorHeight - 1 ? kMainnetAnchorHeight : 0;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::optional<Announcement> announcement_of(const p2p::WireMessage& message) {
  if (const auto* v = std::get_if<p2p::VersionMessage>(&message)) return Announcement{v->height, v->tip_hash};
  if (const auto* inv = std::get_if<p2p::msg::Inv>(&message)) return Announcement{inv->height, inv->tip_hash};
  return std::nullopt;
}

}  // namespace orv::sync

namespace orv::sync {

std::optional<platform::TcpSocket> connect_probe_record(const p2p::PeerTipProbe& record,
                                                        MonotonicInstant deadline, milliseconds connect_cap,
                                                        SyncReport& report) {
  Result<platform::TcpSocket> socket =
      p2p::connect_peer(p2p::strip_tcp_scheme(record.address), capped_left(deadline, connect_cap));
  if (!socket.ok()) {
    add_saturating(report.peer_errors, 1);
    return std::nullopt;
  }
  add_saturating(report.peers_contacted, 1);
  report_note_candidate_tip(report, record.height, record.tip_hash);
  return std::move(socket).value();
}

namespace {

// The time left is taken here, after connecting. With 2 seconds left, a 3 second read cap becomes
// 2 seconds, or stays at 3 when `fixed`.
Result<PeerLink> split_with_caps(platform::TcpSocket socket, MonotonicInstant deadline, const LinkCaps& caps,
                                 bool strict) {
  if (caps.fixed) return split_peer_socket(std::move(socket), caps.read, caps.write, strict);
  return split_peer_socket(std::move(socket), capped_left(deadline, caps.read), capped_left(deadline, caps.write),
                           strict);
}

}  // namespace

Result<std::optional<PeerLink>> open_probe_link(const config::Config& config, const p2p::PeerTipProbe& record,
                                                MonotonicInstant deadline, const LinkCaps& caps,
                                                SyncReport& report) {
  // Checked before connecting, so a skipped record counts as neither a contact nor an error.
  if (p2p::is_self_or_quarantined_peer(config, record.address)) return std::optional<PeerLink>();
  std::optional<platform::TcpSocket> socket = connect_probe_record(record, deadline, caps.connect, report);
  if (!socket || has_passed(deadline)) return std::optional<PeerLink>();
  ORV_ASSIGN_OR_RETURN(PeerLink link, split_with_caps(std::move(*socket), deadline, caps, false));
  return std::optional<PeerLink>(std::move(link));
}

Result<std::optional<GreetedPeer>> greet_direct_peer(const config::Config& config, const std::string& address,
                                                     MonotonicInstant deadline, const LinkCaps& caps,
                                                     SyncReport& report) {
  const milliseconds connect_budget = capped_left(deadline, caps.connect);
  if (connect_budget.count() == 0) return std::optional<GreetedPeer>();
  // A failed connect is returned as an error and not counted here, unlike in connect_probe_record.
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket socket, p2p::connect_peer(address, connect_budget));
  add_saturating(report.peers_contacted, 1);
  ORV_ASSIGN_OR_RETURN(PeerLink link, split_with_caps(std::move(socket), deadline, caps, true));
  Result<chain::ChainState> chain = load_local_chain(config);
  // Tested by hand so that the link is shut down before the error goes back.
  if (!chain.ok()) {
    link.close();
    return std::move(chain).error();
  }
  (void)p2p::send_local_version(link.writer, config, *chain);
  (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetAddr{});
  (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetPeerList{});
  (void)p2p::serialize_wire_message(link.writer, p2p::msg::GetMempool{});
  return std::optional<GreetedPeer>(GreetedPeer{std::move(link), std::move(chain).value()});
}

}  // namespace orv::sync

namespace orv::sync {

Result<bool> note_tip_after_session(const config::Config& config, SyncReport& report, const LocalTip& start) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState after, load_local_chain(config));
  const LocalTip tip = local_tip_of(after);
  report.height = tip.height;
  report.tip_hash = tip.hash;
  // The hash catches a replacement at the same height, which the height alone would miss.
  return tip.height > start.height || tip.hash != start.hash;
}

}  // namespace orv::sync
