#pragma once
// Regtest chains with mature coins of fixed key 1 and signed spends of them, for template,
// job and builder tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "records/hashing.h"
#include "chain/chain_state.h"
#include "support/chain_builder.h"

namespace orv::mining::testing {

struct Coin {
  chain::OutPoint outpoint;
  chain::CoinRecord record;
};

// A signed spend of `coin` (owned by `owner`) paying its value less `fee` to `to`; `split`
// atoms of it go to a second output so that variants get distinct txids.
inline chain::Transaction signed_spend(const Coin& coin, const test::TestKey& owner,
                                       const test::TestKey& to, uint64_t fee, uint64_t split = 0) {
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{coin.outpoint, {}, 0xFFFFFFFF});
  tx.outputs.push_back(chain::TxOut{coin.record.tx_out.value - fee - split, to.p2pkh()});
  if (split != 0) tx.outputs.push_back(chain::TxOut{split, to.p2pkh()});
  test::sign_input(tx, 0, owner, coin.record.tx_out.script_pubkey);
  return tx;
}

// Output `vout` of `tx` as a coin (for spending a mempool parent).
inline Coin output_of(const chain::Transaction& tx, uint32_t vout) {
  return Coin{chain::OutPoint{chain::compute_txid(tx), vout},
              chain::CoinRecord{tx.outputs[vout], 0, false}};
}

inline chain::ChainState chain_state_of(const test::ChainBuilder& builder,
                                        std::vector<chain::Transaction> mempool = {}) {
  return test::in_memory_chain(builder, std::move(mempool));
}

// The mature coinbase coins of the builder's chain at its next height, oldest first.
inline std::vector<Coin> mature_coins(const test::ChainBuilder& builder) {
  std::vector<Coin> coins;
  const uint32_t next = builder.next_height();
  for (const auto& [op, rec] : builder.utxos()) {
    if (rec.is_coinbase && rec.height + builder.config().consensus.coinbase_maturity <= next - 1 &&
        rec.height > 0) {
      coins.push_back({op, rec});
    }
  }
  std::sort(coins.begin(), coins.end(),
            [](const Coin& a, const Coin& b) { return a.record.height < b.record.height; });
  return coins;
}

}  // namespace orv::mining::testing
