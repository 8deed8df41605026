#include "protocols/vuk/vuk_ledger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/mempool_index.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "vuk_fixture.h"

namespace orv::protocols {
namespace {

using test::actor;
using test::message;
using test::marker_out;
using test::vuk;

constexpr u128 kOne = kVukUnitsPerVuk;

chain::Transaction coinbase_paying(const chain::Bytes& script, const std::string& tag = "cb") {
  chain::Transaction coinbase;
  coinbase.version = 1;
  coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), test::marker_out(tag).script_pubkey, 0});
  coinbase.outputs.push_back(chain::TxOut{50, script});
  return coinbase;
}

chain::Block block_of(chain::Transaction coinbase, std::vector<chain::Transaction> txs = {}) {
  chain::Block block;
  block.transactions.push_back(std::move(coinbase));
  for (auto& tx : txs) block.transactions.push_back(std::move(tx));
  return block;
}

// `count` blocks holding a coinbase each: the shape of a chain whose work cannot be mined here.
std::vector<chain::Block> empty_chain(size_t count) {
  return std::vector<chain::Block>(count, block_of(coinbase_paying(test::actor_script(9))));
}

VukState carried(const config::Config& config, std::span<const chain::Block> blocks,
                 const VukPoolBlocks& pools = solo_vuk_blocks()) {
  VukState state = initial_vuk_state(config);
  for (size_t h = 0; h < blocks.size(); ++h) {
    const Status applied = apply_vuk_block(state, blocks[h], static_cast<uint32_t>(h), config, pools);
    EXPECT_TRUE(applied.ok()) << applied.error().full_text();
  }
  return state;
}

config::Config mainnet_config(uint32_t activation) {
  config::Config c = test::vuk_config();
  c.network.name = "mainnet";
  c.vuk.activation_height = activation;
  c.vuk.conversion_activation_height = 2;
  c.vuk.protocol_address = actor(4, c);
  return c;
}

TEST(BuildVukLedger, OpensTheSupplyAtTheActivationHeight) {
  config::Config c = test::vuk_config();
  c.vuk.protocol_address = actor(4, c);
  const std::vector<chain::Block> blocks = empty_chain(6);
  EXPECT_TRUE(build_vuk_ledger(c, std::span(blocks).first(5)).value().empty());  // tip 4
  EXPECT_EQ(build_vuk_ledger(c, blocks).value(),
            (VukLedger{{c.vuk.protocol_address, kVukTotalSupplyUnits}}));
  EXPECT_TRUE(carried(c, std::span(blocks).first(5)).ledger.empty());
  EXPECT_EQ(carried(c, blocks).ledger, build_vuk_ledger(c, blocks).value());
}

// The bootstrap at 16777 of the main network, on block lists ending just below, at and above
// it, with the VUK activation before, at and after it: the carried state is the replay's.
TEST(BuildVukLedger, MainnetBootstrapAroundItsHeight) {
  const std::vector<chain::Block> blocks = empty_chain(16780);
  for (uint32_t activation : {1u, 16777u, 16778u}) {
    const config::Config c = mainnet_config(activation);
    for (size_t tip : {16776u, 16777u, 16778u, 16779u}) {
      SCOPED_TRACE("activation " + std::to_string(activation) + ", tip " + std::to_string(tip));
      const auto chain = std::span(blocks).first(tip + 1);
      const VukLedger ledger = build_vuk_ledger(c, chain).value();
      const InfusionState infusion = build_infusion_state(c, chain).value();
      const VukState state = carried(c, chain);
      EXPECT_EQ(state.ledger, ledger);
      EXPECT_EQ(state.infusion, infusion);
      EXPECT_EQ(infusion.bootstrap_applied, tip >= 16777);
      const u128 vault = vuk_balance_of(ledger, kVukInfusionVault);
      EXPECT_EQ(vault, tip >= 16777 && tip >= activation ? 42'000'000 * kOne : 0);
      if (tip >= activation) {
        EXPECT_EQ(vuk_balance_of(ledger, c.vuk.protocol_address) + vault, kVukTotalSupplyUnits);
      }
    }
  }
}

// A block at 16777 already sees the bootstrap: a melt of one ORV pays 2 VUK.
TEST(ValidateBlockVukRules, MeltAtTheBootstrapHeightSeesTwoVukPerOrv) {
  const config::Config c = mainnet_config(1);
  const std::vector<chain::Block> below = empty_chain(16777);
  const VukState before = carried(c, below);
  ASSERT_FALSE(before.infusion.bootstrap_applied);
  for (u128 minimum : {2 * kOne, 2 * kOne + 1}) {
    test::World w(c, 1, 1'000'000'000);
    const std::string melt =
        "RIDIZA1|melt-orv|v1|" + actor(1, c) + "|100000000|" + u128_to_string(minimum);
    const chain::Block block = block_of(coinbase_paying(test::actor_script(9)),
                                        {w.spend(1, {marker_out(melt)}, 800'000'000)});
    const Status verdict = validate_block_vuk_rules(block.transactions, before, w.utxos, 16777, c);
    const Status replayed =
        validate_block_vuk_rules_replay(block.transactions, below, w.utxos, 16777, c);
    EXPECT_EQ(verdict.ok() ? "" : verdict.error().full_text(),
              minimum == 2 * kOne ? ""
                                  : "ORV melt slippage check failed: payout below minimum VUK units");
    EXPECT_EQ(replayed.ok(), verdict.ok());
  }
}

// Conversions end on the main network at 10720: there the refusal comes before the inputs are
// looked at; a block earlier the same unsigned spend fails on its inputs.
TEST(ValidateBlockVukRules, MainnetConversionsEndAt10720) {
  const config::Config c = mainnet_config(1);
  const std::vector<chain::Block> below = empty_chain(10721);
  test::World w(c, 1);
  chain::Transaction tx = w.spend(
      1, {marker_out("VUK1|convert-token|" + actor(1, c) + "|MatrixDestination1|0|0|ORV")}, 1000);
  tx.inputs[0].signature_script.clear();
  const chain::Block block = block_of(coinbase_paying(test::actor_script(9)), {tx});
  for (uint32_t height : {10719u, 10720u, 10721u}) {
    SCOPED_TRACE(height);
    const VukState before = carried(c, std::span(below).first(height));
    const Status verdict = validate_block_vuk_rules(block.transactions, before, w.utxos, height, c);
    ASSERT_FALSE(verdict.ok());
    if (height >= 10720) {
      EXPECT_EQ(verdict.error().full_text(),
                "VUK Coin -> Token conversion is disabled until the Enjin bridge is live");
    } else {
      EXPECT_NE(verdict.error().full_text(),
                "VUK Coin -> Token conversion is disabled until the Enjin bridge is live");
    }
  }
}

class VukBlockTest : public ::testing::Test {
 protected:
  VukBlockTest() {
    config_.vuk.protocol_address = actor(4, config_);
    below_ = empty_chain(9);
    before_ = carried(config_, below_);
    before_.ledger[actor(1, config_)] = 100 * kOne;
  }
  std::string verdict(const chain::Block& block, uint32_t height = 9,
                      const VukPoolBlocks& pools = solo_vuk_blocks()) {
    const Status s = validate_block_vuk_rules(block.transactions, before_, world_.utxos, height,
                                              config_, pools);
    return s.ok() ? "" : s.error().full_text();
  }

  config::Config config_ = test::vuk_config();
  test::World world_{config_};
  std::vector<chain::Block> below_;
  VukState before_;
};

// At the activation height the ledger of the chain below is still empty, so every VUK action
// in that block fails; from the next block the supply is there.
TEST_F(VukBlockTest, TheActivationBlockSeesAnEmptyLedger) {
  const chain::Block block = block_of(
      coinbase_paying(test::actor_script(9)),
      {world_.spend(4, {marker_out(world_.transfer(4, 2, vuk(1)))}, 1000)});
  const VukState at_activation = carried(config_, std::span(below_).first(5));
  EXPECT_EQ(message(validate_block_vuk_rules(block.transactions, at_activation, world_.utxos, 5,
                                             config_)),
            "insufficient VUK balance");
  const VukState after = carried(config_, std::span(below_).first(6));
  EXPECT_EQ(message(validate_block_vuk_rules(block.transactions, after, world_.utxos, 6, config_)),
            "");
}

TEST_F(VukBlockTest, AnEarlierTransactionOfTheBlockMayAuthoriseALaterOne) {
  chain::Transaction pay = world_.spend(2, {chain::TxOut{5000, test::actor_script(1)}}, 1000);
  chain::Transaction transfer;
  transfer.version = 1;
  transfer.inputs.push_back(chain::TxIn{{chain::compute_txid(pay), 0}, {}, 0xFFFFFFFF});
  transfer.outputs = {marker_out(world_.transfer(1, 3, vuk(5))),
                      chain::TxOut{4000, test::actor_script(1)}};
  orv::test::sign_input(transfer, 0, orv::test::fixed_key(1), test::actor_script(1));
  const chain::Transaction coinbase = coinbase_paying(test::actor_script(9));
  EXPECT_EQ(verdict(block_of(coinbase, {pay, transfer})), "");
  EXPECT_NE(verdict(block_of(coinbase, {transfer})), "");
}

TEST_F(VukBlockTest, MarkersInTheCoinbaseAreNeverRead) {
  chain::Transaction coinbase = coinbase_paying(test::actor_script(9));
  coinbase.outputs.push_back(marker_out(world_.transfer(3, 2, vuk(1000))));
  EXPECT_EQ(verdict(block_of(coinbase), 2), "");  // below the activation, and unfunded
  VukState state = before_;
  ASSERT_TRUE(apply_vuk_block(state, block_of(coinbase), 9, config_).ok());
  EXPECT_EQ(state.ledger, before_.ledger);
}

// A pool's blocks name it in the coinbase's script; its VUK fees split by a fixed table.
class TablePools final : public VukPoolBlocks {
 public:
  std::vector<VukFeeRecipient> split;
  bool fails = false;
  std::optional<chain::Hash32> pool_block_id(
      std::span<const chain::Transaction> txs) const override {
    const chain::Bytes& script = txs.front().inputs.front().signature_script;
    if (std::string(script.begin(), script.end()) != "POOL") return std::nullopt;
    return chain::Hash32{};
  }
  Result<std::vector<VukFeeRecipient>> pplns_split(uint32_t, std::span<const chain::Transaction>,
                                                   u128 total) const override {
    if (fails) return Error("pool has no shares in PPLNS window");
    std::vector<VukFeeRecipient> out = split;
    for (VukFeeRecipient& r : out) r.units = r.units * total / 3;
    return out;
  }
};

TEST_F(VukBlockTest, APoolBlockSplitsItsVukFeesAtTheEndAndASoloBlockPaysAtOnce) {
  TablePools pools;
  // Thirds of the fees: the manager one, miner "b" one plus a merged zero, miner "a" one.
  pools.split = {{"manager", 1}, {"miner-b", 1}, {"miner-a", 1}, {"miner-b", 0}};
  const std::vector<chain::Transaction> txs = {
      world_.spend(1, {marker_out(world_.transfer(1, 2, vuk(10), vuk(2) + "|VUK")),
                       marker_out(world_.transfer(1, 3, vuk(10), vuk(1) + "|VUK"))},
                   1000)};
  const std::string payee = actor(9, config_);
  {
    const chain::Block pool_block = block_of(coinbase_paying(test::actor_script(9), "POOL"), txs);
    EXPECT_EQ(verdict(pool_block, 9, pools), "");
    VukState state = before_;
    ASSERT_TRUE(apply_vuk_block(state, pool_block, 9, config_, pools).ok());
    EXPECT_EQ(vuk_balance_of(state.ledger, "manager"), kOne);
    EXPECT_EQ(vuk_balance_of(state.ledger, "miner-a"), kOne);
    EXPECT_EQ(vuk_balance_of(state.ledger, "miner-b"), kOne);
    EXPECT_EQ(state.ledger.count(payee), 0u);
    EXPECT_EQ(vuk_block_reward_recipients(pools, 9, pool_block.transactions, 3 * kOne).value(),
              (std::vector<VukFeeRecipient>{{"manager", kOne}, {"miner-a", kOne}, {"miner-b", kOne}}));
    pools.fails = true;
    EXPECT_EQ(verdict(pool_block, 9, pools), "pool has no shares in PPLNS window");
    pools.fails = false;
  }
  const chain::Block solo = block_of(coinbase_paying(test::actor_script(9)), txs);
  VukState state = before_;
  ASSERT_TRUE(apply_vuk_block(state, solo, 9, config_, pools).ok());
  EXPECT_EQ(vuk_balance_of(state.ledger, payee), 3 * kOne);
  EXPECT_EQ(state.ledger.count("manager"), 0u);
}

// The mempool projection: pending transactions in stored order, each kept only when it passes
// whole.
class VukMempoolTest : public VukBlockTest {
 protected:
  VukMempoolTest() {
    chain_.blocks = std::make_shared<std::vector<chain::Block>>(below_);
    chain_.utxos = std::make_shared<chain::UtxoSet>(world_.utxos);
    tip_ = std::make_shared<const VukState>(before_);
  }
  void pool(std::vector<chain::Transaction> txs) {
    chain_.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(txs));
    chain_.mempool_index =
        std::make_shared<chain::MempoolIndex>(chain::build_mempool_index(chain_.mempool));
  }
  void append(const chain::Transaction& tx) {
    chain_.mempool_index->add(tx, chain::compute_txid(tx));
    chain_.mempool->push_back(tx);
  }
  // The carried check with its kept projection, and a fresh one without the index: the same.
  std::string check(const chain::Transaction& tx) {
    const std::string kept = message(check_vuk_transaction(tx, chain_, tip_, 9, config_));
    chain::ChainState unindexed = chain_;
    unindexed.mempool_index.reset();
    EXPECT_EQ(message(check_vuk_transaction(tx, unindexed, tip_, 9, config_)), kept);
    return kept;
  }
  chain::Transaction transfer(uint8_t from, uint8_t to, uint64_t whole, uint8_t signer = 0) {
    return world_.spend(signer == 0 ? from : signer,
                        {marker_out(world_.transfer(from, to, vuk(whole)))}, 1000);
  }

  chain::ChainState chain_;
  std::shared_ptr<const VukState> tip_;
};

TEST_F(VukMempoolTest, APendingTransferFundsTheNext) {
  const chain::Transaction first = transfer(1, 2, 100);
  pool({first});
  EXPECT_EQ(check(transfer(2, 3, 100)), "");
  EXPECT_EQ(check(transfer(2, 3, 101)), "insufficient VUK balance");
  // Re-checking a pooled transaction does not count it twice.
  EXPECT_EQ(check(first), "");
  // The kept projection grows with the list.
  append(transfer(2, 3, 100));
  EXPECT_EQ(check(transfer(3, 1, 100)), "");
  EXPECT_EQ(check(transfer(2, 1, 1)), "insufficient VUK balance");
}

// A pending transaction whose second transfer fails keeps nothing of its first: that credit
// will never be mined.
TEST_F(VukMempoolTest, AFailingPendingTransactionLeavesNothingBehind) {
  pool({world_.spend(1, {marker_out(world_.transfer(1, 2, vuk(40))),
                         marker_out(world_.transfer(1, 3, vuk(500)))},
                     1000)});
  EXPECT_EQ(check(transfer(2, 3, 40)), "insufficient VUK balance");
  EXPECT_EQ(check(transfer(1, 3, 100)), "");
}

// A pending transfer that spends what a later pending transfer brings fails in the projection,
// and the projection goes on with the next.
TEST_F(VukMempoolTest, StoredOrderDecides) {
  pool({transfer(2, 3, 5), transfer(1, 2, 5)});
  EXPECT_EQ(check(transfer(3, 1, 5)), "insufficient VUK balance");
  EXPECT_EQ(check(transfer(2, 1, 5)), "");
}

}  // namespace
}  // namespace orv::protocols

namespace orv::protocols {
namespace {

// check_infusion_transaction projects the pending transactions in the ordering key's order
// onto the tip's ledger and state; a pending one that fails leaves nothing behind.
TEST(CheckInfusionTransaction, ProjectsThePendingInfusions) {
  const config::Config c = mainnet_config(1);
  test::World w(c, 2, 1'000'000'000);
  const chain::OutPoint second_coin = w.add_coin(1, 1'000'000'000);
  chain::ChainState chain;
  chain.blocks = std::make_shared<std::vector<chain::Block>>(empty_chain(16800));
  chain.utxos = std::make_shared<chain::UtxoSet>(w.utxos);
  VukState tip = carried(c, *chain.blocks);
  ASSERT_TRUE(tip.infusion.bootstrap_applied);
  const u128 step = 2'100'000'000'000'000;  // one base unit per atom
  tip.ledger[actor(1, c)] = step;
  const auto infuse = [&](uint8_t n, u128 units, bool second = false) {
    std::vector<chain::TxOut> outputs = {
        marker_out("RIDIZA1|infuse-vuk|v1|" + actor(n, c) + "|" + u128_to_string(units))};
    return second ? w.spend_coin(n, second_coin, outputs, 1000) : w.spend(n, outputs, 1000);
  };
  const auto check = [&](const chain::Transaction& tx) {
    return message(check_infusion_transaction(tx, chain, tip, 16800, c));
  };
  EXPECT_EQ(check(infuse(1, step)), "");
  chain.mempool->push_back(infuse(1, step));
  EXPECT_EQ(check(infuse(1, step, true)), "insufficient VUK balance");
  // The pending infusion's coins joined the view: spending its input again authorises nothing.
  EXPECT_EQ(check(infuse(1, step)),
            "ORV/VUK infusion action is not authorized by a ORV input from the source address");
  // Actor 2 holds nothing: its pending infusion fails whole and takes nothing from the vault.
  *chain.mempool = {infuse(2, step)};
  EXPECT_EQ(check(infuse(1, step)), "");
}

}  // namespace
}  // namespace orv::protocols
