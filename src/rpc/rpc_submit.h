#pragma once
// The two state-changing routes: POST /rpc/v1/mining/submit-block turns a solved cached job
// into a block on the embedded node's chain and relays it; POST /rpc/v1/tx/submit admits a
// signed transaction, records it in the durable outbox and delivers it once. Neither holds a
// lock while the network is contacted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "p2p/delivery/delivery.h"
#include "p2p/relay/block_relay.h"
#include "records/records.h"
#include "rpc/rpc_request.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::rpc {

struct RpcServerState;

// A submit-block body: {"job_id", "nonce"} in any order (other members ignored, each known
// one at most once) or [job_id, nonce]; the nonce a JSON integer of 32 bits.
struct SubmitBlockRequest {
  std::string job_id;
  uint32_t nonce = 0;
};
// Fails with "invalid submit-block JSON" alone: the reader's own words are not passed on.
Result<SubmitBlockRequest> parse_submit_block_request(std::string_view body);

// A tx-submit body: one JSON value, the transaction itself or an object whose "transaction"
// member holds it. Fails with "invalid tx-submit JSON" (not one JSON value) or "invalid
// transaction object" (not a transaction: types, missing or repeated members, ranges).
Result<chain::Transaction> parse_tx_submit_body(std::string_view body);

// The whole answer of the route; a failure is answered 500 by the exchange.
Result<RpcAnswer> handle_submit_block_request(RpcServerState& state, std::string_view body);
Result<RpcAnswer> handle_tx_submit_request(RpcServerState& state, std::string_view body);

// Why a local admission failed: a rule refused the transaction, or the node could not keep
// it (the chain save failed, the chain lock is poisoned).
enum class AdmissionFault { kRejected, kStorage };

// Under the node chain lock: "already_confirmed" (in a block after genesis), "already_known"
// (in the mempool), or "accepted" once admitted to a copy, the copy saved and only then
// installed. On failure the shared chain is unchanged and `fault` says why.
Result<std::string> admit_submitted_transaction(RpcServerState& state,
                                                const chain::Transaction& tx,
                                                AdmissionFault* fault = nullptr);

// The report with its keys in ascending byte order; never fails.
nlohmann::json delivery_report_json(const p2p::DeliveryReport& report);

// The network steps of the two routes, replaceable for tests; empty members mean the node's
// own.
struct RpcSubmitNetwork {
  // One recorded delivery pass (the node's: 16 destinations, outcome written to the outbox).
  std::function<Result<p2p::DeliveryReport>(const config::Config&, const chain::Transaction&)>
      deliver_transaction;
  // Whether the direct peers still stand on the parent (height, hash) within the budget.
  std::function<Status(const config::Config&, uint32_t, const chain::Hash32&,
                       std::chrono::milliseconds)>
      peer_quorum;
  // The relay of a block this node just connected.
  std::function<Result<p2p::BlockRelayReport>(const config::Config&, const chain::Block&)>
      relay_block;
};

// Installs `network` for as long as the object lives (tests only; not thread-safe against
// running requests).
class ScopedRpcSubmitNetwork {
 public:
  explicit ScopedRpcSubmitNetwork(RpcSubmitNetwork network);
  ~ScopedRpcSubmitNetwork();
  ScopedRpcSubmitNetwork(const ScopedRpcSubmitNetwork&) = delete;
  ScopedRpcSubmitNetwork& operator=(const ScopedRpcSubmitNetwork&) = delete;

 private:
  RpcSubmitNetwork previous_;
};

// The network steps in force.
RpcSubmitNetwork rpc_submit_network();

}  // namespace orv::rpc
