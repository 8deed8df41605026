/*
 * Checks the transactions that create, top up, rename and change the commission of mining pools,
 * with the real pool rules installed. Creation is paid from the wallet and sends change to its
 * default key, while the later actions take a key list and spend just the coins of the pool's
 * manager. A test either creates a pool through the builder or plants its marker in an old block
 * of the snapshot, and then acts on it by its id, the txid of the creating transaction. Paid
 * actions have a protocol output first, then the marker; the unpaid ones begin with the marker.
 */
#include "builders/pool_builders.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "chain/script.h"
#include "mining/protocol_template_rules.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/protocol_rules_provider.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "util/environment.h"
#include "protocols/pool_markers_fixture.h"
#include "wallet/coin_fixture.h"

namespace orv::builders {
namespace {

using wallet::testing::Snapshot;
using wallet::testing::wallet_of;

const test::TestKey& payer() { return test::fixed_key(1); }
const test::TestKey& manager() { return test::fixed_key(2); }
const test::TestKey& protocol_key() { return test::fixed_key(3); }

constexpr uint32_t kTip = 30;
// Equals the fee left by the hand-made top-up at the end, and serves as a unit for coin sizes in
// the manager tests.
constexpr uint64_t kStep = 1'000'000'000;

// Markers are stored as plain text in the script bytes, so they can be compared as strings.
std::string text_of(const chain::TxOut& out) {
  return std::string(out.script_pubkey.begin(), out.script_pubkey.end());
}

// The rules the daemon installs: the pool precheck of every builder runs the real checks.
class PoolBuilderTest : public ::testing::Test {
 protected:
  // Pools open at height 10. The members, env_ included, are initialised before this body runs, so
  // the rules are in place by the time a test builds anything.
  PoolBuilderTest() {
    config_ = protocols::test::pools_config(10);
    config_.network.address_prefix = "orv";
    config_.pools.protocol_address = chain::address_to_string(protocol_key().address("orv"));
    config_.pools.base_create_atoms = 2'500'000'001;  // odd: the miner's half is one atom larger
  }

  // The wallet holds the payer at index 0 and the manager at index 1, so by default change goes
  // back to the payer. An index past 1, or std::nullopt, stands for a wallet with no usable
  // default key.
  Result<chain::Transaction> create(Snapshot& snap, const std::string& name, uint64_t fee,
                                    std::optional<uint64_t> default_index = 0,
                                    uint16_t commission = 250, uint32_t slots = 8) {
    return build_pool_create_transaction(wallet_of({&payer(), &manager()}, default_index),
                                         snap.chain(), config_, name, manager().address("orv"),
                                         commission, slots, fee);
  }
  // The fee is what the inputs hold beyond the outputs, judged for the block after kTip; use it
  // with snapshots at that tip. The result is dereferenced unchecked, so the transaction must be
  // valid.
  uint64_t fee_of(const chain::Transaction& tx, Snapshot& snap) {
    return *chain::verify_transaction_inputs(tx, *snap.chain().utxos, kTip + 1, config_);
  }
  // A snapshot whose block at height 20 created a pool of `slots` managed by manager().
  chain::Hash32 register_pool(Snapshot& snap, uint32_t slots = 112, uint16_t commission = 300,
                              std::string manager_text = "") {
    // An empty text means the usual spelling of the manager's address. A test passes its own text
    // to register another spelling of it.
    if (manager_text.empty()) manager_text = chain::address_to_string(manager().address("orv"));
    chain::Transaction tx;
    tx.version = 1;
    const std::string marker =
        protocols::pool_create_marker_text("Managed", manager_text, commission, slots);
    // Only the marker matters here: the transaction has no inputs and pays no price, since it is
    // written straight into a block and does not go through the builder or the checks.
    tx.outputs.push_back(chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())});
    chain::Transaction coinbase;
    coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {}, 0xFFFFFFFF});
    // The coinbase comes first, as in a real block, and the creating transaction second. Its txid
    // is the pool's id, so any change to the marker gives another id.
    snap.chain().mutable_blocks()[20].transactions = {coinbase, tx};
    return chain::compute_txid(tx);
  }

  config::Config config_;
  ScopedEnvironment env_{[](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
    e.transaction_rules = protocols::protocol_transaction_rules_provider();
    e.template_protocols = mining::protocol_template_rules();
  }};
};

TEST_F(PoolBuilderTest, CreatePaysHalfThePriceAndLeavesTheLargerHalfAsFee) {
  Snapshot snap(kTip);
  snap.add_coin(payer(), 4'000'000'000);
  auto tx = create(snap, "  Orvex Pool  ", 500);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  const uint64_t price = 2'500'000'001;
  ASSERT_EQ(tx->outputs.size(), 3u);
  // Half of 2,500,000,001 rounds down, so the protocol gets 1,250,000,000.
  EXPECT_EQ(tx->outputs[0], (chain::TxOut{price / 2, protocol_key().p2pkh()}));
  EXPECT_EQ(tx->outputs[1].value, 1u);
  EXPECT_EQ(text_of(tx->outputs[1]),
            protocols::pool_create_marker_text(
                "Orvex Pool", chain::address_to_string(manager().address("orv")), 250, 8));
  EXPECT_EQ(tx->outputs[2].script_pubkey, payer().p2pkh());
  // The miner's 1,250,000,001 has no output of its own and adds to the 500 asked for, giving
  // 1,250,000,501. Of the 4,000,000,000 coin, 1,499,999,498 returns as change after the marker's 1
  // atom.
  EXPECT_EQ(fee_of(*tx, snap), 500 + price - price / 2);
  EXPECT_EQ(tx->version, 1u);
  EXPECT_EQ(tx->locktime, 0u);
}

TEST_F(PoolBuilderTest, CreateRefusesInTheTextsOrder) {
  struct Case {
    std::string label;
    std::string name;
    uint16_t commission;
    uint32_t slots;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"white space only", "   ", 0, 8, "pool name is empty"},
      {"zero-width joiner", "a\u200db", 0, 8,
       "pool name cannot contain zero-width or bidi override characters"},
      {"commission one over the maximum", "Pool", 2001, 8, "commission exceeds max_commission_bps"},
      {"capacity off the steps", "Pool", 0, 12, "invalid initial pool capacity slots"},
      {"more than the wallet holds", "Pool", 0, 128, "insufficient spendable balance for pool creation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Snapshot snap(kTip);
    snap.add_coin(payer(), 4'000'000'000);
    auto tx = create(snap, c.name, 500, 0, c.commission, c.slots);
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().message(), c.error);
  }
  Snapshot snap(kTip);
  snap.add_coin(payer(), 4'000'000'000);
  EXPECT_TRUE(create(snap, "Pool", 500, 0, 2000).ok()) << "the maximum commission builds";
  // Another network's manager is named first, even with a broken name.
  auto foreign = build_pool_create_transaction(wallet_of({&payer()}), snap.chain(), config_, "  ",
                                               manager().address("zzz"), 0, 8, 500);
  EXPECT_EQ(foreign.error().message(), "pool manager address network mismatch");
  config_.pools.max_active_pools = 0;
  EXPECT_EQ(create(snap, "Pool", 500).error().message(), "max active pools reached")
      << "the pool rules' own refusal comes back";
}

TEST_F(PoolBuilderTest, CreateOpensAtTheActivationHeightAndNeedsNoChangeForExactCoins) {
  // Creation price, marker and fee: 2,500,000,009 atoms, which leaves no change.
  const uint64_t total = 1 + 2'500'000'001 + 7;
  Snapshot early(8);  // next height 9
  early.add_coin(payer(), total);
  EXPECT_EQ(create(early, "Pool", 7).error().message(), "pooled mining activates at block #10");
  // With the tip at 9 the next block is 10, the activation height itself, so the builder is
  // already open.
  Snapshot at(9);
  at.add_coin(payer(), total);
  auto tx = create(at, "Pool", 7, std::nullopt);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  EXPECT_EQ(tx->outputs.size(), 2u) << "no change, and no default key needed";

  Snapshot change(kTip);
  // One atom too many is enough to need change, and with it a default key. Index 5 in a wallet of
  // two keys counts as no default.
  change.add_coin(payer(), total + 1);
  EXPECT_EQ(create(change, "Pool", 7, std::nullopt).error().message(), "wallet empty");
  EXPECT_EQ(create(change, "Pool", 7, 5).error().message(), "wallet empty");

  config_.pools.enabled = false;
  EXPECT_EQ(create(change, "Pool", 7).error().message(), "pooled mining is disabled on this network");
}

TEST_F(PoolBuilderTest, CoinsSpentInTheMempoolAreLeftForOthers) {
  Snapshot snap(kTip);
  const chain::OutPoint pending = snap.add_coin(payer(), 4'000'000'000);
  // Same owner and same value as the pending coin, so the amount cannot be the reason for the
  // choice.
  const chain::OutPoint free = snap.add_coin(payer(), 4'000'000'000);
  snap.spend_in_mempool(pending);
  auto tx = create(snap, "Pool", 500);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  ASSERT_EQ(tx->inputs.size(), 1u);
  EXPECT_EQ(tx->inputs[0].previous_output, free);

  Snapshot managed(kTip);
  const chain::Hash32 id = register_pool(managed);
  const chain::OutPoint busy = managed.add_coin(manager(), 10'000);
  const chain::OutPoint idle = managed.add_coin(manager(), 10'000);
  managed.spend_in_mempool(busy);
  // A rename costs just the marker and the fee, 501 atoms, so either coin of 10,000 would cover it
  // alone.
  auto rename = build_pool_rename_transaction(wallet_of({&manager()}).keys, managed.chain(),
                                              config_, id, "New", 500);
  ASSERT_TRUE(rename.ok()) << rename.error().full_text();
  EXPECT_EQ(rename->inputs.at(0).previous_output, idle);
}

TEST_F(PoolBuilderTest, ManagerActionsArePaidByTheManagersCoinsOnly) {
  config_.pools.capacity_step_atoms = kStep + 1;  // an odd top-up price
  Snapshot snap(kTip);
  const chain::Hash32 id = register_pool(snap);
  // The payer's coin is the larger one and its key is in the list passed to the builders, yet it
  // must stay untouched: the top-up's change and the refusals below depend on that.
  snap.add_coin(payer(), 50 * kStep);
  snap.add_coin(manager(), 3 * kStep);
  const auto keys = wallet_of({&payer(), &manager()}).keys;

  auto top_up = build_pool_top_up_transaction(keys, snap.chain(), config_, id, 16, 500);
  ASSERT_TRUE(top_up.ok()) << top_up.error().full_text();
  // 16 slots are two steps, so the price is 2,000,000,002 and each half 1,000,000,001. Halving
  // step by step would round down twice and give the protocol 1,000,000,000, so the whole price
  // has to be halved once.
  const uint64_t price = 2 * (kStep + 1);
  ASSERT_EQ(top_up->outputs.size(), 3u);
  EXPECT_EQ(top_up->outputs[0], (chain::TxOut{price / 2, protocol_key().p2pkh()}));
  EXPECT_EQ(text_of(top_up->outputs[1]),
            protocols::pool_top_up_marker_text(
                id, chain::address_to_string(manager().address("orv")), 16));
  EXPECT_EQ(top_up->outputs[2].script_pubkey, manager().p2pkh());
  // 500 + 1,000,000,001 = 1,000,000,501. From the manager's 3,000,000,000 this leaves 999,999,497
  // as change.
  EXPECT_EQ(fee_of(*top_up, snap), 500 + price - price / 2);

  auto rename = build_pool_rename_transaction(keys, snap.chain(), config_, id, " Renamed ", 500);
  ASSERT_TRUE(rename.ok()) << rename.error().full_text();
  // A rename has no price and so no protocol output: the marker moves up to index 0 and the change
  // follows it.
  ASSERT_EQ(rename->outputs.size(), 2u);
  EXPECT_EQ(text_of(rename->outputs[0]),
            protocols::pool_rename_marker_text(
                id, chain::address_to_string(manager().address("orv")), "Renamed"));

  auto same = build_pool_commission_transaction(keys, snap.chain(), config_, id, 300, 500);
  ASSERT_TRUE(same.ok()) << "an unchanged commission is accepted: " << same.error().full_text();
  EXPECT_EQ(text_of(same->outputs[0]),
            protocols::pool_commission_marker_text(
                id, chain::address_to_string(manager().address("orv")), 300));

  chain::Hash32 unknown;
  unknown.fill(0x42);
  struct Case {
    std::string label;
    std::function<Result<chain::Transaction>()> build;
    std::string error;
  };
  // Building does not alter the snapshot, so the pool still has 112 slots in each case, not the
  // 128 of the top-up built above. Adding 24 would give 136, past the maximum. The commission case
  // passes no keys at all, so its refusal cannot come from the coins.
  const std::vector<Case> cases = {
      {"unknown pool",
       [&] { return build_pool_top_up_transaction(keys, snap.chain(), config_, unknown, 8, 500); },
       "unknown pool_id"},
      {"zero slots",
       [&] { return build_pool_top_up_transaction(keys, snap.chain(), config_, id, 0, 500); },
       "invalid pool top-up capacity slots"},
      {"one step beyond the maximum",
       [&] { return build_pool_top_up_transaction(keys, snap.chain(), config_, id, 24, 500); },
       "pool capacity exceeds max_capacity_slots"},
      {"commission up, before any coin is looked at",
       [&] { return build_pool_commission_transaction({}, snap.chain(), config_, id, 301, 500); },
       "pool commission can only decrease"},
      {"rename to a control character",
       [&] { return build_pool_rename_transaction(keys, snap.chain(), config_, id, "a\nb", 500); },
       "pool name cannot contain control characters"},
      {"a top-up beyond the manager's coins, whatever the payer holds",
       [&] {
         // One step costs 1,000,000,001; with a fee of 3,000,000,000 that is more than the
         // manager's single coin of 3,000,000,000.
         return build_pool_top_up_transaction(keys, snap.chain(), config_, id, 8, 3 * kStep);
       },
       "insufficient manager-owned spendable balance for pool top-up"},
      {"a wallet without the manager's key",
       [&] {
         // The payer's 50,000,000,000 would cover the fee many times over, but it is not the
         // manager's.
         return build_pool_rename_transaction(wallet_of({&payer()}).keys, snap.chain(), config_,
                                              id, "X", 500);
       },
       "insufficient manager-owned spendable balance for pool rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto tx = c.build();
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().message(), c.error);
  }
}

TEST_F(PoolBuilderTest, AManagerWithOnlyImmatureCoinsCannotPay) {
  Snapshot snap(kTip);
  const chain::Hash32 id = register_pool(snap);
  // Mined one block below the tip. The amount is ample, so the coin's age alone makes it unusable,
  // and it is reported as a missing balance.
  snap.add_coin(manager(), 10 * kStep, kTip - 1, /*coinbase=*/true);
  auto tx = build_pool_commission_transaction(wallet_of({&manager()}).keys, snap.chain(), config_,
                                              id, 100, 500);
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().message(),
            "insufficient manager-owned spendable balance for pool commission update");
  // At the boundary of the activation height the builders open as the creation does.
  Snapshot early(8);
  // This snapshot does not hold the pool either; the activation height is checked before the id is
  // looked up.
  auto closed = build_pool_top_up_transaction(wallet_of({&manager()}).keys, early.chain(), config_,
                                              id, 8, 500);
  EXPECT_EQ(closed.error().message(), "pooled mining activates at block #10");
}

// The rules compare the manager texts byte for byte: a pool registered with the address in
// capitals is acted on with that spelling.
TEST_F(PoolBuilderTest, TheMarkerNamesTheManagerAsThePoolRegisteredIt) {
  Snapshot snap(kTip);
  std::string spelled = chain::address_to_string(manager().address("orv"));
  // The first four characters keep their case. The result still stands for the same address, which
  // is why the manager's key can pay below.
  for (size_t i = 4; i < spelled.size(); ++i) spelled[i] = static_cast<char>(std::toupper(spelled[i]));
  const chain::Hash32 id = register_pool(snap, 112, 300, spelled);
  snap.add_coin(manager(), 10 * kStep);
  auto tx = build_pool_commission_transaction(wallet_of({&manager()}).keys, snap.chain(), config_,
                                              id, 100, 500);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  // The marker must repeat the registered text. Encoding the address afresh from the key would
  // give the usual spelling, which differs byte for byte.
  EXPECT_EQ(text_of(tx->outputs[0]), protocols::pool_commission_marker_text(id, spelled, 100));
}

// A top-up right after the pool's create in the same context: the manager may pay with the
// create's change.
TEST_F(PoolBuilderTest, ACreateThenATopUpPassInOneContext) {
  Snapshot snap(kTip);
  snap.add_coin(manager(), 40 * kStep);
  auto create_tx = build_pool_create_transaction(wallet_of({&manager()}), snap.chain(), config_,
                                                 "Pool", manager().address("orv"), 0, 8, 500);
  ASSERT_TRUE(create_tx.ok()) << create_tx.error().full_text();
  const chain::Hash32 id = chain::compute_txid(*create_tx);
  // Carries the pools seen so far from one validation to the next. The create must be validated
  // with it first, or the top-up would find no pool.
  protocols::PoolShareContext context;
  // A copy, so that connecting the create leaves the snapshot's own coins as they were.
  chain::UtxoSet working = *snap.chain().utxos;
  auto create_fee = chain::verify_transaction_inputs(*create_tx, working, kTip + 1, config_);
  ASSERT_TRUE(protocols::installed_transaction_protocol_rules()
                  ->validate_pool_transaction(context, *create_tx, *snap.chain().blocks, working,
                                              kTip + 1, *create_fee, config_)
                  .ok());
  // Comes after the fee and rule checks, which need the create's inputs still unspent, and before
  // the top-up, which needs its change to exist.
  ASSERT_TRUE(chain::connect_transaction_utxos(*create_tx, working, kTip + 1, false).ok());
  // The top-up spends the create's change output.
  chain::Transaction top_up;
  top_up.version = 1;
  // Output 2 of the create is its change, after the protocol payment and the marker.
  const chain::OutPoint change{id, 2};
  top_up.inputs.push_back(chain::TxIn{change, {}, 0xFFFFFFFF});
  top_up.outputs.push_back(chain::TxOut{kStep / 2, protocol_key().p2pkh()});
  const std::string marker = protocols::pool_top_up_marker_text(
      id, chain::address_to_string(manager().address("orv")), 8);
  top_up.outputs.push_back(chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())});
  const uint64_t in = working.at(change).tx_out.value;
  // The change coin holds 37,499,999,498. Taking off 500,000,000 for the protocol, 1 for the
  // marker and 1,000,000,000 leaves 35,999,999,497 for the manager; the amount of kStep without an
  // output is the fee.
  top_up.outputs.push_back(chain::TxOut{in - kStep / 2 - 1 - kStep, manager().p2pkh()});
  test::sign_input(top_up, 0, manager(), manager().p2pkh());
  auto fee = chain::verify_transaction_inputs(top_up, working, kTip + 1, config_);
  ASSERT_TRUE(fee.ok()) << fee.error().full_text();
  const auto rules = protocols::installed_transaction_protocol_rules();
  Status judged =
      rules->validate_pool_transaction(context, top_up, *snap.chain().blocks, working, kTip + 1, *fee,
                                       config_);
  ASSERT_TRUE(judged.ok()) << judged.error().full_text();
  // 8 slots from the create plus 8 from the top-up: the context was updated by both.
  EXPECT_EQ(context.registry->find(id)->capacity_slots, 16u);
  // Against the tip alone the pool is unknown.
  protocols::PoolShareContext tip_only;
  // The coins, blocks and fee are the same as in the accepted call; the fresh context is the sole
  // difference.
  EXPECT_EQ(rules->validate_pool_transaction(tip_only, top_up, *snap.chain().blocks, working,
                                             kTip + 1, *fee, config_)
                .error()
                .message(),
            "unknown pool_id for top-up");
}

}  // namespace
}  // namespace orv::builders
