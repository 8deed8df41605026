#pragma once
// What this node says about itself and how it answers a peer's requests: the local Version,
// the headers and chain answers (the chain answer streamed straight from the block list),
// the other request answers, the choice of transactions handed to peers, and which
// addresses count as the node's official destinations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "p2p/peers/local_address.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/wire/wire_message.h"
#include "platform/tcp.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}
namespace orv::chain {
struct ChainState;
}

namespace orv::p2p {

inline constexpr std::string_view kLocalUserAgent = "/ORV Rure:1.8.6/";
inline constexpr size_t kMempoolAnswerCap = 512;

Result<VersionMessage> build_version_message(const config::Config& config,
                                             const chain::ChainState& chain,
                                             std::string_view role);
// The local Version with the role "miner" when mining is enabled, else "node".
Status send_local_version(platform::TcpSocket& socket, const config::Config& config,
                          const chain::ChainState& chain);

// Headers of heights [from, min(from + max, n)).
Status send_headers_message(platform::TcpSocket& socket, uint64_t max,
                            std::span<const chain::Block> blocks, uint32_t from);
// The chain message of the same heights, streamed; start_height is `from` even when empty.
Status send_chain_message(platform::TcpSocket& socket, uint64_t max,
                          std::span<const chain::Block> blocks, uint32_t from);

enum class AnswerOutcome { kNothingToAnswer, kAnswered };
// Answers get_headers, get_chain, get_mempool, get_addr, get_peer_list and ping; other kinds
// are left alone.
Result<AnswerOutcome> answer_peer_request(platform::TcpSocket& socket,
                                          const config::Config& config,
                                          std::span<const chain::Block> blocks,
                                          std::span<const chain::Transaction> mempool,
                                          const WireMessage& message);

// At most `limit` transactions in relay order: never one that breaks the second-asset sale
// policy; shares (by the parent height their marker names, then txid; an undecodable share
// after every decodable one) up to the share quota, then the others (by marker class, then
// txid), with a quarter of the limit (at least one place) kept for the others.
std::vector<chain::Transaction> select_relay_transactions(const config::Config& config,
                                                          std::span<const chain::Transaction> txs,
                                                          uint64_t limit);

// The leading transactions of `txs` that one mempool message carries within
// `max_message_bytes` (with a margin for its envelope): a peer refuses a longer frame as "message
// too large" and ends the session, so an answer of large transactions would cut every peer off.
std::vector<chain::Transaction> fit_mempool_answer(std::vector<chain::Transaction> txs,
                                                   uint64_t max_message_bytes);

// A configured boot node or an official seed of the configured network.
bool is_official_destination(const config::Config& config, std::string_view address);

}  // namespace orv::p2p
