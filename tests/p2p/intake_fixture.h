#pragma once
// Regtest chains with spendable coins for the intake and dispatcher tests, and a save step
// that records what it was given and can be told to fail.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/chain_state.h"
#include "storage/block_connect.h"
#include "support/chain_builder.h"

namespace orv::p2p::testing {

constexpr uint64_t kFee = 1'000'000;

// Saves into memory; `fail` makes the next saves fail with `failure`.
struct RecordingSave {
  int calls = 0;
  bool fail = false;
  std::string failure = "disk full";
  std::vector<chain::ChainState> saved;

  storage::ChainSaver saver() {
    return [this](const config::Config&, const chain::ChainState& chain) -> Status {
      ++calls;
      if (fail) return Error(failure);
      saved.push_back(chain);
      return {};
    };
  }
};

// A chain of `height` blocks whose coinbases pay key 1, so that spends from key 1 are valid
// once the chain is past coinbase maturity.
inline test::ChainBuilder spendable_chain(uint32_t height) {
  test::ChainBuilder builder(test::regtest_test_config());
  EXPECT_TRUE(builder.mine_empty_blocks(height, test::fixed_key(1)).ok());
  return builder;
}

// `count` distinct valid spends on top of `builder`'s chain, none of them mined.
inline std::vector<chain::Transaction> spends(const test::ChainBuilder& builder, size_t count,
                                              uint8_t payee = 3) {
  test::ChainBuilder scratch = builder;
  std::vector<chain::Transaction> txs;
  for (size_t i = 0; i < count; ++i) {
    auto tx = scratch.add_spend(test::fixed_key(1), test::fixed_key(payee), 10'000 + i, kFee);
    EXPECT_TRUE(tx.ok());
    if (tx.ok()) txs.push_back(*tx);
  }
  return txs;
}

}  // namespace orv::p2p::testing
