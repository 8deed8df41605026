#pragma once
// The read-only query routes: tip and status, one block, one transaction, the mempool, the
// mining status and the mining statistics. Each handler takes one chain snapshot, builds its
// document from it and changes nothing.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chain/chain_state.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::rpc {

struct RpcServerState;

// The program version every service document reports.
inline constexpr const char* kRpcVersion = "1.8.6";

// The chain the routes read: the embedded node's live chain copied under its lock (its
// lists shared, nothing copied; "chain mutex poisoned" after a failed holder), or in
// standalone mode the committed chain through load_chain_snapshot, read again only when the
// committed pointer names another commit.
Result<chain::ChainState> rpc_chain_snapshot(RpcServerState& state);

// A block and a transaction as the RPC writes them: hashes as hash text, scripts as arrays
// of byte numbers, keys in ascending byte order.
nlohmann::json block_json_value(const chain::Block& block);
nlohmann::json transaction_json_value(const chain::Transaction& tx);

// The documents, from a snapshot's lists. The tip document fails with "chain has no blocks".
Result<nlohmann::json> chain_tip_json(const RpcServerState& state,
                                      const std::vector<chain::Block>& blocks,
                                      const std::vector<chain::Transaction>& mempool);
// `identifier` is a height (an unsigned decimal) or a block hash.
Result<nlohmann::json> chain_block_json(std::string_view identifier,
                                        const std::vector<chain::Block>& blocks);
// Confirmed first, then the mempool, else a "not_found" document; never fails.
nlohmann::json chain_tx_json(const chain::Hash32& txid, const std::vector<chain::Block>& blocks,
                             const std::vector<chain::Transaction>& mempool);
// The first `limit` mempool transactions in stored order.
nlohmann::json mempool_json(uint64_t limit, const std::vector<chain::Transaction>& mempool);

// The route handlers, each on one snapshot (the statistics take a second one on a miss).
Result<nlohmann::json> handle_chain_tip_request(RpcServerState& state);
Result<nlohmann::json> handle_chain_block_request(RpcServerState& state,
                                                  std::string_view identifier);
Result<nlohmann::json> handle_chain_tx_request(RpcServerState& state, std::string_view identifier);
Result<nlohmann::json> handle_mempool_request(RpcServerState& state, uint64_t limit);
Result<nlohmann::json> handle_mining_status_request(RpcServerState& state);
// `window` is 1..4096. Repeated requests on an unchanged tip are answered from the
// statistics cache of at most 16 windows.
Result<nlohmann::json> handle_mining_stats_request(RpcServerState& state, uint64_t window);

}  // namespace orv::rpc
