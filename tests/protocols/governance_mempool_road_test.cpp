// The road of governance actions through a node: admission judges each action against the
// chain's tip alone, as every peer does; the template built from that mempool then holds only
// what the block rule accepts in block order, and what it leaves out waits for a later block
// while it stays valid.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "governance_fixture.h"
#include "mempool/admission.h"
#include "mempool/rebuild.h"
#include "mining/block_template.h"
#include "mining/protocol_template_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_tx_rules.h"
#include "records/address.h"
#include "storage/block_connect.h"
#include "support/chain_builder.h"
#include "util/environment.h"

namespace orv::protocols {
namespace {

using test::kVuk;

constexpr uint64_t kFee = 10'000;

template <typename T>
std::string text_of(const Result<T>& result) {
  return result.ok() ? "" : result.error().full_text();
}

class GovernanceRoad : public ::testing::Test {
 protected:
  GovernanceRoad() : config_(road_config()), builder_(config_) {
    builder_.pay_coinbase_to(key(1));
  }

  static config::Config road_config() {
    config::Config c = orv::test::regtest_test_config();
    c.features.vuk_native_coin_enabled = true;
    c.vuk.enabled = true;
    c.vuk.activation_height = 1;
    // Key 1 holds the whole supply.
    c.vuk.protocol_address = chain::address_to_string(
        orv::test::fixed_key(1).address(c.network.address_prefix));
    c.verified_governance.enabled = true;
    c.verified_governance.activation_height = 1;
    c.verified_governance.min_lock_blocks = 1;
    return c;
  }

  void SetUp() override {
    ASSERT_TRUE(builder_.mine_empty_blocks(12, key(1)).ok());
    const uint64_t coin = 100'000'000;
    ASSERT_TRUE(builder_
                    .add_payments(key(1), {{&key(2), coin}, {&key(2), coin}, {&key(2), coin},
                                           {&key(2), coin}, {&key(3), coin}},
                                  kFee)
                    .ok());
    ASSERT_TRUE(builder_.mine_block().ok());
    chain_ = orv::test::in_memory_chain(builder_);
  }

  static const orv::test::TestKey& key(uint8_t n) { return orv::test::fixed_key(n); }
  std::string address(uint8_t n) const { return test::actor(n, config_); }

  // A transaction of key `n` carrying `marker`, paid from a spendable coin of that key not yet
  // used by this test, change back to the key.
  chain::Transaction acting(uint8_t n, const std::string& marker, uint64_t marker_atoms) {
    const chain::Bytes script = key(n).p2pkh();
    const uint32_t next = chain::chain_next_height(chain_);
    for (const auto& [outpoint, coin] : *chain_.utxos) {
      if (coin.tx_out.script_pubkey != script || used_.count(outpoint)) continue;
      const bool immature =
          coin.is_coinbase && coin.height + config_.consensus.coinbase_maturity > next - 1;
      if (immature) continue;
      used_.insert(outpoint);
      chain::Transaction tx;
      tx.version = 1;
      tx.inputs.push_back(chain::TxIn{outpoint, {}, 0xFFFFFFFF});
      tx.outputs.push_back(test::marker_out(marker, marker_atoms));
      tx.outputs.push_back(chain::TxOut{coin.tx_out.value - marker_atoms - kFee, script});
      orv::test::sign_input(tx, 0, key(n), script);
      return tx;
    }
    ADD_FAILURE() << "no spendable coin left for key " << int(n);
    return {};
  }
  chain::Transaction transfer(uint8_t from, uint8_t to, u128 units) {
    return acting(from,
                  "VUK1|transfer|" + address(from) + "|" + address(to) + "|" +
                      u128_to_string(units) + "|0|ORV",
                  config_.vuk.marker_output_atoms);
  }
  chain::Transaction vote(uint8_t voter, const std::string& proposal, u128 units,
                          uint32_t until) {
    return acting(voter, test::vote_text(address(voter), proposal, true, units, 0, until, "budget"),
                  config_.verified_governance.marker_output_atoms);
  }

  std::string admit(const chain::Transaction& tx) {
    return text_of(mempool::admit_transaction_to_mempool(chain_, tx, config_));
  }
  bool pending(const chain::Transaction& tx) const {
    return std::find(chain_.mempool->begin(), chain_.mempool->end(), tx) != chain_.mempool->end();
  }
  chain::Block block_of(const std::vector<chain::Transaction>& txs, uint64_t fees) {
    const uint32_t height = chain::chain_next_height(chain_);
    const uint64_t subsidy = config_.consensus.initial_subsidy_atoms >>
                             ((height - 1) / config_.consensus.subsidy_halving_interval);
    chain::Block block;
    block.header.version = config_.consensus.version;
    block.header.prev_block_hash = chain::chain_tip_hash(chain_);
    block.header.time = chain_.blocks->back().header.time + 60;
    block.header.bits = chain_.blocks->back().header.bits;
    block.transactions.push_back(*mining::build_coinbase_transaction(
        height, subsidy + fees, key(1).address(config_.network.address_prefix), 0));
    block.transactions.insert(block.transactions.end(), txs.begin(), txs.end());
    orv::test::reseal_block(block);
    return block;
  }
  // Assembles the next template, mines it and connects it (which re-admits the rest of the
  // mempool); gives the template's transactions.
  std::vector<chain::Transaction> mine_template() {
    auto t = mining::assemble_block_template(
        chain_, config_, chain::address_to_string(key(1).address(config_.network.address_prefix)),
        false, std::nullopt);
    if (!t.ok()) {
      ADD_FAILURE() << t.error().full_text();
      return {};
    }
    auto coinbase = mining::build_coinbase_transaction(
        t->height, t->coinbase_value, key(1).address(config_.network.address_prefix), 0);
    chain::Block block = mining::build_candidate_block(*t, *coinbase);
    orv::test::reseal_block(block);
    EXPECT_EQ(text_of(storage::connect_block_to_chain(chain_, block, config_)), "");
    return t->transactions;
  }

  config::Config config_;
  orv::test::ChainBuilder builder_;
  ScopedEnvironment env_{[](Environment& e) {
    e.protocol_rules = protocol_rules_provider();
    e.transaction_rules = protocol_transaction_rules_provider();
    e.template_protocols = mining::protocol_template_rules();
    e.mempool_rebuild = mempool::mempool_rebuild_fn();
  }};
  chain::ChainState chain_;
  std::unordered_set<chain::OutPoint, chain::OutPointHasher> used_;
};

TEST_F(GovernanceRoad, AdmissionSeesTheTipAndTemplatesKeepToTheBlockRule) {
  // Key 2 receives 20 VUK, then locks 10 of them until the block after next.
  ASSERT_EQ(admit(transfer(1, 2, 20 * kVuk)), "");
  ASSERT_EQ(mine_template().size(), 1u);
  const uint32_t height = chain::chain_next_height(chain_);
  const chain::Transaction first_vote = vote(2, "x", 10 * kVuk, height + 1);
  ASSERT_EQ(admit(first_vote), "");
  ASSERT_EQ(mine_template(), std::vector<chain::Transaction>{first_vote});

  // Key 2 holds 10 unlocked VUK at the tip. A transfer of 8 of them and a lock of 5 are both
  // admitted, each judged against the tip; a lock by key 3 of the 8 it would receive is not.
  const chain::Transaction pay = transfer(2, 3, 8 * kVuk);
  const chain::Transaction second_vote = vote(2, "y", 5 * kVuk, height + 100);
  const chain::Transaction paid_by_pending = vote(3, "x", 8 * kVuk, height + 100);
  EXPECT_EQ(admit(pay), "");
  EXPECT_EQ(admit(second_vote), "");
  EXPECT_EQ(admit(paid_by_pending),
            "insufficient unlocked VUK for verified governance lock: required " +
                u128_to_string(8 * kVuk) + ", available 0");
  EXPECT_FALSE(pending(paid_by_pending));

  // Together in one block they break the block rule, in either order; the transfer alone
  // makes a valid block.
  for (const auto& txs : {std::vector<chain::Transaction>{pay, second_vote},
                          std::vector<chain::Transaction>{second_vote, pay}}) {
    chain::ChainState copy = chain_;
    const std::string refused =
        text_of(storage::connect_block_to_chain(copy, block_of(txs, 2 * kFee), config_));
    EXPECT_NE(refused.find("insufficient"), std::string::npos) << refused;
  }
  chain::ChainState copy = chain_;
  EXPECT_EQ(text_of(storage::connect_block_to_chain(copy, block_of({pay}, kFee), config_)), "");

  // The template takes the transfer, which comes first in transaction order, and leaves the
  // lock waiting; its block connects.
  EXPECT_EQ(mine_template(), std::vector<chain::Transaction>{pay});
  // Once the first lock has ended, key 2 holds 12 unlocked VUK: the waiting lock is still
  // valid, stays in the mempool and enters the next block.
  EXPECT_TRUE(pending(second_vote));
  EXPECT_EQ(mine_template(), std::vector<chain::Transaction>{second_vote});
  EXPECT_TRUE(chain_.mempool->empty());
}

}  // namespace
}  // namespace orv::protocols
