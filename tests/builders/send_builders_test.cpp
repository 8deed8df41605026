/*
 * Checks plain payments and mining candidates. The payment tests fill a snapshot with coins, build
 * a payment and compare its outputs, fee or error text, with the limits on amount plus fee and the
 * choice of the change key as the main subjects. The candidate test builds two blocks from one
 * chain state with different extra nonces, then turns one into the other to show that nothing else
 * differs.
 */
#include "builders/send_builders.h"

#include <gtest/gtest.h>

#include <optional>

#include "records/amount.h"
#include "records/hashing.h"
#include "chain/script.h"
#include "mining/block_template.h"
#include "mining/template_fixture.h"
#include "util/clock.h"
#include "util/environment.h"
#include "wallet/coin_fixture.h"

namespace orv::builders {
namespace {

using wallet::testing::Snapshot;
using wallet::testing::wallet_of;

const test::TestKey& owner() { return test::fixed_key(1); }
const test::TestKey& payee() { return test::fixed_key(2); }

class SendBuilderTest : public ::testing::Test {
 protected:
  SendBuilderTest() {
    config_ = test::regtest_test_config();
    config_.network.address_prefix = "orv";
  }
  config::Config config_;
};

TEST_F(SendBuilderTest, AmountLimitsAndTheirOrder) {
  wallet::WalletFile wallet = wallet_of({&owner()});
  Snapshot snap(30);
  // One coin of the largest allowed amount, so the limit cases cannot fail for lack of money.
  snap.add_coin(owner(), chain::kMaxMoney);
  const chain::Address to = payee().address("orv");
  struct Case {
    uint64_t amount, fee;
    const char* error;
  };
  // A null error marks the case that must succeed. Amount plus fee may reach kMaxMoney but not
  // pass it. UINT64_MAX + 1 would wrap to 0 and 5 + UINT64_MAX to 4, both harmless-looking sums,
  // so the overflow has to be caught before the limit is compared.
  const Case cases[] = {
      {chain::kMaxMoney - 10, 10, nullptr},
      {chain::kMaxMoney - 10, 11, "amount exceeds MAX_MONEY"},
      {chain::kMaxMoney + 1, 0, "amount exceeds MAX_MONEY"},
      {UINT64_MAX, 1, "amount overflow"},
      {5, UINT64_MAX, "amount overflow"},
  };
  for (const Case& c : cases) {
    auto tx = build_send_transaction(wallet, snap.chain(), config_, to, c.amount, c.fee);
    if (!c.error) {
      ASSERT_TRUE(tx.ok()) << tx.error().full_text();
      ASSERT_EQ(tx->outputs.size(), 1u);  // the whole coin: no change
      auto fee = chain::verify_transaction_inputs(*tx, *snap.chain().utxos, 31, config_);
      ASSERT_TRUE(fee.ok()) << fee.error().full_text();
      EXPECT_EQ(*fee, c.fee);
    } else {
      ASSERT_FALSE(tx.ok());
      EXPECT_EQ(tx.error().full_text(), c.error) << c.amount << " " << c.fee;
    }
  }
  // Another network's recipient fails before any coin is looked at.
  Snapshot empty(30);
  auto foreign = build_send_transaction(wallet, empty.chain(), config_, payee().address("tst"), 1, 1);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().full_text(), "recipient network mismatch");
}

TEST_F(SendBuilderTest, ChangeGoesToTheDefaultKeyAndNeedsOne) {
  const test::TestKey& other = test::fixed_key(3);
  // The default is index 1, the key that does not own the coin, so change sent back to the spender
  // would be noticed. 10,000 - 6,000 - 100 leaves 3,900.
  wallet::WalletFile wallet = wallet_of({&owner(), &other}, 1);
  Snapshot snap(30);
  snap.add_coin(owner(), 10'000);
  auto tx = build_send_transaction(wallet, snap.chain(), config_, payee().address("orv"), 6000, 100);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  ASSERT_EQ(tx->outputs.size(), 2u);
  EXPECT_EQ(tx->outputs[0], (chain::TxOut{6000, payee().p2pkh()}));
  EXPECT_EQ(tx->outputs[1], (chain::TxOut{3900, other.p2pkh()}));
  EXPECT_EQ(tx->version, 1u);
  EXPECT_EQ(tx->locktime, 0u);
  EXPECT_EQ(tx->inputs[0].sequence, 0xFFFFFFFFu);
  EXPECT_TRUE(chain::verify_transaction_inputs(*tx, *snap.chain().utxos, 31, config_).ok());

  // Index 7 is past the two keys. The error says the wallet is empty although the coin is still
  // there: what is missing is a key for the change.
  wallet.default_index = 7;
  auto no_default = build_send_transaction(wallet, snap.chain(), config_, payee().address("orv"), 6000, 100);
  ASSERT_FALSE(no_default.ok());
  EXPECT_EQ(no_default.error().full_text(), "wallet empty");
  // 9,900 + 100 uses up the coin, so the same bad index does no harm.
  auto exact = build_send_transaction(wallet, snap.chain(), config_, payee().address("orv"), 9900, 100);
  ASSERT_TRUE(exact.ok()) << exact.error().full_text();
  EXPECT_EQ(exact->outputs.size(), 1u);
}

TEST(MiningCandidate, ExtraNoncesChangeOnlyCoinbaseAndMerkleRoot) {
  config::Config config = test::regtest_test_config();
  test::ChainBuilder builder(config);
  builder.pay_coinbase_to(owner());
  ASSERT_TRUE(builder.mine_empty_blocks(14, owner()).ok());
  const auto coins = mining::testing::mature_coins(builder);
  const chain::Transaction spend = mining::testing::signed_spend(coins[0], owner(), payee(), 500);
  const chain::ChainState chain = mining::testing::chain_state_of(builder, {spend});
  // One clock reading for both, so that a second boundary between them cannot change a time.
  std::optional<ScopedEnvironment> env(std::in_place, [](Environment& e) {
    // The factor is int64_t because the product, 1.8 x 10^18, fits 64 bits but would overflow a
    // 32-bit int.
    e.wall_clock = std::make_shared<ManualClock>(int64_t{1'800'000'000} * 1'000'000'000);
  });
  auto zero = build_mining_candidate(chain, config, payee().address("orv"), 0);
  auto one = build_mining_candidate(chain, config, payee().address("orv"), 1);
  env.reset();
  ASSERT_TRUE(zero.ok() && one.ok());
  ASSERT_EQ(zero->transactions.size(), 2u);
  EXPECT_EQ(zero->transactions[1], spend);
  // The two coinbases pay the same outputs but are not equal, so the extra nonce sits outside the
  // outputs. The changed coinbase in turn changes the merkle root.
  EXPECT_EQ(zero->transactions[0].outputs, one->transactions[0].outputs);
  EXPECT_NE(zero->transactions[0], one->transactions[0]);
  EXPECT_NE(zero->header.merkle_root, one->header.merkle_root);
  // Starts from a copy of the second candidate and takes over the coinbase and merkle root of the
  // first. Equality then covers the remaining header fields and the other transaction without
  // naming them one by one.
  chain::Block same = *one;
  same.transactions.edit()[0] = zero->transactions[0];
  same.header.merkle_root = zero->header.merkle_root;
  EXPECT_EQ(same, *zero);
}

}  // namespace
}  // namespace orv::builders
