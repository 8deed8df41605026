// Re-admission order, the limit, and the fork walk of the disconnected-transaction collector.
#include <gtest/gtest.h>

#include <algorithm>

#include "records/hashing.h"
#include "mempool/mempool_fixture.h"
#include "mempool/rebuild.h"
#include "storage/block_connect.h"
#include "storage/mempool_rebuild.h"
#include "util/environment.h"

namespace orv::mempool::testing {
namespace {

TEST_F(MempoolTest, SharesReturnByParentHeightThenTxidWithUndecodableLast) {
  chain::ChainState chain = chain_from(builder_);
  chain::Transaction broken = share_on(*chain.blocks, 3, 1);
  broken.inputs[0].signature_script.push_back('|');
  std::vector<chain::Transaction> input = {share_on(*chain.blocks, 7, 1), share_on(*chain.blocks, 5, 2),
                                           broken, share_on(*chain.blocks, 5, 3),
                                           share_on(*chain.blocks, 9, 4)};
  input.push_back(input[0]);  // an equal duplicate counts once
  std::vector<chain::Transaction> fives = {input[1], input[3]};
  if (chain::hash32_to_hex(chain::compute_txid(fives[1])) <
      chain::hash32_to_hex(chain::compute_txid(fives[0]))) {
    std::swap(fives[0], fives[1]);
  }
  EXPECT_EQ(mempool::rebuild_mempool(chain, input, config_), 5u);
  const std::vector<chain::Transaction> expected = {fives[0], fives[1], input[0], input[4], broken};
  EXPECT_EQ(*chain.mempool, expected);
}

TEST_F(MempoolTest, ALimitOfThreeKeepsThreeOfTen) {
  config_.mempool.max_transactions = 3;
  std::vector<chain::Transaction> input;
  for (int i = 0; i < 10; ++i) input.push_back(spend(1000));
  chain::ChainState chain = chain_from(builder_);
  EXPECT_EQ(mempool::rebuild_mempool(chain, input, config_), 3u);
  EXPECT_EQ(chain.mempool->size(), 3u);
}

// Ordinary transactions retry in later passes only while a pass admits something, and never
// more than eight times. `waits_for[i]` names the entry (in re-admission order, that is by
// txid text) that must be pooled before entry i passes; -1 passes at once, -2 never does.
TEST_F(MempoolTest, RetryPassesEndAfterAFruitlessPassAndNeverExceedEight) {
  struct Case {
    const char* name;
    std::vector<int> waits_for;
    uint64_t admitted;
    std::vector<int> tries;
  };
  const std::vector<Case> cases = {
      {"nothing ever passes", {-2, -2, -2}, 0, {1, 1, 1}},
      {"one pass admits, the next admits nothing", {-2, -1, -2, -2}, 1, {2, 1, 2, 2}},
      // Each pass admits one entry, from the last backwards: the ninth pass never comes.
      {"a ten-deep chain against the order",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -2},
       8,
       {8, 8, 8, 7, 6, 5, 4, 3, 2, 1, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<chain::Transaction> input;
    for (size_t i = 0; i < c.waits_for.size(); ++i) input.push_back(spend(1000));
    std::sort(input.begin(), input.end(), [](const chain::Transaction& a, const chain::Transaction& b) {
      return chain::hash32_to_hex(chain::compute_txid(a)) < chain::hash32_to_hex(chain::compute_txid(b));
    });
    std::vector<chain::Hash32> txids;
    for (const auto& tx : input) txids.push_back(chain::compute_txid(tx));
    std::vector<int> tries(input.size(), 0);

    auto rules = std::make_shared<StandInTxRules>();
    rules->gate = [&](const chain::Transaction& tx, const chain::ChainState& pooled) -> Status {
      const size_t i = std::find(txids.begin(), txids.end(), chain::compute_txid(tx)) - txids.begin();
      ++tries.at(i);
      const int needed = c.waits_for[i];
      if (needed == -1) return {};
      if (needed >= 0 && std::find(pooled.mempool->begin(), pooled.mempool->end(),
                                   input[needed]) != pooled.mempool->end()) {
        return {};
      }
      return Error("not yet");
    };
    ScopedTxRules scoped(rules);
    chain::ChainState chain = chain_from(builder_);
    // Reversed, so the order the rebuild tries them in is its own.
    std::vector<chain::Transaction> offered(input.rbegin(), input.rend());
    EXPECT_EQ(mempool::rebuild_mempool(chain, offered, config_), c.admitted);
    EXPECT_EQ(chain.mempool->size(), c.admitted);
    EXPECT_EQ(tries, c.tries);
  }
}

TEST_F(MempoolTest, InstalledRebuildRunsAfterEveryConnectedBlock) {
  std::optional<ScopedEnvironment> env(
      std::in_place, [](Environment& e) { e.mempool_rebuild = mempool_rebuild_fn(); });
  chain::ChainState chain = chain_from(builder_);
  const chain::Transaction paying = spend(1000);
  const chain::Transaction cheap = spend(10);  // below the relay fee: the consensus-only
                                               // default would keep it
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(
      std::vector<chain::Transaction>{cheap, paying});
  test::ChainBuilder next(config_);
  (void)next;
  storage::rebuild_mempool_after_block(chain, config_);
  env.reset();
  EXPECT_EQ(*chain.mempool, std::vector<chain::Transaction>{paying});
}

TEST(CollectDisconnected, EmptyListsShareNoHeight) {
  test::ChainBuilder builder(test::regtest_test_config());
  ASSERT_TRUE(builder.mine_empty_blocks(2, test::fixed_key(1)).ok());
  auto tx = builder.add_spend(test::fixed_key(1), test::fixed_key(2), 1000, 0);
  (void)tx;
  const std::vector<chain::Block> old_blocks = builder.blocks();
  chain::Transaction pooled = share_on(old_blocks, 1, 1);
  // Empty new list: every old block above 0 is abandoned (the coinbases are not collected).
  auto from_empty_new = collect_disconnected_transactions(old_blocks, {}, {}, std::vector{pooled});
  EXPECT_EQ(from_empty_new, std::vector{pooled});
  // Empty old list: only the mempools.
  auto from_empty_old = collect_disconnected_transactions({}, std::vector{pooled}, old_blocks,
                                                          std::vector{pooled});
  EXPECT_EQ(from_empty_old, std::vector{pooled});
}

}  // namespace
}  // namespace orv::mempool::testing
