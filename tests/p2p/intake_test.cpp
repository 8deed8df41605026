// Block acknowledgements, transaction submission and batch intake over in-memory chains.
#include <gtest/gtest.h>

#include "chain/transaction_rules.h"
#include "intake_fixture.h"
#include "p2p/session/intake.h"
#include "records/hashing.h"

namespace orv::p2p::testing {
namespace {

// The hash covers the header alone, and it is the form in which acknowledgements report both hash
// and tip_hash.
std::string hex_of(const chain::Block& block) {
  return chain::hash32_to_hex(chain::block_header_hash(block.header));
}

// None of the outcomes here may move the chain: it starts at height 9 and is checked to be there
// after the last one. Index h in blocks() is the block at height h, with genesis at 0.
TEST(BlockAckTest, KnownBlocksStaleParentsAndRejections) {
  test::ChainBuilder builder = spendable_chain(9);
  const config::Config& config = builder.config();
  chain::ChainState chain = test::in_memory_chain(builder);
  RecordingSave save;
  const std::string tip = hex_of(builder.blocks()[9]);

  AckOutcome genesis = build_block_ack(config, chain, builder.blocks()[0], save.saver());
  EXPECT_EQ(genesis.status, "already_known");
  EXPECT_EQ(genesis.height, 0u);
  EXPECT_EQ(genesis.tip_hash, tip);

  // A known block is answered with its own height, 5, next to the hash of the current tip at 9, so
  // the two fields describe different blocks.
  AckOutcome fifth = build_block_ack(config, chain, builder.blocks()[5], save.saver());
  EXPECT_EQ(fifth.status, "already_known");
  EXPECT_EQ(fifth.height, 5u);
  EXPECT_EQ(fifth.hash, hex_of(builder.blocks()[5]));
  EXPECT_EQ(fifth.tip_hash, tip);
  EXPECT_EQ(fifth.reason, "");

  // A sibling of the tip: its parent is the block below the tip.
  test::ChainBuilder sibling(config);
  // Shares heights 1 to 8 with the chain, then mines 9 and 10 paying another key. Its block 10
  // therefore rests on a different block 9 than our tip.
  for (uint32_t h = 1; h <= 8; ++h) ASSERT_TRUE(sibling.append(builder.blocks()[h]).ok());
  ASSERT_TRUE(sibling.mine_empty_blocks(2, test::fixed_key(2)).ok());
  AckOutcome stale = build_block_ack(config, chain, sibling.blocks()[10], save.saver());
  EXPECT_EQ(stale.status, "stale_parent");
  EXPECT_EQ(stale.reason, "candidate parent " + hex_of(sibling.blocks()[9]) +
                              " does not match current tip " + tip);
  // The height of our tip, not the 10 of the candidate.
  EXPECT_EQ(stale.height, 9u);
  EXPECT_FALSE(stale.changed);

  // Mined on a copy so that builder keeps its tip at 9. The untouched block 10 is submitted
  // further down as the valid one, so the edits below must go to a separate block.
  test::ChainBuilder next = builder;
  ASSERT_TRUE(next.mine_empty_blocks(1, test::fixed_key(1)).ok());
  chain::Block bad = next.blocks()[10];
  bad.transactions.edit()[0].outputs[0].value += 1;  // pays more than the subsidy
  test::reseal_block(bad);
  AckOutcome rejected = build_block_ack(config, chain, bad, save.saver());
  EXPECT_EQ(rejected.status, "rejected");
  EXPECT_NE(rejected.reason, "");
  EXPECT_EQ(rejected.height, 9u);
  EXPECT_EQ(rejected.tip_hash, tip);
  // Checked after four submissions: known, stale and invalid blocks are settled before the save
  // step is reached.
  EXPECT_EQ(save.calls, 0);

  save.fail = true;
  AckOutcome unsaved = build_block_ack(config, chain, next.blocks()[10], save.saver());
  // A valid block the node could not store is told apart from one that broke a rule.
  EXPECT_EQ(unsaved.status, "rejected");
  EXPECT_EQ(unsaved.reason, "block " + hex_of(next.blocks()[10]) +
                                " is valid but was not committed; retry: disk full");
  EXPECT_EQ(rejected.reason.find("not committed"), std::string::npos) << rejected.reason;
  // The failed save must not leave the block in memory either, or the node would build on a tip
  // that it loses at restart.
  EXPECT_EQ(chain::chain_tip_height(chain), 9u);
}

TEST(BlockAckTest, AnAcceptedBlockIsSavedAndClearsTheDirtyFlag) {
  test::ChainBuilder builder = spendable_chain(4);
  const config::Config& config = builder.config();
  // Copied before the next block is mined, so the live chain stands at 4 while builder goes on to
  // hold block 5, ready to submit.
  storage::LiveChainEntry live(test::in_memory_chain(builder));
  // Starts out true, since otherwise the check that acceptance clears it would prove nothing.
  std::atomic<bool> dirty{true};
  RecordingSave save;
  ASSERT_TRUE(builder.mine_empty_blocks(1, test::fixed_key(1)).ok());

  AckOutcome out = ack_submitted_block(config, live, dirty, builder.blocks()[5], save.saver());
  EXPECT_EQ(out.status, "accepted");
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.height, 5u);
  EXPECT_EQ(out.tip_hash, hex_of(builder.blocks()[5]));
  EXPECT_EQ(chain::chain_tip_height(live.chain), 5u);
  EXPECT_FALSE(dirty.load());
  ASSERT_EQ(save.saved.size(), 1u);
  // The save step receives the chain with the new block already in it, not the state before.
  EXPECT_EQ(chain::chain_tip_height(save.saved[0]), 5u);

  // The same block again is known at its height.
  EXPECT_EQ(ack_submitted_block(config, live, dirty, builder.blocks()[5], save.saver()).status,
            "already_known");

  { auto guard = live.mutex.lock(); ASSERT_TRUE(guard.ok()); guard->poison(); }
  dirty = true;
  // The guard that poisoned the mutex is out of scope by now; the acknowledgement needs the same
  // lock. With the chain unreadable, the reply carries an empty tip hash and height 0, and the
  // dirty flag stays set so that pending work is not forgotten.
  AckOutcome poisoned = ack_submitted_block(config, live, dirty, builder.blocks()[5], save.saver());
  EXPECT_EQ(poisoned.status, "rejected");
  EXPECT_EQ(poisoned.reason, "canonical chain mutex poisoned");
  EXPECT_EQ(poisoned.tip_hash, "");
  EXPECT_EQ(poisoned.height, 0u);
  EXPECT_TRUE(dirty.load());
}

TEST(NetworkTipTest, OnlyMainnetAndTestnetArePublished) {
  test::ChainBuilder builder = spendable_chain(3);
  const chain::ChainState chain = test::in_memory_chain(builder);
  // The record is shared by the whole process: reading it takes no chain or config, and it
  // outlives this test.
  publish_network_tip("testnet", chain);
  auto record = read_network_tip();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->network, "testnet");
  EXPECT_EQ(record->height, 3u);
  EXPECT_EQ(record->tip_hash, hex_of(builder.blocks()[3]));
  ASSERT_TRUE(record->observed.has_value());

  test::ChainBuilder longer = builder;
  ASSERT_TRUE(longer.mine_empty_blocks(1, test::fixed_key(1)).ok());
  // These publish a chain of height 4, so a wrongly accepted one would change the 3 read back.
  // "mainnet-lan" shows that the name must match in full and not just by its beginning.
  publish_network_tip("regtest", test::in_memory_chain(longer));
  publish_network_tip("mainnet-lan", test::in_memory_chain(longer));
  EXPECT_EQ(read_network_tip()->height, 3u);
  // Replaces the testnet record: there is one record, not one for each network.
  publish_network_tip("mainnet", test::in_memory_chain(longer));
  EXPECT_EQ(read_network_tip()->network, "mainnet");
  EXPECT_EQ(read_network_tip()->height, 4u);
}

TEST(SubmitTxTest, StatusesOfTheSubmissionRule) {
  test::ChainBuilder builder = spendable_chain(11);
  auto mined = builder.add_spend(test::fixed_key(1), test::fixed_key(3), 50'000, kFee);
  ASSERT_TRUE(mined.ok());
  ASSERT_TRUE(builder.mine_block().ok());  // height 12 holds `mined`
  // Two more blocks move the tip to 14, so that the confirmed height of 12 can be told from the
  // tip height the other answers report.
  ASSERT_TRUE(builder.mine_empty_blocks(2, test::fixed_key(1)).ok());
  const config::Config& config = builder.config();
  const std::vector<chain::Transaction> txs = spends(builder, 3);
  // The mempool begins with txs[0] alone, which makes it the known one; txs[1] and txs[2] are
  // valid but have not been seen.
  chain::ChainState snapshot = test::in_memory_chain(builder, {txs[0]});
  const std::string tip = hex_of(builder.blocks()[14]);
  RecordingSave save;

  AckOutcome confirmed = handle_submit_tx_message(config, snapshot, *mined, save.saver());
  EXPECT_EQ(confirmed.status, "already_confirmed");
  EXPECT_EQ(confirmed.height, 12u);
  EXPECT_EQ(confirmed.tip_hash, tip);
  EXPECT_EQ(confirmed.hash, chain::hash32_to_hex(chain::compute_txid(*mined)));

  AckOutcome known = handle_submit_tx_message(config, snapshot, txs[0], save.saver());
  EXPECT_EQ(known.status, "already_known");
  EXPECT_EQ(known.height, 14u);

  chain::Transaction share;
  share.version = chain::kPoolShareTxVersion;
  share.inputs.push_back(chain::TxIn{chain::OutPoint::null(), chain::Bytes{1, 2}, 0xFFFFFFFF});
  // Makes sure the transaction really counts as a pool share, so the refusal below is for that and
  // not for some other defect.
  ASSERT_TRUE(chain::is_pool_share_transaction(share));
  AckOutcome refused = handle_submit_tx_message(config, snapshot, share, save.saver());
  EXPECT_EQ(refused.status, "rejected");
  EXPECT_EQ(refused.reason, kPoolShareSubmitRefused);
  EXPECT_EQ(refused.height, 14u);

  save.fail = true;
  AckOutcome unsaved = handle_submit_tx_message(config, snapshot, txs[1], save.saver());
  EXPECT_EQ(unsaved.status, "rejected");
  EXPECT_EQ(unsaved.reason, "durable mempool commit failed: disk full");
  // The transaction that could not be saved must not remain in the mempool.
  EXPECT_EQ(snapshot.mempool->size(), 1u);

  save.fail = false;
  // Sends the same transaction as the failed try. "accepted" rather than "already_known" confirms
  // that the failure left no trace.
  AckOutcome accepted = handle_submit_tx_message(config, snapshot, txs[1], save.saver());
  EXPECT_EQ(accepted.status, "accepted");
  EXPECT_TRUE(accepted.changed);
  EXPECT_EQ(accepted.height, 14u);
  EXPECT_EQ(accepted.reason, "");
  EXPECT_EQ(snapshot.mempool->size(), 2u);
  // One entry, because RecordingSave returns its error before it records anything.
  ASSERT_EQ(save.saved.size(), 1u);
  EXPECT_EQ(save.saved[0].mempool->size(), 2u);

  chain::Transaction broken = txs[2];
  broken.outputs[0].value = 2'100'000'000'000'000ULL;
  AckOutcome invalid = handle_submit_tx_message(config, snapshot, broken, save.saver());
  EXPECT_EQ(invalid.status, "rejected");
  EXPECT_FALSE(invalid.changed);
  // Only the presence of a reason is checked, so the test does not depend on which rule catches
  // the transaction first.
  EXPECT_NE(invalid.reason, "");
}

TEST(BatchIntakeTest, LimitsAndRefusals) {
  struct Case {
    uint64_t max_transactions;
    size_t limit;
  };
  // The configured size is held between 1 and 2048: 5000 is cut to 2048, 0 is raised to 1, and 7
  // passes unchanged.
  for (const Case& c : {Case{5000, 2048}, Case{0, 1}, Case{2048, 2048}, Case{7, 7}}) {
    config::Config config = test::regtest_test_config();
    config.mempool.max_transactions = c.max_transactions;
    EXPECT_EQ(batch_intake_limit(config), c.limit) << c.max_transactions;
  }

  test::ChainBuilder builder = spendable_chain(14);
  const config::Config& config = builder.config();
  std::vector<chain::Transaction> txs = spends(builder, 4);
  txs[1].outputs[0].value = 2'100'000'000'000'000ULL;  // refused, dropped silently
  chain::ChainState chain = test::in_memory_chain(builder);
  // With a limit of 3 the call considers txs[0] to txs[2]. The refused txs[1] uses up a place
  // without failing the batch, so two are admitted, in the order received, and the chain's mempool
  // is updated in place.
  auto admitted = accept_received_transactions(chain, txs, 3, config);
  ASSERT_TRUE(admitted.ok()) << admitted.error().full_text();
  ASSERT_EQ(admitted->size(), 2u);  // the fourth is past the limit
  EXPECT_EQ((*admitted)[0], txs[0]);
  EXPECT_EQ((*admitted)[1], txs[2]);
  EXPECT_EQ(chain.mempool->size(), 2u);
}

}  // namespace
}  // namespace orv::p2p::testing
