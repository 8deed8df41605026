// The road of a payment: the wallet builds and signs it, the chain's input checks accept it,
// mempool admission takes it, and the next template carries it.

#include <gtest/gtest.h>

#include "builders/send_builders.h"
#include "chain/script.h"
#include "mempool/admission.h"
#include "mining/block_template.h"
#include "mining/template_fixture.h"
#include "wallet/coin_fixture.h"

namespace orv::builders {
namespace {

TEST(SendToTemplate, BuiltPaymentIsAdmittedAndTakenIntoTheNextTemplate) {
  config::Config config = test::regtest_test_config();
  config.network.address_prefix = "orv";
  const test::TestKey& owner = test::fixed_key(1);
  const test::TestKey& payee = test::fixed_key(2);
  test::ChainBuilder builder(config);
  builder.pay_coinbase_to(owner);
  ASSERT_TRUE(builder.mine_empty_blocks(14, owner).ok());
  chain::ChainState chain = mining::testing::chain_state_of(builder);
  const wallet::WalletFile wallet = wallet::testing::wallet_of({&owner});

  auto tx = build_send_transaction(wallet, chain, config, payee.address("orv"), 100'000, 2'000);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  auto fee = chain::verify_transaction_inputs(*tx, *chain.utxos, chain::chain_next_height(chain),
                                              config);
  ASSERT_TRUE(fee.ok()) << fee.error().full_text();
  EXPECT_EQ(*fee, 2'000u);
  auto admitted = mempool::admit_transaction_to_mempool(chain, *tx, config);
  ASSERT_TRUE(admitted.ok()) << admitted.error().full_text();
  EXPECT_EQ(*admitted, chain::compute_txid(*tx));

  auto t = mining::assemble_block_template(chain, config, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  ASSERT_EQ(t->transactions.size(), 1u);
  EXPECT_EQ(t->transactions[0], *tx);
  EXPECT_EQ(t->coinbase_value, 50 * 100'000'000ull + 2'000);

  // A second payment from the snapshot that now holds the first picks another coin: the
  // selection skips coins the mempool already spends.
  auto again = build_send_transaction(wallet, chain, config, payee.address("orv"), 5'000, 2'000);
  ASSERT_TRUE(again.ok()) << again.error().full_text();
  EXPECT_NE(again->inputs[0].previous_output, tx->inputs[0].previous_output);
}

}  // namespace
}  // namespace orv::builders
