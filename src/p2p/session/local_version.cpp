/*
 * Builds what this node sends to a peer about itself and in answer to requests. Sessions send the
 * local Version when they open and again on each announcement; answer_peer_request picks the reply
 * by the kind of message received. Header and chain replies cut the same bounded height range from
 * the block list, while a mempool reply is first chosen and ordered by select_relay_transactions,
 * then shortened by fit_mempool_answer. Nothing is kept between calls: the caller passes in the
 * chain and mempool, and the node id and peer registry are loaded through the data directory.
 */
#include "p2p/session/local_version.h"

#include <algorithm>

#include <simdjson.h>

#include "chain/difficulty.h"
#include "chain/genesis.h"
#include "records/hashing.h"
#include "chain/records_json.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "p2p/transport/deadline_io.h"
#include "p2p/transport/framing.h"
#include "p2p/transport/handshake.h"
#include "p2p/peers/peer_targets.h"
#include "platform/file_ops.h"
#include "mempool/admission.h"
#include "protocols/classification.h"
#include "protocols/pools/pool_share.h"
#include "chain/chain_state.h"
#include "storage/data_dir.h"
#include "util/json_dom.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

std::string hash_hex(const chain::Hash32& h) { return chain::hash32_to_hex(h); }

// Half-open index range into a list of n blocks. With max 500 and n 1200, from 100 gives [100,
// 600) and from 1000 gives [1000, 1200). A start past the end gives the empty range {n, n}, which
// is still a valid subspan offset. Capping max at UINT64_MAX - from keeps the addition from
// wrapping.
std::pair<size_t, size_t> height_range(uint64_t max, size_t n, uint32_t from) {
  if (from >= n) return {n, n};
  uint64_t end = uint64_t{from} + std::min<uint64_t>(max, UINT64_MAX - from);
  return {from, static_cast<size_t>(std::min<uint64_t>(end, n))};
}

}  // namespace

Result<VersionMessage> build_version_message(const config::Config& config,
                                             const chain::ChainState& chain,
                                             std::string_view role) {
  // chain.blocks is dereferenced unchecked, so the caller must pass a state that holds a block
  // list.
  const std::vector<chain::Block>& blocks = *chain.blocks;
  VersionMessage v;
  v.protocol = kProtocolVersion;
  v.network = config.network.name;
  v.magic = config.network.magic;
  v.user_agent = std::string(kLocalUserAgent);
  // Height is the index of the last block, so an empty list and a genesis-only chain both report
  // 0; the all-zero tip hash tells them apart.
  v.height = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  v.tip_hash = blocks.empty() ? std::string(64, '0') : hash_hex(chain::block_header_hash(blocks.back().header));
  Result<std::string> work = chain::compute_chain_work_hex(blocks);
  // Failing to compute the work is tolerated and reported as "0", whereas a failure to build the
  // genesis block or get the node id below abandons the whole message.
  v.work = work.ok() ? std::move(work).value() : "0";
  ORV_ASSIGN_OR_RETURN(chain::Block genesis, chain::build_genesis_block(config));
  v.genesis_hash = hash_hex(chain::block_header_hash(genesis.header));
  v.listen_addr = local_advertised_address(config);
  ORV_ASSIGN_OR_RETURN(v.node_id, local_node_id(config.node.data_dir));
  v.role = std::string(role);
  v.miner_address = local_miner_address(config).value_or(config.mining.miner_address);
  return v;
}

Status send_local_version(platform::TcpSocket& socket, const config::Config& config,
                          const chain::ChainState& chain) {
  ORV_ASSIGN_OR_RETURN(VersionMessage v,
                       build_version_message(config, chain, config.mining.enabled ? "miner" : "node"));
  return serialize_wire_message(socket, WireMessage(std::move(v)));
}

Status send_headers_message(platform::TcpSocket& socket, uint64_t max,
                            std::span<const chain::Block> blocks, uint32_t from) {
  auto [begin, end] = height_range(max, blocks.size(), from);
  msg::Headers headers;
  headers.headers.reserve(end - begin);
  for (size_t h = begin; h < end; ++h) {
    headers.headers.push_back(chain::IndexedHeader{
        static_cast<uint32_t>(h), hash_hex(chain::block_header_hash(blocks[h].header)), blocks[h].header});
  }
  return serialize_wire_message(socket, WireMessage(std::move(headers)));
}

Status send_chain_message(platform::TcpSocket& socket, uint64_t max,
                          std::span<const chain::Block> blocks, uint32_t from) {
  auto [begin, end] = height_range(max, blocks.size(), from);
  const std::span<const chain::Block> answer = blocks.subspan(begin, end - begin);
  return send_within_socket_deadline(socket, [&](MessageWriteBuffer& buffer) -> Status {
    // The encoder hands over the message piece by piece, so the full JSON text is never assembled
    // here; the line feed after it ends the frame.
    ORV_TRY(encode_chain_message_to(from, answer,
                                    [&](std::string_view piece) { return buffer.write(piece); }));
    return buffer.write("\n");
  });
}

std::vector<chain::Transaction> select_relay_transactions(const config::Config& config,
                                                          std::span<const chain::Transaction> txs,
                                                          uint64_t limit) {
  // Sort entry pointing into `txs`, so only the chosen transactions are copied. The key is a
  // parent height for shares and a marker class for the others, which is why the two lists are
  // sorted apart.
  struct Keyed {
    uint32_t key;
    std::string txid;
    const chain::Transaction* tx;
  };
  std::vector<Keyed> shares, others;
  for (const chain::Transaction& tx : txs) {
    if (!mempool::check_vuk_sale_mempool_policy(tx.outputs, config).ok()) continue;
    std::string txid = hash_hex(chain::compute_txid(tx));
    if (chain::is_pool_share_transaction(tx)) {
      const std::optional<protocols::PoolShare> share = protocols::decode_pool_share_marker(tx);
      shares.push_back({share ? share->parent_height : 0xFFFFFFFFu, std::move(txid), &tx});
    } else {
      others.push_back({protocols::classify_marker_transaction(config, tx), std::move(txid), &tx});
    }
  }
  auto by_key = [](const Keyed& a, const Keyed& b) {
    // The txid breaks ties, so the result doesn't depend on the order in which the mempool lists
    // its transactions.
    return a.key != b.key ? a.key < b.key : a.txid < b.txid;
  };
  std::stable_sort(shares.begin(), shares.end(), by_key);
  std::stable_sort(others.begin(), others.end(), by_key);
  // With limit 512 and 1000 others, 128 places are reserved and shares get at most 384, or fewer
  // if the configured share cap is lower. With only 20 others the reserve shrinks to 20, leaving
  // shares up to 492.
  const uint64_t reserve = std::min<uint64_t>(std::max<uint64_t>(limit / 4, 1), others.size());
  const uint64_t share_quota =
      std::min<uint64_t>(limit > reserve ? limit - reserve : 0, config.pools.max_share_txs_per_block);
  const uint64_t take_shares = std::min<uint64_t>(share_quota, shares.size());
  // Places the shares leave unused go to the others: 10 shares under a limit of 512 leave room for
  // 502. The quota keeps take_shares within limit, so the subtraction cannot wrap.
  const uint64_t take_others =
      take_shares >= limit ? 0 : std::min<uint64_t>(limit - take_shares, others.size());
  std::vector<chain::Transaction> out;
  out.reserve(take_shares + take_others);
  for (uint64_t i = 0; i < take_shares; ++i) out.push_back(*shares[i].tx);
  for (uint64_t i = 0; i < take_others; ++i) out.push_back(*others[i].tx);
  return out;
}

std::vector<chain::Transaction> fit_mempool_answer(std::vector<chain::Transaction> txs,
                                                   uint64_t max_message_bytes) {
  // The message's "type" member, brackets and line feed, with room to spare.
  constexpr uint64_t kEnvelopeBytes = 4096;
  // A message limit of 4096 bytes or less leaves no room, and the answer is then an empty list.
  uint64_t left = max_message_bytes > kEnvelopeBytes ? max_message_bytes - kEnvelopeBytes : 0;
  size_t keep = 0;
  for (; keep < txs.size(); ++keep) {
    // The extra byte is for the comma between array elements.
    const uint64_t size = chain::compact_json_size(txs[keep]) + 1;
    // Stops at the first transaction that doesn't fit, without trying smaller ones after it, so
    // the answer stays an unbroken prefix of the relay order.
    if (size > left) break;
    left -= size;
  }
  txs.resize(keep);
  return txs;
}

bool is_official_destination(const config::Config& config, std::string_view address) {
  // The peer targets are the network's seeds and the official seed list less this node's
  // own addresses, so both lists come down to the official seed list.
  const std::string stripped = strip_tcp_scheme(address);
  // Entries are compared as exact text once the scheme is stripped, so a host name does not match
  // its numeric address.
  for (const std::string& entry : official_seed_addresses(config))
    if (strip_tcp_scheme(entry) == stripped) return true;
  return false;
}

Result<AnswerOutcome> answer_peer_request(platform::TcpSocket& socket,
                                          const config::Config& config,
                                          std::span<const chain::Block> blocks,
                                          std::span<const chain::Transaction> mempool,
                                          const WireMessage& message) {
  // Each branch leaves its send result here, so a failed send comes back as an error and kAnswered
  // means the send reported success.
  Status sent;
  if (const auto* m = std::get_if<msg::GetHeaders>(&message)) {
    sent = send_headers_message(socket, config.p2p.max_blocks_per_message, blocks, m->from_height);
  } else if (const auto* m = std::get_if<msg::GetChain>(&message)) {
    sent = send_chain_message(socket, config.p2p.max_blocks_per_message, blocks, m->from_height);
  } else if (std::holds_alternative<msg::GetMempool>(message)) {
    // A configured maximum of 0 still allows one transaction, and 5000 is cut to 512. The count
    // limit is applied first, then the byte limit.
    uint64_t limit = std::min<uint64_t>(std::max<uint64_t>(config.mempool.max_transactions, 1),
                                        kMempoolAnswerCap);
    sent = serialize_wire_message(
        socket, msg::Mempool{fit_mempool_answer(select_relay_transactions(config, mempool, limit),
                                                config.p2p.max_message_bytes)});
  } else if (std::holds_alternative<msg::GetAddr>(message)) {
    sent = serialize_wire_message(socket, msg::Addr{official_seed_addresses(config)});
  } else if (std::holds_alternative<msg::GetPeerList>(message)) {
    Result<std::vector<P2PObservedPeer>> peers = load_peer_registry(config.node.data_dir);
    // A registry that cannot be loaded is answered with an empty list, so the peer still gets its
    // reply and the session carries on.
    sent = serialize_wire_message(
        socket, msg::PeerList{peers.ok() ? std::move(peers).value() : std::vector<P2PObservedPeer>{}});
  } else if (const auto* m = std::get_if<msg::Ping>(&message)) {
    sent = serialize_wire_message(socket, msg::Pong{m->nonce});
  } else {
    return AnswerOutcome::kNothingToAnswer;
  }
  ORV_TRY(sent);
  return AnswerOutcome::kAnswered;
}

}  // namespace orv::p2p
