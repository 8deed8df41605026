// Change around the relay policy's dust threshold, across every builder that makes change:
// what the node's own admission would refuse as dust is left to the fee instead, and the
// transaction still passes admission and its protocol's rules.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "builders/library_builders.h"
#include "builders/ons_builders.h"
#include "builders/pool_builders.h"
#include "builders/send_builders.h"
#include "builders/vuk_builders.h"
#include "builders/zoviz_builders.h"
#include "library_fixture.h"
#include "mempool/admission.h"
#include "mempool/relay_policy.h"
#include "mining/protocol_template_rules.h"
#include "protocols/pool_markers_fixture.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/address.h"
#include "records/hashing.h"
#include "util/environment.h"
#include "wallet/coin_fixture.h"
#include "wallet/coin_selection.h"

namespace orv::builders {
namespace {

using wallet::testing::Snapshot;
using wallet::testing::wallet_of;

// Pays for most builders and manages the registered pool. The keys differ so that an output to the
// funder can only be change.
const test::TestKey& payer() { return test::fixed_key(1); }
const test::TestKey& payee() { return test::fixed_key(2); }
// Holds the whole VUK supply as the VUK protocol address.
const test::TestKey& holder() { return test::fixed_key(3); }
// Receives the pool and ONS protocol payments, apart from the wallets that fund them.
const test::TestKey& protocol_key() { return test::fixed_key(4); }

// Must equal the threshold the relay policy derives from dust_config; the first test asserts this
// before using it.
constexpr uint64_t kDust = 1'000;
constexpr uint64_t kFee = 1'000;
// Above the activation heights of 10 and 1 set in dust_config, and above height 20, where
// register_pool puts its block.
constexpr uint32_t kTip = 30;
constexpr uint32_t kMainnetTip = 16'777;  // infusion and melt are open past it
// Odd on purpose of the halving: 1'250'000'000 atoms go to an output and the remaining
// 1'250'000'001 to the fee.
constexpr uint64_t kPoolPrice = 2'500'000'001;
constexpr uint64_t kTopUpPrice = 1'000'000'000;
constexpr uint64_t kSalePrice = 1'000'000;  // listing 0, one VUK
// Half of the swap fee: 10 basis points of 1'000'000 atoms are 1'000, split into two parts of 500.
constexpr uint64_t kSaleHalf = 500;

std::string address_text(const test::TestKey& key) {
  return chain::address_to_string(key.address("orv"));
}

// Every protocol these builders serve open at the snapshot's next height, the shipped dust
// threshold, addresses with the prefix "orv".
config::Config dust_config() {
  config::Config c = protocols::test::pools_config(10);
  c.network.address_prefix = "orv";
  // The dust threshold follows from this relay fee setting.
  c.mempool.min_relay_fee_atoms = kDust;
  c.pools.protocol_address = address_text(protocol_key());
  c.pools.base_create_atoms = kPoolPrice;
  // Only the library section is taken over; the rest of that test config is dropped.
  c.library = testing::library_test_config(5, 64).library;
  c.ons.enabled = true;
  c.ons.activation_height = 10;
  c.ons.miner_split_activation_height = 10;  // the miner takes half the price as fee
  c.ons.max_label_chars = 32;
  c.ons.marker_output_atoms = 1;
  c.ons.base_registration_atoms = 1;
  c.ons.price_coefficient_atoms = 1'000;
  c.ons.protocol_address = address_text(protocol_key());
  c.ons.protocol_name = "ons";
  c.features.vuk_native_coin_enabled = true;
  c.vuk.enabled = true;
  c.vuk.activation_height = 1;
  c.vuk.conversion_activation_height = 1;
  // The funder of the VUK transfer and the melt must be this address, since it holds the supply.
  c.vuk.protocol_address = address_text(holder());
  c.vuk.marker_output_atoms = 1;
  c.vuk_swap.enabled = true;
  c.vuk_swap.activation_height = 1;
  c.vuk_swap.marker_output_atoms = 1;
  c.vuk_swap.protocol_fee_bps = 10;
  c.vuk_swap.sale_total_units = "85000000000000000000000000";
  c.vuk_swap.sale_batch_units = "1000000000000000000000000";
  // Listing 0 sells at this start price, so the sale row can use kSalePrice without adding a step.
  c.vuk_swap.sale_start_price_atoms_per_vuk = kSalePrice;
  c.vuk_swap.sale_step_price_atoms_per_vuk = 100'000;
  return c;
}

// A block at height 20 that created a pool of 8 slots managed by the payer.
chain::Hash32 register_pool(Snapshot& snap) {
  // The transaction has no inputs and is written straight into the block list, so the funder's
  // coin stays the only one the test adds.
  chain::Transaction tx;
  tx.version = 1;
  const std::string marker =
      protocols::pool_create_marker_text("Managed", address_text(payer()), 300, 8);
  tx.outputs.push_back(chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())});
  chain::Transaction coinbase;
  // A null outpoint marks the coinbase, which has to be the first transaction of its block.
  coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {}, 0xFFFFFFFF});
  snap.chain().mutable_blocks()[20].transactions = {coinbase, tx};
  // The pool is addressed by the id of the transaction that created it.
  return chain::compute_txid(tx);
}

// One row of the table. needed minus delta is what the outputs besides the change are worth: for
// "send", 51'000 - 1'000 = 50'000.
struct Builder {
  const char* name;
  const test::TestKey* funder;  // the wallet's only key, its default, and the change's payee
  uint64_t needed;              // what the coins must cover
  uint64_t delta;               // inputs minus outputs when the change is an output
  size_t outputs;               // outputs besides the change
  bool mainnet;
  // The snapshot is mutable because the pool rows must register a pool before they can build.
  std::function<Result<chain::Transaction>(const wallet::WalletFile&, Snapshot&,
                                           const config::Config&)>
      build;
};

class DustChangeTest : public ::testing::Test {
 protected:
  // One coin worth what the builder needs plus `change`.
  static void check_change(const Builder& b, const config::Config& config, uint64_t change) {
    Snapshot snap(b.mainnet ? kMainnetTip : kTip);
    // A single coin of exact value leaves coin selection no choice, so the surplus over needed is
    // precisely `change`.
    snap.add_coin(*b.funder, b.needed + change);
    // Building comes before the chain is copied for admission, because a row may add its pool to
    // the snapshot here and admission must see it.
    auto tx = b.build(wallet_of({b.funder}), snap, config);
    ASSERT_TRUE(tx.ok()) << tx.error().full_text();
    // The node's own admission: the relay policy, the fee rules and the protocol's rules.
    chain::ChainState admitting = snap.chain();
    auto admitted = mempool::admit_transaction_to_mempool(admitting, *tx, config);
    EXPECT_TRUE(admitted.ok()) << admitted.error().full_text();

    // The threshold itself is enough for an output: 999 atoms go to the fee, 1'000 come back as
    // change.
    const bool makes_output = change >= kDust;
    // Fatal on a mismatch, since the checks below index into the outputs.
    ASSERT_EQ(tx->outputs.size(), b.outputs + (makes_output ? 1 : 0));
    if (makes_output) {
      EXPECT_EQ(tx->outputs.back(), (chain::TxOut{change, b.funder->p2pkh()}));
    }
    for (size_t i = 0; i < b.outputs; ++i) {
      // Change in any place but the last would pay the funder here, and so would a second change
      // output.
      EXPECT_NE(tx->outputs[i].script_pubkey, b.funder->p2pkh()) << "output " << i;
    }
    auto delta = chain::verify_transaction_inputs(*tx, *snap.chain().utxos,
                                                  chain::chain_next_height(snap.chain()), config);
    ASSERT_TRUE(delta.ok()) << delta.error().full_text();
    // With "send" and 999 atoms of change the fee is 1'000 + 999 = 1'999; with 1'000 atoms it is
    // 1'000 again.
    EXPECT_EQ(*delta, b.delta + (makes_output ? 0 : change));
  }

  // A fixture member, so the protocol rules are in place before the test body builds or admits
  // anything.
  ScopedEnvironment rules_{[](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
    e.transaction_rules = protocols::protocol_transaction_rules_provider();
    e.template_protocols = mining::protocol_template_rules();
  }};
};

TEST_F(DustChangeTest, ChangeBelowTheThresholdIsLeftToTheFeeAndTheTransactionIsAdmitted) {
  const config::Config regtest = dust_config();
  // Were the threshold another, the change values below would no longer sit on both sides of it.
  ASSERT_EQ(mempool::policy_dust_threshold_atoms(regtest), kDust);
  const uint64_t ons_price = *protocols::ons_registration_price(regtest, "alice");
  const uint64_t post_fee = *library_post_protocol_fee(regtest, "t", "c", "body");
  // One whole VUK, in its smallest units.
  const u128 vuk = protocols::kVukUnitsPerVuk;

  const Builder builders[] = {
      {"send", &payer(), 50'000 + kFee, kFee, 1, false,
       [](const auto& wallet, Snapshot& snap, const auto& config) {
         return build_send_transaction(wallet, snap.chain(), config, payee().address("orv"),
                                       50'000, kFee);
       }},
      {"multi-send", &payer(), 50'000 + kFee, kFee, 2, false,
       [](const auto& wallet, Snapshot& snap, const auto& config) {
         // Two payments with the same sum as "send", so only the number of outputs differs.
         return wallet::build_multi_send_transaction(
             wallet, snap.chain(), config,
             {{payee().address("orv"), 20'000}, {holder().address("orv"), 30'000}}, kFee);
       }},
      {"ons", &payer(), kFee + ons_price + 1, kFee + ons_price - ons_price / 2, 2, false,
       [](const auto& wallet, Snapshot& snap, const auto& config) {
         // The outputs are the 1-atom marker and half the price; the other half, with the odd atom
         // if there is one, raises the fee.
         return build_ons_registration_transaction(wallet, snap.chain(), config, "alice",
                                                   payee().address("orv"), kFee);
       }},
      {"library post", &payer(), kFee + 1 + post_fee, kFee + post_fee, 1, false,
       [](const auto& wallet, Snapshot& snap, const auto& config) {
         // The post fee has no output of its own, so all of it shows up in delta and just 1 atom
         // is sent out.
         return build_library_post_transaction(wallet, snap.chain(), config, "t", "c", "body",
                                               kFee);
       }},
      {"pool create", &payer(), 1 + kPoolPrice + kFee, kFee + kPoolPrice - kPoolPrice / 2, 2,
       false,
       [](const auto& wallet, Snapshot& snap, const auto& config) {
         // The coins must cover 2'500'001'002 atoms; 1'250'000'001 leave as outputs and
         // 1'250'001'001 stay as fee.
         return build_pool_create_transaction(wallet, snap.chain(), config, "Dust Pool",
                                              payee().address("orv"), 100, 8, kFee);
       }},
      {"pool top-up", &payer(), kTopUpPrice + 1 + kFee, kFee + kTopUpPrice - kTopUpPrice / 2, 2,
       false,
       [](const auto& wallet, Snapshot& snap, const auto& config) {
         // The builder looks the pool up in the chain, so it has to be registered first. Of the
         // price, 500'000'000 atoms become an output and as many go to the fee.
         const chain::Hash32 id = register_pool(snap);
         return build_pool_top_up_transaction(wallet.keys, snap.chain(), config, id, 8, kFee);
       }},
      {"pool rename", &payer(), 1 + kFee, kFee, 1, false,
       [](const auto& wallet, Snapshot& snap, const auto& config) {
         // Renaming has no price: the coins cover the 1-atom output and the fee.
         const chain::Hash32 id = register_pool(snap);
         return build_pool_rename_transaction(wallet.keys, snap.chain(), config, id, "Renamed",
                                              kFee);
       }},
      {"vuk transfer", &holder(), 1 + kFee, kFee, 1, false,
       [vuk](const auto& wallet, Snapshot& snap, const auto& config) {
         // The VUK amount takes no part in needed, which counts atoms only.
         return build_vuk_transfer_transaction(wallet, snap.chain(), config,
                                               payee().address("orv"), vuk, kFee, 0, "ORV");
       }},
      {"vuk sale", &payer(), 1 + kSalePrice + 2 * kSaleHalf + kFee, kSaleHalf + kFee, 2, false,
       [vuk](const auto& wallet, Snapshot& snap, const auto& config) {
         // The coins cover both fee halves, 1'002'001 atoms in all, but one half has no output:
         // 1'000'501 atoms go out and 1'500 remain as fee.
         return build_vuk_sale_buy_transaction(wallet, snap.chain(), config, 0, vuk, kFee);
       }},
      // The melted atoms leave no output: the rule asks the fee to cover them at least.
      {"melt", &holder(), 1'000 + 1 + kFee, 1'000 + kFee, 1, true,
       [](const auto& wallet, Snapshot& snap, const auto& config) -> Result<chain::Transaction> {
         // The quote uses the same chain and amount as the build, so the payout passed on fits
         // them. The macro can return an error, which is why this lambda spells out its return
         // type.
         ORV_ASSIGN_OR_RETURN(const u128 payout, quote_melt(config, snap.chain(), 1'000));
         return build_melt_transaction(wallet, snap.chain(), config, 1'000, kFee, payout);
       }},
      {"zoviz vault", &payer(), 30'000 + kFee, kFee, 1, false,
       [](const auto& wallet, Snapshot& snap, const auto& config) {
         // The 30'000 atoms form one output that does not pay the funder's own address.
         return build_blast_vault_transaction(wallet, snap.chain(), config, 30'000, 10'000, 3,
                                              "Dust-Code_2026", kFee);
       }},
  };
  // Exact cover, the smallest surplus, and then the last value below the threshold, the threshold
  // and the first above it.
  const uint64_t changes[] = {0, 1, kDust - 1, kDust, kDust + 1};

  for (const Builder& b : builders) {
    // Copied for each row, so that the mainnet name of one row does not reach the next.
    config::Config config = regtest;
    if (b.mainnet) config.network.name = "mainnet";
    for (const uint64_t change : changes) {
      SCOPED_TRACE(std::string(b.name) + ", change " + std::to_string(change));
      // A fatal assertion ends only this call, so the other combinations of the 55 still run.
      check_change(b, config, change);
    }
  }
}

// Change left to the fee makes no output, so it needs no default key to pay.
TEST_F(DustChangeTest, ChangeLeftToTheFeeNeedsNoDefaultKey) {
  const config::Config config = dust_config();
  // The wallet holds the key that can spend the coin, but names no default to receive change.
  const wallet::WalletFile wallet = wallet_of({&payer()}, std::nullopt);
  struct Case {
    uint64_t change;
    const char* error;
  };
  // With 999 atoms no change output is needed and the build succeeds; with 1'000 it needs the
  // default key and fails with this text, although the wallet has a key.
  const Case cases[] = {{kDust - 1, nullptr}, {kDust, "wallet empty"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Snapshot snap(kTip);
    snap.add_coin(payer(), 50'000 + kFee + c.change);
    auto tx = build_send_transaction(wallet, snap.chain(), config, payee().address("orv"), 50'000,
                                     kFee);
    if (c.error == nullptr) {
      ASSERT_TRUE(tx.ok()) << tx.error().full_text();
      // Only the payee's output is left; the 999 atoms went to the fee.
      EXPECT_EQ(tx->outputs.size(), 1u);
    } else {
      ASSERT_FALSE(tx.ok());
      EXPECT_EQ(tx.error().full_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace orv::builders
