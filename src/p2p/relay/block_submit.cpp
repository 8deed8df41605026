/*
 * Submits one block to one peer and turns the outcome into a single result on the relay's channel.
 * The entry point installs the task's context, then a session sends the block and reads frames
 * until an acknowledgement with its own request id arrives. A session can end with a result, which
 * is reported; with nothing, which leads to a plain announcement over a second connection; or with
 * an error, which is reported without another attempt. A peer that is behind gets part of the
 * local chain and the same submission again, at most once per session.
 */
#include "p2p/relay/block_submit.h"

#include <openssl/rand.h>

#include <algorithm>
#include <variant>

#include "config/config.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/session/dispatch.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/connect.h"
#include "p2p/transport/framing.h"
#include "p2p/transport/handshake.h"
#include "p2p/wire/peer_text.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

uint64_t random_request_id() {
  uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // A weak id only risks taking another submission's ack on the same connection.
    id = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return id;
}

std::string header_hash_hex(const chain::Block& block) {
  const chain::Hash32 hash = chain::block_header_hash(block.header);
  return hex_encode(hash.data(), hash.size());
}

uint32_t local_tip_height(const chain::ChainState& chain) {
  return chain::chain_tip_height(chain);
}

std::string local_tip_hash(const chain::ChainState& chain) {
  const chain::Hash32 tip = chain::chain_tip_hash(chain);
  return hex_encode(tip.data(), tip.size());
}

// A connection to the task's peer with these timeouts, introduced with the "block-submit" role.
Result<platform::TcpSocket> open_block_submit_connection(const BlockSubmitTask& task,
                                                         std::chrono::milliseconds receive,
                                                         std::chrono::milliseconds send) {
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket socket,
                       connect_peer(strip_tcp_scheme(task.address), kBlockSubmitConnectTimeout));
  ORV_TRY(socket.set_receive_timeout(receive));
  ORV_TRY(socket.set_send_timeout(send));
  ORV_ASSIGN_OR_RETURN(VersionMessage version,
                       build_version_message(*task.config, task.chain, "block-submit"));
  ORV_TRY(serialize_wire_message(socket, version));
  return socket;
}

// How a session ended: an acknowledgement to report, or none (go to the legacy delivery).
struct SessionEnd {
  std::optional<BlockRelayPeerResult> result;
};

// Headers and blocks from `start` to the local tip, in batches of max_blocks_per_message.
Status push_chain_range(platform::TcpSocket& socket, const config::Config& config,
                        std::span<const chain::Block> blocks, uint32_t start, uint32_t tip) {
  // A configured 0 is raised to 1, since a step of 0 would keep the loop at `start` for good. With
  // start 100, tip 250 and step 64 the batches begin at 100, 164 and 228; a start above the tip
  // sends nothing.
  const uint64_t step = std::max<uint64_t>(config.p2p.max_blocks_per_message, 1);
  // The counter has 64 bits so that adding the step near the top of the 32-bit range cannot wrap
  // round to a low height.
  for (uint64_t from = start; from <= tip; from += step) {
    const auto at = static_cast<uint32_t>(from);
    ORV_TRY(send_headers_message(socket, step, blocks, at));
    ORV_TRY(send_chain_message(socket, step, blocks, at));
  }
  return {};
}

// An empty SessionEnd sends the caller on to the legacy delivery, while an error ends the work on
// this peer. The result's peer and official flag are left for submit to fill in.
Result<SessionEnd> run_session(const BlockSubmitTask& task, uint64_t request_id,
                               const std::string& block_hash) {
  const config::Config& config = *task.config;
  const std::vector<chain::Block>& blocks = *task.chain.blocks;
  const uint32_t tip = local_tip_height(task.chain);

  ORV_ASSIGN_OR_RETURN(platform::TcpSocket socket,
                       open_block_submit_connection(task, kBlockSubmitReceiveTimeout,
                                                    kBlockSubmitSendTimeout));
  ORV_TRY(serialize_wire_message(socket, msg::SubmitBlock{request_id, task.block}));
  // The reader owns a duplicated handle because the session keeps writing through `socket` between
  // reads: answers, the push and the second submission.
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket read_handle, socket.duplicate());
  FrameReader reader = new_frame_reader(std::move(read_handle));

  MonotonicInstant window = std::chrono::steady_clock::now() + kBlockAckWindow;
  std::optional<std::string> push_transport;
  for (;;) {
    const MonotonicInstant now = std::chrono::steady_clock::now();
    if (now >= window) return SessionEnd{};
    // The relay's deadline and stop signal end the session, not just one read.
    if (Result<std::chrono::nanoseconds> left = operation_time_remaining(window); !left.ok())
      return std::move(left).error();
    // The window is a deadline for this read alone: the scope closes with the lambda, so answering
    // a request or pushing blocks afterwards runs under the relay's context again.
    Result<WireMessage> frame = [&] {
      OperationScope scope(OperationContext{window, std::nullopt, std::nullopt});
      return read_frame(reader, config.p2p.max_message_bytes);
    }();
    if (!frame.ok()) {
      const ErrorKind kind = frame.error().kind();
      // A read that ran out of time decides nothing itself; the checks at the top of the loop tell
      // a quiet peer from a spent window or a spent relay.
      if (kind == ErrorKind::kTimedOut || kind == ErrorKind::kWouldBlock) continue;
      if (kind == ErrorKind::kUnexpectedEof) return SessionEnd{};
      return std::move(frame).error();
    }
    if (const auto* v = std::get_if<VersionMessage>(&*frame)) {
      if (v->protocol != kProtocolVersion)
        return Error("unsupported protocol " + std::to_string(v->protocol));
      ORV_TRY(check_chain_identity(config, v->network, v->magic, v->genesis_hash));
      continue;
    }
    if (std::holds_alternative<msg::Reject>(*frame)) return SessionEnd{};
    const auto* ack = std::get_if<msg::BlockAck>(&*frame);
    if (ack == nullptr || ack->request_id != request_id) {
      Result<AnswerOutcome> answered =
          answer_peer_request(socket, config, blocks, *task.chain.mempool, *frame);
      if (!answered.ok()) return std::move(answered).error();
      continue;
    }
    BlockRelayPeerResult result;
    result.transport = push_transport.value_or("ack");
    result.height = ack->height;
    result.tip_hash = sanitize_peer_text(ack->tip_hash);
    // An answer about another block proves nothing for this one, whatever its status says, so it
    // is reported as rejected and loses the push transport.
    if (ack->block_hash != block_hash) {
      result.transport = "ack";
      result.status = "rejected";
      result.reason = "acknowledgement hash mismatch: " + sanitize_peer_text(ack->block_hash) +
                      "; " + sanitize_peer_text(ack->reason);
      return SessionEnd{std::move(result)};
    }
    // Only the first stale answer from a peer below the local tip starts a push; `push_transport`
    // doubles as the once-only flag. A second one, or one from a peer at the local height or
    // above, falls through and is reported as it stands.
    if (ack->status == "stale_parent" && !push_transport && ack->height < tip) {
      const StaleParentPush push = plan_stale_parent_push(blocks, ack->height, ack->tip_hash);
      ORV_TRY(push_chain_range(socket, config, blocks, push.start, tip));
      // The request id stays the same, so the check above matches the second acknowledgement too.
      ORV_TRY(serialize_wire_message(socket, msg::SubmitBlock{request_id, task.block}));
      push_transport = push.transport;
      window = std::chrono::steady_clock::now() + kBlockAckWindowAfterPush;
      continue;
    }
    result.status = sanitize_peer_text(ack->status);
    result.reason = sanitize_peer_text(ack->reason);
    return SessionEnd{std::move(result)};
  }
}

// Writes without reading a reply, so success means the messages were written, not that the peer
// took the block. With a tip of 1000, headers and blocks start at 872; a tip below 128 starts them
// at 0.
Status run_legacy(const BlockSubmitTask& task) {
  const config::Config& config = *task.config;
  const std::vector<chain::Block>& blocks = *task.chain.blocks;
  const uint32_t tip = local_tip_height(task.chain);
  ORV_ASSIGN_OR_RETURN(platform::TcpSocket socket,
                       open_block_submit_connection(task, kLegacyReceiveTimeout, kLegacySendTimeout));
  ORV_TRY(serialize_wire_message(socket, msg::Block{task.block}));
  ORV_TRY(send_tip_inv(socket, blocks));
  const uint32_t from = tip >= kLegacyChainDepth ? tip - kLegacyChainDepth : 0;
  ORV_TRY(send_headers_message(socket, config.p2p.max_blocks_per_message, blocks, from));
  return send_chain_message(socket, config.p2p.max_blocks_per_message, blocks, from);
}

BlockRelayPeerResult submit(const BlockSubmitTask& task) {
  BlockRelayPeerResult result;
  result.peer = task.address;
  result.official = is_official_destination(*task.config, task.address);
  const std::string block_hash = header_hash_hex(task.block);

  Result<SessionEnd> session = run_session(task, random_request_id(), block_hash);
  // A failed connect lands here too, so an unreachable peer is not dialled a second time.
  if (!session.ok()) {
    // A session that failed gets no legacy delivery: the peer answered, just not well.
    const std::string text = session.error().full_text();
    result.transport = "ack";
    result.status = classify_block_submit_error(text);
    result.reason = text;
    return result;
  }
  if (session->result) {
    BlockRelayPeerResult& got = *session->result;
    got.peer = result.peer;
    got.official = result.official;
    return got;
  }
  result.transport = "legacy";
  Status legacy = run_legacy(task);
  if (legacy.ok()) {
    result.status = "legacy_sent";
    result.tip_hash = local_tip_hash(task.chain);
    result.height = local_tip_height(task.chain);
  } else {
    result.status = "transport_error";
    result.reason = legacy.error().full_text();
  }
  return result;
}

}  // namespace

StaleParentPush plan_stale_parent_push(const std::vector<chain::Block>& blocks,
                                       uint32_t ack_height, std::string_view ack_tip) {
  StaleParentPush push;
  // `blocks` is indexed by height. A peer tip at 900 that matches the local block starts the push
  // at 901; an unknown tip at 900 starts it at 868, which covers a short fork. A height beyond the
  // local chain also takes the overlap branch.
  if (ack_height < blocks.size() && header_hash_hex(blocks[ack_height]) == ack_tip) {
    push.start = ack_height + 1;
    push.transport = "ack_after_suffix";
  } else {
    push.start = ack_height >= kStaleParentOverlap ? ack_height - kStaleParentOverlap : 0;
    push.transport = "ack_after_overlap";
  }
  const uint32_t tip = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  const uint32_t floor = tip >= kStaleParentPushDepth ? tip - kStaleParentPushDepth : 0;
  // The floor wins over both choices: with a local tip of 10000, a matching peer at 2000 gets
  // blocks from 5904, not 2001, and the transport stays "ack_after_suffix".
  push.start = std::max(push.start, floor);
  return push;
}

std::string classify_block_submit_error(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters are folded, so the match does not depend on the locale: "Timed Out" yields
  // "timeout".
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (std::string_view word : {"timed out", "timeout", "would block"})
    if (lower.find(word) != std::string::npos) return "timeout";
  return "transport_error";
}

void submit_block_to_peer(BlockSubmitTask task, PeerResultChannel::Sender results) {
  OperationScope scope(task.context);
  BlockRelayPeerResult result;
  try {
    result = submit(task);
  } catch (const std::exception& e) {
    // Nothing may leave the thread; the relay still gets its one result.
    result = BlockRelayPeerResult{};
    result.peer = task.address;
    result.transport = "ack";
    result.status = "transport_error";
    result.reason = e.what();
  }
  results.send(std::move(result));
}

}  // namespace orv::p2p
