/*
 * Hands one transaction to one peer over TCP and reports the outcome as a single PeerResult.
 * submit_transaction_to_peer installs the task's operation context and calls submit, which first
 * tries run_session, a tx-submit session that waits for a TxAck carrying its request id. When that
 * returns an error, run_legacy opens a second connection and sends a plain Tx without reading an
 * answer. Failures become fields of the result and are not returned to the caller.
 */
#include "p2p/delivery/tx_submit.h"

#include <openssl/rand.h>

#include <variant>

#include "p2p/session/local_version.h"
#include "p2p/transport/connect.h"
#include "p2p/transport/framing.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

// Rounds up, so a positive wait below one millisecond becomes 1 ms and not 0; 850.2 ms gives 851.
std::chrono::milliseconds ceil_millis(std::chrono::nanoseconds d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

uint64_t random_request_id() {
  uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // A weak id only risks taking another submission's ack on the same connection.
    id = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return id;
}

// Ignored while waiting for the acknowledgement.
bool is_ignored_kind(const WireMessage& m) {
  return std::holds_alternative<VersionMessage>(m) || std::holds_alternative<msg::Inv>(m) ||
         std::holds_alternative<msg::Headers>(m) || std::holds_alternative<msg::Chain>(m) ||
         std::holds_alternative<msg::BlockAck>(m) || std::holds_alternative<msg::Mempool>(m) ||
         std::holds_alternative<msg::Addr>(m) || std::holds_alternative<msg::PeerList>(m) ||
         std::holds_alternative<msg::Pong>(m);
}

// Gives the peer's TxAck for this request id. A failed connection, a Reject, a failed write and a
// timeout come back as errors, which submit answers with the legacy path. A timeout may come after
// the peer has already taken the transaction, so the peer can see it twice.
Result<msg::TxAck> run_session(const TxSubmitTask& task, uint64_t request_id) {
  const config::Config& config = *task.config;
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket socket,
                       connect_peer(task.address, task.connect_timeout));
  ORV_TRY(socket.set_receive_timeout(std::chrono::milliseconds(kTxAckWait)));
  // The default connect timeout of 850 ms is raised to 2000 ms here; one of 3 s stays 3000 ms.
  ORV_TRY(socket.set_send_timeout(
      std::max(ceil_millis(task.connect_timeout), kMinTxSubmitSendTimeout)));
  ORV_ASSIGN_OR_RETURN(VersionMessage version,
                       build_version_message(config, task.chain, "tx-submit"));
  ORV_TRY(serialize_wire_message(socket, version));
  ORV_TRY(serialize_wire_message(socket, msg::SubmitTx{request_id, task.tx}));
  // The reader takes its own handle, leaving `socket` free for the answers written inside the
  // loop.
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket read_handle, socket.duplicate());
  FrameReader reader = new_frame_reader(std::move(read_handle));

  MonotonicInstant ack_deadline = std::chrono::steady_clock::now() + kTxAckWait;
  const OperationContext& outer = current_operation_context();
  // The caller's deadline can only shorten the wait: with 5 s left there, the loop ends after
  // about 5 s and not 20. It is read before the new scope replaces the current context.
  if (outer.deadline && *outer.deadline < ack_deadline) ack_deadline = *outer.deadline;
  OperationScope scope(OperationContext{ack_deadline, std::nullopt, std::nullopt});

  const std::span<const chain::Block> blocks(*task.chain.blocks);
  const std::span<const chain::Transaction> mempool(*task.chain.mempool);
  while (std::chrono::steady_clock::now() < ack_deadline) {
    Result<WireMessage> frame = read_frame(reader, config.p2p.max_message_bytes);
    if (!frame.ok()) {
      const ErrorKind kind = frame.error().kind();
      // A quiet socket is no failure; the loop condition decides when to give up.
      if (kind == ErrorKind::kTimedOut || kind == ErrorKind::kWouldBlock) continue;
      return std::move(frame).error();
    }
    if (const auto* ack = std::get_if<msg::TxAck>(&*frame)) {
      if (ack->request_id == request_id) return *ack;
      continue;
    }
    if (const auto* reject = std::get_if<msg::Reject>(&*frame))
      return Error("peer rejected tx-submit session: " + reject->reason);
    if (is_ignored_kind(*frame)) continue;
    ORV_TRY(answer_peer_request(socket, config, blocks, mempool, *frame));
  }
  return Error("transaction acknowledgement timeout", ErrorKind::kTimedOut);
}

Status run_legacy(const TxSubmitTask& task) {
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket socket,
                       connect_peer(task.address, task.connect_timeout));
  const auto timeout = ceil_millis(task.connect_timeout);
  ORV_TRY(socket.set_receive_timeout(timeout));
  ORV_TRY(socket.set_send_timeout(timeout));
  ORV_TRY(send_local_version(socket, *task.config, task.chain));
  return serialize_wire_message(socket, msg::Tx{task.tx});
}

PeerResult submit(const TxSubmitTask& task) {
  PeerResult result;
  result.peer = task.address;
  result.official = is_official_destination(*task.config, task.address);
  const uint64_t request_id = random_request_id();
  const chain::Hash32 txid = chain::compute_txid(task.tx);
  const std::string expected_txid = hex_encode(txid.data(), txid.size());

  Result<msg::TxAck> session = run_session(task, request_id);
  if (session.ok()) {
    result.transport = "ack";
    result.height = session->height;
    result.tip_hash = session->tip_hash;
    // An ack with our request id but another txid counts as a rejection; the legacy path is not
    // tried.
    if (session->txid == expected_txid) {
      result.status = session->status;
      result.reason = session->reason;
    } else {
      result.status = "rejected";
      result.reason = "transaction acknowledgement id mismatch: " + session->txid + "; " +
                      session->reason;
    }
    return result;
  }
  const std::string first = session.error().message();
  result.transport = "legacy";
  Status legacy = run_legacy(task);
  if (legacy.ok()) {
    result.status = "legacy_sent";
    // No answer was read, so height and tip are those of the task's own chain, and the reason
    // keeps the session error that led here.
    const chain::Hash32 tip = chain::chain_tip_hash(task.chain);
    result.tip_hash = hex_encode(tip.data(), tip.size());
    result.height = chain::chain_tip_height(task.chain);
    result.reason = first;
  } else {
    result.status = "transport_error";
    result.reason =
        first.empty() ? legacy.error().message() : first + "; legacy fallback: " + legacy.error().message();
  }
  return result;
}

}  // namespace

void submit_transaction_to_peer(TxSubmitTask task, PeerResultChannel::Sender results) {
  OperationScope scope(task.context);
  PeerResult result;
  try {
    result = submit(task);
  } catch (const std::exception& e) {
    // Nothing may leave the thread; the pass still gets its one result.
    result.peer = task.address;
    result.status = "transport_error";
    result.reason = e.what();
  }
  results.send(std::move(result));
}

}  // namespace orv::p2p
