// Templates and the Library: what a template takes from the mempool must pass the block rule
// as a block, each action judged after those the template took before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "builders/library_builders.h"
#include "library_fixture.h"
#include "mining/block_template.h"
#include "mining/protocol_template_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "records/address.h"
#include "records/hashing.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "wallet/coin_fixture.h"

namespace orv::builders {
namespace {

using wallet::testing::wallet_of;

const test::TestKey& author() { return test::fixed_key(1); }
const test::TestKey& stranger() { return test::fixed_key(2); }

class LibraryTemplateTest : public ::testing::Test {
 protected:
  LibraryTemplateTest() : builder_(config_) {
    builder_.pay_coinbase_to(stranger());
    EXPECT_TRUE(builder_.mine_empty_blocks(3, stranger()).ok());
    EXPECT_TRUE(builder_.mine_empty_blocks(20, author()).ok());
  }
  chain::ChainState chain(std::vector<chain::Transaction> mempool = {}) {
    return test::in_memory_chain(builder_, std::move(mempool));
  }
  // A transaction the template has not seen: each spends its own coin.
  chain::Transaction made(Result<chain::Transaction> tx) {
    EXPECT_TRUE(tx.ok()) << tx.error().full_text();
    spent_.push_back(*tx);
    return *tx;
  }
  std::string mined_post() {
    auto post = build_library_post_transaction(wallet_of({&author()}), chain(), config_, "title",
                                               "c", "body", 1'000);
    EXPECT_TRUE(post.ok()) << post.error().full_text();
    builder_.add_transaction(*post);
    EXPECT_TRUE(builder_.mine_block().ok());
    return chain::hash32_to_hex(chain::compute_txid(*post));
  }
  // Coins spent by the transactions made so far stay out of the next one's selection.
  chain::ChainState spending_snapshot() {
    return chain(spent_);
  }

  config::Config config_ = testing::library_test_config(5, 64);
  test::ChainBuilder builder_;
  std::vector<chain::Transaction> spent_;
  ScopedEnvironment env_{[](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
    e.transaction_rules = protocols::protocol_transaction_rules_provider();
    e.template_protocols = mining::protocol_template_rules();
  }};
};

TEST_F(LibraryTemplateTest, TakesWhatTheBlockRuleAcceptsInTemplateOrder) {
  const std::string post = mined_post();
  const auto mine_wallet = wallet_of({&author()});
  const auto their_wallet = wallet_of({&stranger()});
  std::vector<chain::Transaction> pool;
  auto next = [&](auto build) { pool.push_back(made(build(spending_snapshot()))); };
  next([&](const chain::ChainState& c) {
    return build_library_edit_transaction(mine_wallet, c, config_, "post", post, "t", "c", "new", 1'000);
  });
  next([&](const chain::ChainState& c) {
    return build_library_edit_transaction(their_wallet, c, config_, "post", post, "t", "c", "no", 1'000);
  });
  next([&](const chain::ChainState& c) {
    return build_library_comment_transaction(mine_wallet, c, config_, post, std::nullopt, "hi", 1'000);
  });
  next([&](const chain::ChainState& c) {
    return build_library_comment_transaction(mine_wallet, c, config_, std::string(64, 'e'),
                                             std::nullopt, "lost", 1'000);
  });
  next([&](const chain::ChainState& c) {
    return build_library_delete_transaction(mine_wallet, c, config_, "post", post, 1'000);
  });
  next([&](const chain::ChainState& c) {
    return build_library_vote_transaction(their_wallet, c, config_, "post", post, false, 1'000);
  });

  const chain::ChainState tip = chain(pool);
  auto assembled = mining::assemble_block_template(
      tip, config_, chain::address_to_string(author().address("orv")), false, std::nullopt);
  ASSERT_TRUE(assembled.ok()) << assembled.error().full_text();
  auto taken = [&](const chain::Transaction& tx) {
    return std::find(assembled->transactions.begin(), assembled->transactions.end(), tx) !=
           assembled->transactions.end();
  };
  EXPECT_FALSE(taken(pool[1]));  // someone else's edit
  EXPECT_FALSE(taken(pool[3]));  // a comment on no post
  // The Library's transactions go in txid order: whatever follows the delete and needs the
  // post (the author's edit, the comment, the vote) is passed over.
  const std::string delete_id = chain::hash32_to_hex(chain::compute_txid(pool[4]));
  EXPECT_TRUE(taken(pool[4]));
  size_t after_delete = 0;
  for (const size_t i : {size_t{0}, size_t{2}, size_t{5}}) {
    after_delete += chain::hash32_to_hex(chain::compute_txid(pool[i])) > delete_id;
    EXPECT_EQ(taken(pool[i]), chain::hash32_to_hex(chain::compute_txid(pool[i])) < delete_id) << i;
  }

  // The fixed keys sign deterministically, so this holds on every run: something needing
  // the post follows its delete and is shown passed over.
  EXPECT_GT(after_delete, 0u);

  for (const chain::Transaction& tx : assembled->transactions) builder_.add_transaction(tx);
  auto block = builder_.assemble();
  ASSERT_TRUE(block.ok());
  const Status rule = protocols::validate_block_library_rules(*block, builder_.blocks(),
                                                              builder_.utxos(),
                                                              builder_.next_height(), config_);
  EXPECT_TRUE(rule.ok()) << rule.error().full_text();
}

// Every protocol carries its template rules: a height where governance is active too still
// assembles the Library's actions.
TEST_F(LibraryTemplateTest, AnotherActiveProtocolStillAssemblesTheLibrarysActions) {
  config_.verified_governance.enabled = true;
  config_.verified_governance.activation_height = 1;
  const std::string post = mined_post();
  const chain::Transaction vote = made(build_library_vote_transaction(
      wallet_of({&author()}), chain(), config_, "post", post, true, 1'000));
  const chain::ChainState tip = chain({vote});
  auto assembled = mining::assemble_block_template(
      tip, config_, chain::address_to_string(author().address("orv")), false, std::nullopt);
  ASSERT_TRUE(assembled.ok()) << assembled.error().full_text();
  EXPECT_NE(std::find(assembled->transactions.begin(), assembled->transactions.end(), vote),
            assembled->transactions.end());
}

}  // namespace
}  // namespace orv::builders
