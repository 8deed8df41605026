/*
 * Describes each message record as a constexpr tuple of names paired with member pointers, so that
 * generic code can walk a record without spelling out its members. The encoder applies itself over
 * Table<R>::kFields directly. The helpers at the end serve lookup by text: field_index turns a key
 * into a position, and with_field reaches the member at that position. Both count in tuple order,
 * so a position means something only for the record type it came from.
 */
#pragma once
// Field tables of the peer messages: each kind's fields in declaration order, as member
// pointers. One table drives both the encoder and the decoder. Internal to src/p2p.

#include <array>
#include <tuple>

#include "p2p/wire/wire_message.h"

namespace orv::p2p::wire_fields {

template <typename R, typename M>
struct Field {
  std::string_view name;
  M R::*member;
};

// R and M are deduced from the member pointer: &V::height gives R = VersionMessage and M =
// uint32_t.
template <typename R, typename M>
constexpr Field<R, M> field(std::string_view name, M R::*member) {
  return {name, member};
}

// Left undefined, so that using a record without a table below fails to compile.
template <typename R>
struct Table;

// With no fields given, make_tuple() yields an empty tuple, which is what the kinds without
// members need.
#define ORV_TABLE(R, ...)                                     \
  template <>                                                 \
  struct Table<R> {                                           \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  }

using V = VersionMessage;
ORV_TABLE(V, field("protocol", &V::protocol), field("network", &V::network),
          field("magic", &V::magic), field("user_agent", &V::user_agent),
          field("height", &V::height), field("tip_hash", &V::tip_hash), field("work", &V::work),
          field("genesis_hash", &V::genesis_hash), field("listen_addr", &V::listen_addr),
          field("node_id", &V::node_id), field("role", &V::role),
          field("miner_address", &V::miner_address));
using P = P2PObservedPeer;
// The encoder discards the status of writing a peer entry, which is right only while no member
// here is a list.
ORV_TABLE(P, field("node_id", &P::node_id), field("observed_addr", &P::observed_addr),
          field("listen_addr", &P::listen_addr), field("height", &P::height),
          field("tip_hash", &P::tip_hash), field("user_agent", &P::user_agent),
          field("role", &P::role), field("miner_address", &P::miner_address),
          field("last_seen_unix", &P::last_seen_unix));
ORV_TABLE(msg::Inv, field("height", &msg::Inv::height), field("tip_hash", &msg::Inv::tip_hash),
          field("work", &msg::Inv::work));
ORV_TABLE(msg::GetHeaders, field("from_height", &msg::GetHeaders::from_height));
ORV_TABLE(msg::Headers, field("headers", &msg::Headers::headers));
ORV_TABLE(msg::GetChain, field("from_height", &msg::GetChain::from_height));
// encode_chain_message_to writes these two keys by hand in the same order, so a change here must
// be made there too.
ORV_TABLE(msg::Chain, field("start_height", &msg::Chain::start_height),
          field("blocks", &msg::Chain::blocks));
ORV_TABLE(msg::Block, field("block", &msg::Block::block));
ORV_TABLE(msg::SubmitBlock, field("request_id", &msg::SubmitBlock::request_id),
          field("block", &msg::SubmitBlock::block));
using BA = msg::BlockAck;
ORV_TABLE(BA, field("request_id", &BA::request_id), field("block_hash", &BA::block_hash),
          field("status", &BA::status), field("height", &BA::height),
          field("tip_hash", &BA::tip_hash), field("reason", &BA::reason));
ORV_TABLE(msg::Tx, field("tx", &msg::Tx::tx));
ORV_TABLE(msg::SubmitTx, field("request_id", &msg::SubmitTx::request_id),
          field("tx", &msg::SubmitTx::tx));
using TA = msg::TxAck;
ORV_TABLE(TA, field("request_id", &TA::request_id), field("txid", &TA::txid),
          field("status", &TA::status), field("height", &TA::height),
          field("tip_hash", &TA::tip_hash), field("reason", &TA::reason));
ORV_TABLE(msg::GetMempool);
ORV_TABLE(msg::Mempool, field("txs", &msg::Mempool::txs));
ORV_TABLE(msg::GetAddr);
ORV_TABLE(msg::Addr, field("addrs", &msg::Addr::addrs));
ORV_TABLE(msg::GetPeerList);
ORV_TABLE(msg::PeerList, field("peers", &msg::PeerList::peers));
ORV_TABLE(msg::Ping, field("nonce", &msg::Ping::nonce));
ORV_TABLE(msg::Pong, field("nonce", &msg::Pong::nonce));
ORV_TABLE(msg::Reject, field("reason", &msg::Reject::reason));
#undef ORV_TABLE

template <typename R>
constexpr size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Table<R>::kFields)>>;
}

// The field names of R in declaration order.
template <typename R>
constexpr auto field_names() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      Table<R>::kFields);
}

// Index of `name` among R's fields, or field_count<R>() when it is none of them.
template <typename R>
constexpr size_t field_index(std::string_view name) {
  // For msg::Inv, "height" gives 0, "work" gives 2 and an unlisted name gives 3.
  constexpr auto names = field_names<R>();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return names.size();
}

// Calls fn(member) with the member of field `index` of `record` and returns its result.
template <typename Out, typename R, typename F>
Out with_field(size_t index, R& record, F&& fn) {
  // An index past the last field calls nothing and returns this default value, so Out must be
  // default constructible.
  Out result{};
  size_t i = 0;
  // The members differ in type, so fn must compile for each of them, though it runs only where the
  // counter equals index.
  std::apply([&](const auto&... f) { ((i++ == index ? (void)(result = fn(record.*(f.member))) : (void)0), ...); },
             Table<R>::kFields);
  return result;
}

}  // namespace orv::p2p::wire_fields
