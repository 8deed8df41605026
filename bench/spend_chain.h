#pragma once
// A valid chain whose blocks carry distinct signed spends, so that validation does its real
// work: after the coinbases mature, one block funds `spenders` fixed keys (numbers 10 up),
// and every later block has each of them pay its whole balance to itself. With `fan_out`,
// every later block also has the miner pay that many new coins to key 200, which never
// spends them: the coin set grows by about `fan_out` a block.

#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

#include "support/chain_builder.h"

namespace orv::bench {

// The builder holding `blocks` blocks, genesis counted. Aborts when the chain cannot be built.
inline test::ChainBuilder spend_chain(config::Config config, size_t blocks, int spenders,
                                      int fan_out = 0) {
  test::ChainBuilder b(std::move(config));
  const auto& miner = test::fixed_key(1);
  if (!b.mine_empty_blocks(b.config().consensus.coinbase_maturity + 1, miner).ok()) std::abort();
  std::vector<std::pair<const test::TestKey*, uint64_t>> payees;
  for (int i = 0; i < spenders; ++i) payees.push_back({&test::fixed_key(static_cast<uint8_t>(10 + i)), 100'000'000});
  if (!b.add_payments(miner, payees).ok()) std::abort();
  if (!b.mine_block().ok()) std::abort();
  const std::vector<std::pair<const test::TestKey*, uint64_t>> kept(
      static_cast<size_t>(fan_out), {&test::fixed_key(200), 1'000'000});
  while (b.blocks().size() < blocks) {
    if (fan_out > 0 && !b.add_payments(miner, kept).ok()) std::abort();
    for (int i = 0; i < spenders; ++i) {
      const auto& key = test::fixed_key(static_cast<uint8_t>(10 + i));
      if (!b.add_spend(key, key, b.balance(key)).ok()) std::abort();
    }
    if (!b.mine_block().ok()) std::abort();
  }
  return b;
}

}  // namespace orv::bench
