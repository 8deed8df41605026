#pragma once
// A small regtest chain with one transaction of every kind the explorer shows, signed with the
// fixed test keys, and the views' calls over it.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chain/chain_state.h"
#include "config/config.h"
#include "explorer/explorer_index.h"
#include "explorer/explorer_views.h"
#include "support/chain_builder.h"

namespace orv::explorer_test {

// The builder's regtest with names active from height 1 and no peers to ask.
config::Config explorer_test_config();

std::string address_of(const config::Config& config, const test::TestKey& key);

// A signed spend of output `vout` of `from_tx` (holding `value`, paid to `key`): `outputs`,
// then the change back to `key` after `fee`.
chain::Transaction signed_spend(const test::TestKey& key, const chain::Transaction& from_tx,
                                uint32_t vout, uint64_t value, std::vector<chain::TxOut> outputs,
                                uint64_t fee);

chain::TxOut marker_output(const std::string& text, uint64_t value = 0);

struct KindsChain {
  config::Config config;
  chain::ChainState chain;
  // In the block at height 17.
  chain::Transaction spend_with_fee, ons_registration, infusion, melt, library_post, zoviz_vault,
      pool_share;
  // In the block at height 18: spends the payment of `spend_with_fee`.
  chain::Transaction respend;
  // In the mempool: pays key 2.
  chain::Transaction pending;
};

// Heights 1..16 pay key 1; block 17 holds one transaction of each kind; block 18 spends key
// 2's payment; the mempool pays key 2 again.
KindsChain build_kinds_chain();

// Compares the value, written with two-space indents and a final newline, with
// tests/explorer/golden/<name>.json byte for byte; ORV_UPDATE_GOLDEN=1 writes the file instead.
void expect_golden(const std::string& name, const nlohmann::json& value);

// The chain and its incremental index, as the server hands them to a request.
explorer::ExplorerChainView view_of(const config::Config& config, const chain::ChainState& chain);

}  // namespace orv::explorer_test
