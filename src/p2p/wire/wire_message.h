#pragma once
// The peer messages: one compact JSON object per line, tagged by its "type" member, in 21
// kinds. Every field is required. The variant's alternatives stand in the kinds' fixed order,
// which is also the order the decoder's "unknown variant" text lists them in.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/records.h"
#include "util/result.h"

namespace orv::p2p {

// The twelve fields of a version message: who a peer is.
struct VersionMessage {
  uint32_t protocol = 0;
  std::string network;
  std::string magic;
  std::string user_agent;
  uint32_t height = 0;
  std::string tip_hash;
  std::string work;
  std::string genesis_hash;
  std::string listen_addr;
  std::string node_id;
  std::string role;
  std::string miner_address;
  friend bool operator==(const VersionMessage&, const VersionMessage&) = default;
};

// A peer as this node has seen it (peer_list messages and the peer registry file).
struct P2PObservedPeer {
  std::string node_id;
  std::string observed_addr;
  std::string listen_addr;
  uint32_t height = 0;
  std::string tip_hash;
  std::string user_agent;
  std::string role;
  std::string miner_address;
  uint64_t last_seen_unix = 0;
  friend bool operator==(const P2PObservedPeer&, const P2PObservedPeer&) = default;
};

namespace msg {

#define ORV_WIRE_EQ(T) friend bool operator==(const T&, const T&) = default
struct Inv { uint32_t height = 0; std::string tip_hash; std::string work; ORV_WIRE_EQ(Inv); };
struct GetHeaders { uint32_t from_height = 0; ORV_WIRE_EQ(GetHeaders); };
struct Headers { std::vector<chain::IndexedHeader> headers; ORV_WIRE_EQ(Headers); };
struct GetChain { uint32_t from_height = 0; ORV_WIRE_EQ(GetChain); };
struct Chain { uint32_t start_height = 0; std::vector<chain::Block> blocks; ORV_WIRE_EQ(Chain); };
struct Block { chain::Block block; ORV_WIRE_EQ(Block); };
struct SubmitBlock { uint64_t request_id = 0; chain::Block block; ORV_WIRE_EQ(SubmitBlock); };
struct BlockAck {
  uint64_t request_id = 0;
  std::string block_hash;
  std::string status;
  uint32_t height = 0;
  std::string tip_hash;
  std::string reason;
  ORV_WIRE_EQ(BlockAck);
};
struct Tx { chain::Transaction tx; ORV_WIRE_EQ(Tx); };
struct SubmitTx { uint64_t request_id = 0; chain::Transaction tx; ORV_WIRE_EQ(SubmitTx); };
struct TxAck {
  uint64_t request_id = 0;
  std::string txid;
  std::string status;
  uint32_t height = 0;
  std::string tip_hash;
  std::string reason;
  ORV_WIRE_EQ(TxAck);
};
struct GetMempool { ORV_WIRE_EQ(GetMempool); };
struct Mempool { std::vector<chain::Transaction> txs; ORV_WIRE_EQ(Mempool); };
struct GetAddr { ORV_WIRE_EQ(GetAddr); };
struct Addr { std::vector<std::string> addrs; ORV_WIRE_EQ(Addr); };
struct GetPeerList { ORV_WIRE_EQ(GetPeerList); };
struct PeerList { std::vector<P2PObservedPeer> peers; ORV_WIRE_EQ(PeerList); };
struct Ping { uint64_t nonce = 0; ORV_WIRE_EQ(Ping); };
struct Pong { uint64_t nonce = 0; ORV_WIRE_EQ(Pong); };
struct Reject { std::string reason; ORV_WIRE_EQ(Reject); };
#undef ORV_WIRE_EQ

}  // namespace msg

using WireMessage =
    std::variant<VersionMessage, msg::Inv, msg::GetHeaders, msg::Headers, msg::GetChain,
                 msg::Chain, msg::Block, msg::SubmitBlock, msg::BlockAck, msg::Tx, msg::SubmitTx,
                 msg::TxAck, msg::GetMempool, msg::Mempool, msg::GetAddr, msg::Addr,
                 msg::GetPeerList, msg::PeerList, msg::Ping, msg::Pong, msg::Reject>;

inline constexpr size_t kWireMessageKinds = std::variant_size_v<WireMessage>;

// The "type" names, in variant order.
inline constexpr std::array<std::string_view, kWireMessageKinds> kWireMessageTypeNames = {
    "version", "inv",        "get_headers", "headers",  "get_chain", "chain",   "block",
    "submit_block", "block_ack", "tx",      "submit_tx", "tx_ack",   "get_mempool", "mempool",
    "get_addr", "addr",       "get_peer_list", "peer_list", "ping",  "pong",    "reject"};

inline std::string_view wire_message_type(const WireMessage& message) {
  return kWireMessageTypeNames[message.index()];
}

// The position of kind K in the variant.
template <typename K, size_t I = 0>
constexpr size_t variant_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, WireMessage>, K>) return I;
  else return variant_index<K, I + 1>();
}

inline constexpr std::string_view kMessageTooLarge = "message too large";
// The kinds made of a few numbers and short texts fit what a version probe reads.
inline constexpr uint64_t kSmallWireFrameBytes = 65536;
// A peer list answers with the registry: at most 256 records of nine short members each,
// 2 KiB per record with room to spare.
inline constexpr uint64_t kPeerListFrameBytes = uint64_t{256} * 2048;
// The most bytes a message of this kind may take, refused with kMessageTooLarge before its
// fields are decoded. Blocks, chains, headers, transactions and the mempool are bound only
// by the frame limit.
uint64_t wire_kind_byte_limit(size_t kind);

// Receives the encoded text piece by piece; a failure stops the encoding.
using WireTextSink = std::function<Status(std::string_view)>;

// The compact JSON text of the message, without the line feed.
std::string encode_wire_message(const WireMessage& message);
// The same text handed to `sink` in pieces of a few KiB (lists are cut between elements),
// so that a large message never sits in memory as a whole.
Status encode_wire_message_to(const WireMessage& message, const WireTextSink& sink);
// The text of a chain message with these blocks, written straight from the caller's list.
Status encode_chain_message_to(uint32_t start_height, std::span<const chain::Block> blocks,
                               const WireTextSink& sink);

// Reads one complete JSON text (blanks around it allowed) as a message; the error carries the
// decoder's text.
Result<WireMessage> read_wire_message(std::string_view text);

// The peers of a peer registry file's text: an object whose "peers" member lists them.
Result<std::vector<P2PObservedPeer>> read_peer_registry_text(std::string_view text);

}  // namespace orv::p2p
