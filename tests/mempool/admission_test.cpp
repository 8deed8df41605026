// Admission over a real regtest chain: capacity before everything else, duplicates, double
// spends, fees with their exemptions and the melt burn, the share limits and the prune.
#include <gtest/gtest.h>

#include "records/hashing.h"
#include "mempool/admission.h"
#include "mempool/mempool_fixture.h"

namespace orv::mempool::testing {
namespace {

// Drops the txid that admission returns, after checking that it names the last entry of the pool.
// Every successful call in these tests thus also proves that the newcomer is appended at the end,
// even when a prune has just removed others. A refusal comes back as its error, with no
// expectation failed here.
Status admit(chain::ChainState& chain, chain::Transaction tx, const config::Config& config) {
  auto r = admit_transaction_to_mempool(chain, std::move(tx), config);
  if (!r.ok()) return r.error();
  EXPECT_EQ(*r, chain::compute_txid(chain.mempool->back()));
  return {};
}

// Success maps to the empty string, so a table can state "admitted" as an expected error of "".
std::string error_of(const Status& s) { return s.ok() ? "" : s.error().full_text(); }

// The mempool limit is the setting clamped to 1..20000. The share limit is shares per block times
// stale blocks, capped by the mempool limit: 128 * 6 = 768 under a limit of 5000, but 1 under a
// limit of 1. A product too large for 64 bits must end at that cap too.
TEST(MempoolLimits, ComeFromTheSettingsWithinTheirBounds) {
  struct Case {
    uint64_t max_transactions, per_block;
    uint32_t stale;
    uint64_t mempool, shares;
  } cases[] = {
      {0, 128, 6, 1, 1},
      {1, 128, 6, 1, 1},
      {5000, 128, 6, 5000, 768},
      {20000, 128, 6, 20000, 768},
      {20001, 128, 6, 20000, 768},
      {UINT64_MAX, UINT64_MAX, 6, 20000, 20000},  // overflowing product
      {100, 0, 0, 100, 1},                        // zero settings count as 1
  };
  for (const Case& c : cases) {
    config::Config config = test::regtest_test_config();
    config.mempool.max_transactions = c.max_transactions;
    config.pools.max_share_txs_per_block = c.per_block;
    config.pools.share_stale_blocks = c.stale;
    EXPECT_EQ(mempool_limit(config), c.mempool) << c.max_transactions;
    EXPECT_EQ(share_limit(config), c.shares) << c.max_transactions;
  }
}

// The order of the two tests shows only on a full pool that is offered a transaction it already
// holds: the answer must be "mempool full". Once the limit is raised to 10, the same transaction
// on the same chain gets as far as the duplicate test.
TEST_F(MempoolTest, ALimitOfZeroAdmitsOneAndCapacityComesBeforeTheDuplicateTest) {
  config_.mempool.max_transactions = 0;
  chain::ChainState chain = chain_from(builder_);
  const chain::Transaction first = spend(1000);
  ASSERT_TRUE(admit(chain, first, config_).ok());
  EXPECT_EQ(error_of(admit(chain, spend(1000), config_)), "mempool full");
  EXPECT_EQ(error_of(admit(chain, first, config_)), "mempool full");

  config_.mempool.max_transactions = 10;
  EXPECT_EQ(error_of(admit(chain, first, config_)), "duplicate mempool tx");
  EXPECT_EQ(chain.mempool->size(), 1u);
}

TEST_F(MempoolTest, DoubleSpendsAndSpendsOfPooledOutputsAreRefused) {
  chain::ChainState chain = chain_from(builder_);
  const chain::Transaction pooled = spend(1000);
  ASSERT_TRUE(admit(chain, pooled, config_).ok());

  // Same coin, another payee.
  chain::Transaction conflict = pooled;
  // The changed output gives the transaction a new txid, so the duplicate test lets it by and the
  // shared input is what refuses it. The signature covers the outputs, hence the signing anew.
  conflict.outputs[0].script_pubkey = test::fixed_key(4).p2pkh();
  test::sign_input(conflict, 0, test::fixed_key(2), test::fixed_key(2).p2pkh());
  EXPECT_EQ(error_of(admit(chain, conflict, config_)), "mempool double spend");

  // An output of the pooled transaction is no coin of the chain.
  chain::Transaction child;
  // Inputs are looked up in the chain's coin set alone, so a transaction that depends on a pooled
  // one has to wait until that one is in a block.
  child.version = 1;
  child.inputs.push_back({chain::OutPoint{chain::compute_txid(pooled), 0}, {}, 0xFFFFFFFF});
  child.outputs.push_back({40'000'000, test::fixed_key(5).p2pkh()});
  test::sign_input(child, 0, test::fixed_key(3), test::fixed_key(3).p2pkh());
  EXPECT_NE(error_of(admit(chain, child, config_)).find("missing UTXO"), std::string::npos);
  EXPECT_EQ(chain.mempool->size(), 1u);
}

// The null outpoint of a coinbase gets no special treatment: it is looked up like any other input
// and not found. Index 0xFFFFFFFF prints as 4294967295 in the message. Both the real genesis
// coinbase and a made-up one must fail this way, or anyone could relay new coins.
TEST_F(MempoolTest, ACoinbaseShapedTransactionIsNoCoinOfTheChain) {
  chain::ChainState chain = chain_from(builder_);
  const chain::Transaction genesis_coinbase = chain.blocks->front().transactions.front();
  chain::Transaction minted;
  minted.version = 1;
  minted.inputs.push_back({chain::OutPoint{chain::Hash32{}, 0xFFFFFFFF}, {1, 2, 3}, 0xFFFFFFFF});
  minted.outputs.push_back({50'000'000, test::fixed_key(5).p2pkh()});
  const std::string missing =
      "missing UTXO 0000000000000000000000000000000000000000000000000000000000000000:4294967295";
  for (const chain::Transaction& tx : {genesis_coinbase, minted}) {
    EXPECT_EQ(error_of(admit(chain, tx, config_)), missing);
  }
  EXPECT_TRUE(chain.mempool->empty());
}

// The minimum here is 1000 atoms, so 999 fails by one. Any VUK fee above zero lifts the minimum,
// even with an ORV fee of 0.
TEST_F(MempoolTest, TheMinimumRelayFeeAndItsExemptions) {
  auto stand_in = std::make_shared<StandInTxRules>();
  ScopedTxRules installed(stand_in);
  struct Case {
    uint64_t fee;
    u128 vuk_fee;
    bool admitted;
  } cases[] = {
      {1000, 0, true},
      {999, 0, false},
      {999, 1, true},  // pays a VUK fee
      {0, 5, true},
  };
  for (const Case& c : cases) {
    // The rules object is shared with the installed one, so setting the field changes what the
    // next admission sees. The chain is built anew so that no case meets another's pooled
    // transaction.
    stand_in->vuk_fee = c.vuk_fee;
    chain::ChainState chain = chain_from(builder_);
    const Status s = admit(chain, spend(c.fee), config_);
    EXPECT_EQ(s.ok(), c.admitted) << c.fee << " " << error_of(s);
    if (!c.admitted) {
      EXPECT_EQ(error_of(s), "fee below min relay fee");
    }
  }
}

// The delta is inputs less outputs, 5000 in each case, and the fee is what the burn leaves of it.
// A burn of 4000 leaves 1000, which just meets the minimum; a burn of 5001 must be refused before
// the subtraction, which would wrap around.
TEST_F(MempoolTest, AMeltBurnComesOutOfTheDeltaBeforeTheFeeRules) {
  struct Case {
    uint64_t burn, min_relay;
    std::string error;
  } cases[] = {
      {5000, 0, ""},                          // burn == delta: fee 0 passes without a minimum
      {5000, 1000, "fee below min relay fee"},  // ... and meets the minimum rule otherwise
      {4000, 1000, ""},
      {5001, 0, "ORV melt burn exceeds transaction input-output delta"},
  };
  for (const Case& c : cases) {
    ScopedBlockRules installed(std::make_shared<BurningRules>(c.burn));
    config_.mempool.min_relay_fee_atoms = c.min_relay;
    chain::ChainState chain = chain_from(builder_);
    EXPECT_EQ(error_of(admit(chain, spend(5000), config_)), c.error) << c.burn;
  }
}

TEST_F(MempoolTest, RequiredMinerFeesAreChecked) {
  auto stand_in = std::make_shared<StandInTxRules>();
  ScopedTxRules installed(stand_in);
  stand_in->sale_fee = 3000;
  chain::ChainState chain = chain_from(builder_);
  EXPECT_EQ(error_of(admit(chain, spend(2999), config_)),
            "miner fee underpayment: required 3000 atoms as block fee, got 2999");
  EXPECT_TRUE(admit(chain, spend(3000), config_).ok());
  // The block rules ask for 1 atom more, and the two demands add up: 3000 + 1 = 3001. This stays
  // installed to the end of the test, so the UINT64_MAX set below overflows the sum.
  ScopedBlockRules ons_fee(std::make_shared<BurningRules>(0, 1));
  EXPECT_EQ(error_of(admit(chain, spend(3000), config_)),
            "miner fee underpayment: required 3001 atoms as block fee, got 3000");
  stand_in->sale_fee = UINT64_MAX;
  EXPECT_EQ(error_of(admit(chain, spend(3000), config_)), "extra miner fee overflow");
  EXPECT_EQ(chain.mempool->size(), 1u);
}

TEST_F(MempoolTest, ProtocolTransactionsAreRefusedWhileTheirRulesAreMissing) {
  chain::Transaction tx = spend(1000);
  // Taking 1000 atoms from the last output pays for the marker output, so the fee stays at 1000
  // and the minimum relay fee plays no part in the result.
  const std::string marker = "LIB1|vote|v1|post|abc|someone|up";
  // The text decodes as no action, so its output is held to the dust rule like any other.
  tx.outputs.back().value -= 1000;
  tx.outputs.push_back({1000, chain::Bytes(marker.begin(), marker.end())});
  test::sign_input(tx, 0, test::fixed_key(2), test::fixed_key(2).p2pkh());
  // Inactive Library: the default rules pass it.
  chain::ChainState chain = chain_from(builder_);
  EXPECT_TRUE(admit(chain, tx, config_).ok());
  // Active: the default transaction rules refuse the marker.
  config_.library.enabled = true;
  config_.library.activation_height = 1;
  // Asks the default rules directly, with 31 as the block height. Activation at 1 makes them
  // refuse; activation at 32, one block later than the height asked about, makes them pass the
  // same transaction.
  const Status s = protocols::default_transaction_protocol_rules().check_library_transaction(
      tx, chain, *chain.utxos, 31, config_);
  EXPECT_EQ(error_of(s), "Library is active at block #31 but its transaction rules are not installed");
  config_.library.activation_height = 32;
  EXPECT_TRUE(protocols::default_transaction_protocol_rules()
                  .check_library_transaction(tx, chain, *chain.utxos, 31, config_)
                  .ok());
}

TEST_F(MempoolTest, The769thCurrentShareIsRefusedAndStaleSharesMakeRoom) {
  // Defaults: 128 shares per block over 6 stale blocks.
  ASSERT_EQ(share_limit(config_), 768u);
  chain::ChainState chain = chain_from(builder_);
  const uint32_t tip = chain::chain_tip_height(chain);
  // Parent five below the tip: age 6 at the next height, the oldest a share may be.
  for (uint64_t nonce = 0; nonce < 768; ++nonce) {
    // The age is counted from the next height: (tip + 1) - (tip - 5) = 6. The nonce makes each
    // share a distinct transaction, which would otherwise be refused as a duplicate.
    ASSERT_TRUE(admit(chain, share_on(*chain.blocks, tip - 5, nonce), config_).ok()) << nonce;
  }
  // This share is current, and so are the 768 pooled ones, so the prune finds nothing to drop and
  // the limit holds.
  EXPECT_EQ(error_of(admit(chain, share_on(*chain.blocks, tip, 9999), config_)),
            "pool share mempool policy full");
  EXPECT_EQ(chain.mempool->size(), 768u);

  // One block later every pooled share is stale: the prune drops them and the new share enters.
  chain::Transaction ordinary = spend(1000);
  ASSERT_TRUE(admit(chain, ordinary, config_).ok());
  ASSERT_TRUE(builder_.mine_empty_blocks(1, test::fixed_key(1)).ok());
  // The old pool is carried over to the longer chain, where the pooled shares have age 7. The
  // ordinary transaction is not subject to that age and must survive the prune, in first place.
  chain::ChainState next = chain_from(builder_, *chain.mempool);
  ASSERT_TRUE(admit(next, share_on(*next.blocks, tip + 1, 1), config_).ok());
  ASSERT_EQ(next.mempool->size(), 2u);
  EXPECT_EQ((*next.mempool)[0], ordinary);
}

TEST_F(MempoolTest, AFullMempoolDropsSharesOffTheChainAndAdmitsTheNewcomer) {
  config_.mempool.max_transactions = 3;
  chain::ChainState chain = chain_from(builder_);
  const uint32_t tip = chain::chain_tip_height(chain);
  ASSERT_TRUE(admit(chain, spend(1000), config_).ok());
  ASSERT_TRUE(admit(chain, share_on(*chain.blocks, tip, 1), config_).ok());
  // A share whose parent hash names no block of this chain.
  chain::Transaction orphan = share_on(*chain.blocks, tip, 2);
  std::string text(orphan.inputs[0].signature_script.begin(),
                   orphan.inputs[0].signature_script.end());
  const std::string hash = chain::hash32_to_hex(chain::block_header_hash(chain.blocks->back().header));
  // The share's text names its parent by the 64 hex digits of the tip's header hash. Putting 64
  // other digits in their place keeps the length and the rest of the text as they were.
  text.replace(text.find(hash), 64, std::string(64, '7'));
  orphan.inputs[0].signature_script.assign(text.begin(), text.end());
  ASSERT_TRUE(admit(chain, orphan, config_).ok());
  // The copy shares the list with the chain, so the prune that follows must work on a list of its
  // own and leave this one at three entries.
  const chain::ChainState before = chain;

  ASSERT_TRUE(admit(chain, spend(1000), config_).ok());
  EXPECT_EQ(chain.mempool->size(), 3u);
  EXPECT_EQ(std::count(chain.mempool->begin(), chain.mempool->end(), orphan), 0);
  // The snapshot taken before keeps its own list.
  EXPECT_EQ(before.mempool->size(), 3u);
  // What remains is two ordinary transactions and a share on the tip. None of them can be pruned,
  // so the pool is full for good at this tip.
  EXPECT_EQ(error_of(admit(chain, spend(1000), config_)), "mempool full");
}

// The txid index goes along with a copied chain state. Admitting to the copy must leave the
// original's list and index at one entry while the copy's index grows to two.
TEST_F(MempoolTest, TheIndexFollowsTheListAcrossCopiesAndOutsideEdits) {
  chain::ChainState chain = chain_from(builder_);
  const chain::Transaction a = spend(1000);
  ASSERT_TRUE(admit(chain, a, config_).ok());
  chain::ChainState copy = chain;
  ASSERT_TRUE(admit(copy, spend(1000), config_).ok());
  EXPECT_EQ(chain.mempool->size(), 1u);
  EXPECT_EQ(chain.mempool_index->txids.size(), 1u);
  EXPECT_EQ(copy.mempool_index->txids.size(), 2u);

  // A caller that edits the list itself: the stale index must not keep `a` out.
  copy.mutable_mempool().clear();
  EXPECT_TRUE(admit(copy, a, config_).ok());
  // Here the list is replaced by a new object rather than emptied in place, and the index still
  // knows `a` from the admission just above. Both kinds of edit must be noticed.
  copy.mempool = std::make_shared<std::vector<chain::Transaction>>();
  EXPECT_TRUE(admit(copy, a, config_).ok());
}

TEST(MempoolNextHeight, AGenesisOnlyChainAdmitsAtHeightOne) {
  test::ChainBuilder builder(test::regtest_test_config());
  chain::ChainState chain = chain_from(builder);
  EXPECT_EQ(chain::chain_next_height(chain), 1u);
  // A share on genesis at next height 1 is current.
  EXPECT_TRUE(is_pool_share_current(1, builder.config(), *chain.blocks,
                                    share_on(*chain.blocks, 0, 1)));
  // A parent at height 1 would be the very block being built, so the share is not current.
  EXPECT_FALSE(is_pool_share_current(1, builder.config(), *chain.blocks,
                                     share_on(*chain.blocks, 1, 1)));
}

}  // namespace
}  // namespace orv::mempool::testing
