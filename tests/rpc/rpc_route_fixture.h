/*
 * Builds the chain, the live node entry and both server states that the RPC tests share, and turns
 * a method, target and body into an answer without a socket. SetUp() settles the configuration and
 * mines the blocks before start_node() commits them and creates the servers. The embedded server
 * holds the same entry as node_, so a change made there under its mutex is seen by the next
 * request; the standalone server is given no entry.
 */
#pragma once
// A regtest node for the route tests: a committed chain in a scratch data directory, its live
// entry registered as the node's, and a server state in each mode over it. Requests go
// straight to the route table.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "chain/chain_state.h"
#include "records/address.h"
#include "rpc/rpc_request.h"
#include "rpc/rpc_routes.h"
#include "rpc/rpc_server.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/readonly_load.h"
#include "storage/commit_fixture.h"
#include "storage/live_registry.h"
#include "support/chain_builder.h"

namespace orv::rpc::testing {

// The miner's key receives the coinbases and so signs the spends in the tests; the payee's key
// stands for the other party.
inline const test::TestKey& miner_key() { return test::fixed_key(1); }
inline const test::TestKey& payee_key() { return test::fixed_key(2); }

class RpcRouteTest : public storage::testing::CommitTest {
 protected:
  void SetUp() override {
    config_.network.address_prefix = "orv";
    config_.p2p.enabled = false;
    config_.rpc.enabled = true;
    config_.rpc.job_ttl_secs = 120;
    config_.rpc.max_template_batch = 8;
    config_.rpc.max_cached_jobs = 64;
    builder_.pay_coinbase_to(miner_key());
    // Twelve blocks on top of the first one put the tip at height 12.
    ASSERT_TRUE(builder_.mine_empty_blocks(12, miner_key()).ok());
    start_node(storage::testing::chain_of(config_, builder_.blocks(), builder_.utxos()));
  }

  // Commits `chain` and serves it as the node's live chain.
  void start_node(chain::ChainState chain) {
    // The commit must come before the move on the next line, which leaves `chain` without its
    // contents.
    ASSERT_TRUE(storage::save_chain(config_, chain).ok());
    node_ = std::make_shared<storage::LiveChainEntry>(std::move(chain));
    ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(paths_.data_dir, node_).ok());
    embedded_ = std::make_unique<RpcServerState>(config_, "token", std::vector<AllowedCidr>{}, node_);
    standalone_ = std::make_unique<RpcServerState>(config_, "token", std::vector<AllowedCidr>{},
                                                   nullptr);
  }

  // Copies the state under the lock, so a test can go on reading it without holding up the routes.
  chain::ChainState live_chain() {
    auto guard = node_->mutex.lock();
    return node_->chain;
  }

  std::string payee_address() const {
    // The prefix has to equal the address_prefix set in SetUp().
    return chain::address_to_string(payee_key().address("orv"));
  }

  static RpcAnswer call(RpcServerState& state, std::string method, std::string target,
                        std::string body = {}) {
    RpcRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.body = std::move(body);
    Result<RpcAnswer> answer = route_rpc_request(state, request);
    if (!answer.ok()) {
      // The exchange's own mapping of route failures.
      const std::string& m = answer.error().message();
      nlohmann::json body_json = nlohmann::json::object();
      // The wanted method follows the 19 characters of the prefix, so "method_not_allowed:POST"
      // gives expected "POST".
      if (m.rfind("method_not_allowed:", 0) == 0) {
        body_json["error"] = "method_not_allowed";
        body_json["expected"] = m.substr(19);
        return RpcAnswer(405, std::move(body_json));
      }
      // Any other failure becomes a 500 with its message as the detail.
      body_json["detail"] = m;
      body_json["error"] = "internal_error";
      return RpcAnswer(500, std::move(body_json));
    }
    return std::move(answer).value();
  }
  // Shorthand for the embedded server; standalone requests name their state through call().
  RpcAnswer get(std::string target) { return call(*embedded_, "GET", std::move(target)); }
  RpcAnswer post(std::string target, std::string body) {
    return call(*embedded_, "POST", std::move(target), std::move(body));
  }

  std::shared_ptr<storage::LiveChainEntry> node_;
  std::unique_ptr<RpcServerState> embedded_;
  std::unique_ptr<RpcServerState> standalone_;
};

}  // namespace orv::rpc::testing
