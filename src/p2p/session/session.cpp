#include "p2p/session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "chain/chain_state.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/framing.h"
#include "p2p/transport/handshake.h"
#include "records/hashing.h"

namespace orv::p2p {
namespace {

using std::chrono::steady_clock;

constexpr std::string_view kMessageBudgetExceeded =
    "priority block-submit session exceeded its message budget";
constexpr std::string_view kFirstMessageRequired =
    "priority inbound slot requires block-submit or tx-submit Version as the first message";
constexpr std::string_view kTxSubmissionBudgetExceeded =
    "priority tx-submit session exceeded its submission budget";
constexpr std::string_view kBlockSubmissionBudgetExceeded =
    "priority block-submit session exceeded its submission budget";

void saturating_increment(uint32_t& count) {
  if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

bool allowed_for_role(std::string_view role, const WireMessage& message) {
  static constexpr std::array<std::string_view, 4> kTxSubmit = {"version", "submit_tx", "ping", "pong"};
  static constexpr std::array<std::string_view, 10> kBlockSubmit = {
      "version", "inv", "get_headers", "headers", "get_chain",
      "chain",   "block", "submit_block", "ping", "pong"};
  const std::string_view kind = wire_message_type(message);
  auto listed = [kind](const auto& kinds) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  if (role == "tx-submit") return listed(kTxSubmit);
  if (role == "block-submit") return listed(kBlockSubmit);
  return false;
}

// What a normal session asks of its peer at the start and after an idle announcement.
Status send_peer_requests(platform::TcpSocket& socket) {
  ORV_TRY(serialize_wire_message(socket, msg::GetAddr{}));
  ORV_TRY(serialize_wire_message(socket, msg::GetPeerList{}));
  return serialize_wire_message(socket, msg::GetMempool{});
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

bool is_read_timeout(const Error& e) {
  return e.kind() == ErrorKind::kTimedOut || e.kind() == ErrorKind::kWouldBlock;
}

// Keeps the address in the active set for as long as the session that put it there runs.
class ActiveEntry {
 public:
  ActiveEntry(ActivePeers& peers, std::string address) : peers_(peers), address_(std::move(address)) {}
  ~ActiveEntry() {
    if (!inserted_) return;
    if (auto guard = peers_.mutex.lock(); guard.ok()) peers_.addresses.erase(address_);
  }
  ActiveEntry(const ActiveEntry&) = delete;
  ActiveEntry& operator=(const ActiveEntry&) = delete;

  // Whether this session owns the address now; false when another session has it.
  Result<bool> claim() {
    ORV_ASSIGN_OR_RETURN(auto guard, peers_.mutex.lock());
    inserted_ = peers_.addresses.insert(address_).second;
    return inserted_;
  }

 private:
  ActivePeers& peers_;
  std::string address_;
  bool inserted_ = false;
};

enum class Next { kGoOn, kEnd };

class Session {
 public:
  Session(platform::TcpSocket& socket, FrameReader reader, std::string address, bool outbound,
          bool priority, const config::Config& config, const SessionHandles& h,
          const chain::ChainState& chain, MonotonicInstant start, const SlotLink& slot)
      : socket_(socket), reader_(std::move(reader)), address_(std::move(address)),
        outbound_(outbound), priority_(priority), config_(config), h_(h), slot_(slot),
        progress_(slot.progress) {
    announced_height_ = chain::chain_tip_height(chain);
    announced_tip_ = chain::hash32_to_hex(chain::chain_tip_hash(chain));
    announced_at_ = start;
    first_message_deadline_ = start + kPriorityFirstMessageWait;
    handshake_deadline_ = start + kInboundHandshakeDeadline;
    priority_deadline_ = start + kPrioritySessionLimit;
    first_seen_ = !priority;
    window_start_ = start;
    state_.reader = &reader_;
  }

  Status run() {
    for (;;) {
      if (stopping()) return {};
      Result<WireMessage> frame = next_peer_frame(reader_, config_.p2p.max_message_bytes, state_);
      if (!frame.ok()) {
        const Error& e = frame.error();
        if (stopping()) return {};
        if (is_read_timeout(e)) {
          // A run saved beside the reading is through before the quiet peer is told anything.
          ORV_TRY(counted(settle_chain_save(config_, socket_, state_)));
          if (priority_ && priority_expired()) return {};
          if (handshake_overdue()) return {};
          ORV_TRY(announce(true));
          continue;
        }
        if (e.kind() == ErrorKind::kUnexpectedEof) return {};
        return std::move(frame).error();
      }
      if (progress_) progress_->heard(h_.now());
      ORV_ASSIGN_OR_RETURN(Next next, handle(std::move(*frame)));
      if (next == Next::kEnd) return {};
      note_handshake();
      // A peer that keeps talking without a Version is held to the deadline as well.
      if (handshake_overdue()) return {};
    }
  }

 private:
  bool stopping() const { return h_.stop.is_set() || process_stop_token().is_set(); }

  bool priority_expired() const {
    const MonotonicInstant now = h_.now();
    return (!first_seen_ && now >= first_message_deadline_) || now >= priority_deadline_;
  }

  bool handshaken() const { return priority_ ? first_seen_ : state_.identified; }

  bool handshake_overdue() const {
    return !outbound_ && !priority_ && !handshaken() && h_.now() >= handshake_deadline_;
  }

  void note_handshake() {
    if (!progress_ || progress_->handshaken.load() || !handshaken()) return;
    const std::string_view node_id = priority_ ? priority_node_id_ : std::string_view(state_.node_id);
    progress_->identified.store(!trimmed(node_id).empty());
    progress_->handshaken.store(true);
  }

  Status reject(std::string_view reason) { return serialize_wire_message(socket_, msg::Reject{std::string(reason)}); }

  // A priority session that breaks a rule is told why and closed; a failed send changes nothing.
  Next reject_and_end(std::string_view reason) {
    (void)reject(reason);
    return Next::kEnd;
  }

  std::optional<Next> apply_priority_rules(const WireMessage& message) {
    saturating_increment(messages_);
    if (messages_ > kPriorityMessageBudget) return reject_and_end(kMessageBudgetExceeded);
    if (!first_seen_) {
      const auto* version = std::get_if<VersionMessage>(&message);
      if (version != nullptr && !is_submit_role(version->role) && moved_to_normal_slot(*version)) {
        return std::nullopt;
      }
      if (version == nullptr || !is_submit_role(version->role)) return reject_and_end(kFirstMessageRequired);
      role_ = trimmed(version->role);
      priority_node_id_ = version->node_id;
    }
    if (!allowed_for_role(role_, message)) {
      return reject_and_end(fmt::format("priority {} session received a disallowed message", role_));
    }
    first_seen_ = true;
    if (std::holds_alternative<msg::SubmitTx>(message)) {
      if (tx_submissions_ >= kPrioritySubmissionBudget) return reject_and_end(kTxSubmissionBudgetExceeded);
      saturating_increment(tx_submissions_);
    } else if (std::holds_alternative<msg::SubmitBlock>(message)) {
      if (block_submissions_ >= kPrioritySubmissionBudget) return reject_and_end(kBlockSubmissionBudgetExceeded);
      saturating_increment(block_submissions_);
    }
    return std::nullopt;
  }

  // An ordinary node that came in on a priority slot because the normal ones were taken: it
  // takes one (another session giving way) when its Version is of this network and not this
  // node's own, and the session goes on as a normal one, with a normal session's opening
  // requests.
  bool moved_to_normal_slot(const VersionMessage& version) {
    if (!slot_.take_normal_slot || version.protocol != kProtocolVersion) return false;
    if (!check_chain_identity(config_, version.network, version.magic, version.genesis_hash).ok()) return false;
    if (is_own_node_id(config_.node.data_dir, version.node_id)) return false;
    if (progress_) {
      // Shown before the move, so that the table never takes the newcomer for a session that
      // has not introduced itself.
      progress_->identified.store(!trimmed(version.node_id).empty());
      progress_->handshaken.store(true);
    }
    if (!slot_.take_normal_slot()) return false;
    priority_ = false;
    first_seen_ = true;
    // Sent before the Version is handled, as a session opened on a normal slot sends them
    // before anything it reads.
    opening_requests_due_ = true;
    return true;
  }

  // Whether a normal session's submit_tx is within the window's allowance.
  bool within_submit_rate() {
    const MonotonicInstant now = h_.now();
    if (now - window_start_ >= kSubmitTxWindow) {
      window_start_ = now;
      window_count_ = 0;
    }
    saturating_increment(window_count_);
    return window_count_ <= kSubmitTxPerWindow;
  }

  Status forget_self_alias() {
    if (!outbound_) return {};
    quarantine_self_alias(config_, address_);
    return forget_peer_address(*h_.peers.peer_set, address_);
  }

  Result<Next> handle(WireMessage message) {
    if (priority_) {
      if (auto verdict = apply_priority_rules(message)) return *verdict;
    } else if (std::holds_alternative<msg::SubmitTx>(message) && !within_submit_rate()) {
      ORV_TRY(reject(kSubmitTxRateLimited));
      return Next::kGoOn;
    }
    if (opening_requests_due_) {
      opening_requests_due_ = false;
      ORV_TRY(send_peer_requests(socket_));
    }
    if (const auto* version = std::get_if<VersionMessage>(&message);
        version != nullptr && is_own_node_id(config_.node.data_dir, version->node_id)) {
      ORV_TRY(forget_self_alias());
      ORV_TRY(reject(kSelfConnectionRejected));
      return Error(fmt::format("self connection rejected for peer alias {}", address_));
    }
    ORV_TRY(counted(
        dispatch_peer_message(config_, address_, std::move(message), socket_, h_.peers, state_, outbound_)));
    ORV_TRY(announce(false));
    return Next::kGoOn;
  }

  // What a dispatch (or a save it left running) brought: blocks and transactions taken in
  // keep the slot; a failure is told to the peer and counts against it, and too many end
  // the session.
  Status counted(const Status& dispatched) {
    if (progress_ && state_.block_deliveries != blocks_counted_) progress_->delivered_block(h_.now());
    if (progress_ && state_.tx_deliveries != txs_counted_) progress_->delivered_tx(h_.now());
    blocks_counted_ = state_.block_deliveries;
    txs_counted_ = state_.tx_deliveries;
    if (dispatched.ok()) return {};
    saturating_increment(invalid_score_);
    ORV_TRY(reject(dispatched.error().full_text()));
    if (invalid_score_ >= config_.p2p.max_peer_errors) return Error(std::string(kInvalidScoreExceeded));
    return {};
  }

  // Tells the peer the local tip when it changed or 4 s after the last time.
  Status announce(bool with_requests) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot_chain(*h_.peers.live_chain));
    const uint32_t height = chain::chain_tip_height(chain);
    std::string tip = chain::hash32_to_hex(chain::chain_tip_hash(chain));
    const MonotonicInstant now = h_.now();
    if (height == announced_height_ && tip == announced_tip_ && now - announced_at_ < kReannounceInterval) {
      return {};
    }
    ORV_TRY(send_local_version(socket_, config_, chain));
    if (!priority_) {
      ORV_TRY(push_blocks_to_peer(socket_, config_.p2p.max_blocks_per_message, *chain.blocks, state_,
                                  h_.peers.runs.get()));
    }
    ORV_TRY(send_tip_inv(socket_, *chain.blocks));
    if (!priority_ && with_requests) ORV_TRY(send_peer_requests(socket_));
    announced_height_ = height;
    announced_tip_ = std::move(tip);
    announced_at_ = now;
    return {};
  }

  platform::TcpSocket& socket_;
  FrameReader reader_;
  std::string address_;
  bool outbound_;
  bool priority_;
  const config::Config& config_;
  const SessionHandles& h_;
  const SlotLink& slot_;
  SessionProgress* progress_;

  uint32_t announced_height_ = 0;
  std::string announced_tip_;
  MonotonicInstant announced_at_;
  MonotonicInstant first_message_deadline_;
  MonotonicInstant priority_deadline_;
  MonotonicInstant handshake_deadline_;
  bool first_seen_ = true;
  bool opening_requests_due_ = false;
  std::string role_;
  std::string priority_node_id_;
  uint32_t messages_ = 0;
  uint32_t tx_submissions_ = 0;
  uint32_t block_submissions_ = 0;
  MonotonicInstant window_start_;
  uint32_t window_count_ = 0;
  uint32_t invalid_score_ = 0;
  PeerSessionState state_;
  // The deliveries of state_ already told to the slot.
  uint64_t blocks_counted_ = 0;
  uint64_t txs_counted_ = 0;
};

}  // namespace

Status run_peer_session(platform::TcpSocket socket, std::string_view address, bool outbound,
                        bool priority, const config::Config& config, const SessionHandles& handles,
                        const SlotLink& slot) {
  OperationContext context;
  context.first_cancel_token = handles.stop;
  context.second_cancel_token = process_stop_token();
  OperationScope scope(context);

  (void)socket.set_nodelay(true);
  ORV_TRY(socket.set_receive_timeout(kSessionReceiveTimeout));
  ORV_TRY(socket.set_send_timeout(kSessionSendTimeout));

  const MonotonicInstant start = handles.now();
  const std::string peer = strip_tcp_scheme(address);
  ActiveEntry active(*handles.active_peers, peer);
  ORV_ASSIGN_OR_RETURN(bool claimed, active.claim());
  if (!claimed) return {};

  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, snapshot_chain(*handles.peers.live_chain));
  ORV_TRY(send_local_version(socket, config, chain));
  if (!priority) ORV_TRY(send_peer_requests(socket));
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket read_handle, socket.duplicate());
  Session session(socket, new_frame_reader(std::move(read_handle)), peer, outbound, priority,
                  config, handles, chain, start, slot);
  return session.run();
}

}  // namespace orv::p2p
