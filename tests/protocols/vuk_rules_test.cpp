/*
 * Checks the VUK ledger rules and the ORV/VUK infusion arithmetic against fixed balances and exact
 * error texts. The transaction tests turn marker strings into outputs, sign a spend of one actor's
 * coin and pass it to a validator along with a VukBook, then read the results from the ledger
 * beneath that book. The infusion tests also follow an InfusionState, whose active total has to
 * equal its rate times the remaining ORV atoms and, after an accepted action, the vault's balance.
 * Table cases start from a fresh ledger, so their order does not matter.
 */
#include "protocols/vuk/vuk_rules.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_book.h"
#include "vuk_fixture.h"

namespace orv::protocols {
namespace {

using test::actor;
using test::marker_out;
using test::vuk;

TEST(VukBook, AnOverlayChangesOnlyItselfUntilCommitted) {
  VukLedger base{{"a", 10}};
  VukBook book = VukBook::over(base);
  ASSERT_TRUE(book.debit("a", 4).ok());
  ASSERT_TRUE(book.debit("fresh", 0).ok());  // a debit of 0 creates the entry
  // The base still holds 10, which would cover 7. The refusal shows that a debit reads the
  // overlay's own value, 10 - 4 = 6.
  EXPECT_EQ(book.debit("a", 7).error().message(), "insufficient VUK balance");
  // The largest u128 added to the remaining 6 would wrap, so the credit is refused. The final
  // comparison also shows that neither refused call altered the balance of 6.
  EXPECT_EQ(book.credit("a", ~static_cast<u128>(0)).error().message(), "VUK balance overflow");
  VukBook scratch = VukBook::over(book);
  ASSERT_TRUE(scratch.credit("b", 3).ok());
  EXPECT_EQ(book.entry("b"), std::nullopt);  // the scratch was dropped, never committed
  EXPECT_EQ(base, (VukLedger{{"a", 10}}));
  // Committing consumes the book, hence the std::move. The zero entry for "fresh" is carried over
  // too: an entry holding 0 is not the same as no entry.
  std::move(book).commit_to(base);
  EXPECT_EQ(base, (VukLedger{{"a", 6}, {"fresh", 0}}));
}

// validate_vuk_transaction on a ledger where actor 1 holds 100 VUK and the protocol address
// (actor 4) the rest; the transaction spends actor 1's coin unless the case says otherwise.
TEST(ValidateVukTransaction, EffectsAndRefusals) {
  const std::string miner = "payee";
  // A case gives its marker texts in output order and either an error or the balances to find
  // afterwards; an empty expected_error means success. The default height of 9 lies above both the
  // VUK activation at 5 and the regtest conversion limit that still refuses height 7. The signer
  // chooses whose coin is spent, and marker_value is the atoms put on each marker output.
  struct Case {
    const char* name;
    std::vector<std::string> markers;
    std::string expected_error;
    std::map<std::string, u128> balances;  // checked on success
    u128 fee = 0;
    uint32_t height = 9;
    std::string network = "regtest";
    uint8_t signer = 1;
    uint64_t marker_value = 1;
  };
  config::Config base = test::vuk_config();
  test::World w(base);
  const std::string a = actor(1, base), b = actor(2, base), c = actor(3, base);
  const std::string dest = "MatrixDestination1";
  const u128 one = kVukUnitsPerVuk;
  // Trailing values are positional: fee, height, network, signer, marker value. In the first case
  // 100 - 30 - 2 leaves 68 VUK. Two transfers of 60 fail because the first leaves only 40. The
  // overflow case adds a fee of 1 to the largest u128 and must report that rather than a short
  // balance. The sale-buy marker precedes the transfer in its outputs, yet the transfer is still
  // refused, so transfers are applied first whatever the output order.
  const Case cases[] = {
      {"transfer with a VUK fee to the payee",
       {w.transfer(1, 2, vuk(30), vuk(2) + "| vuk ")},
       "",
       {{a, 68 * one}, {b, 30 * one}, {miner, 2 * one}},
       2 * one},
      {"an ORV fee is only declared", {w.transfer(1, 2, vuk(30), vuk(2) + "|ORV")}, "",
       {{a, 70 * one}, {b, 30 * one}, {miner, 0}}},
      {"amount 0 creates both entries", {w.transfer(1, 3, "0", "0|VUK")}, "",
       {{a, 100 * one}, {c, 0}}},
      {"to itself loses the fee only", {w.transfer(1, 1, vuk(60), vuk(1) + "|VUK")}, "",
       {{a, 99 * one}}, one},
      {"two transfers debit in output order",
       {w.transfer(1, 2, vuk(60)), w.transfer(1, 3, vuk(60))}, "insufficient VUK balance"},
      {"another's coin authorises nothing", {w.transfer(1, 2, vuk(1))},
       "VUK transfer is not authorized by a ORV input from the source address", {}, 0, 9,
       "regtest", 2},
      {"marker output of 2 atoms", {w.transfer(1, 2, vuk(1))},
       "VUK marker output must be exactly 1 atom(s)", {}, 0, 9, "regtest", 1, 2},
      {"amount and VUK fee overflow",
       {w.transfer(1, 2, u128_to_string(~static_cast<u128>(0)), "1|VUK")}, "VUK fee overflow"},
      {"below the activation", {w.transfer(1, 2, vuk(1))}, "VUK activates at block #5", {}, 0, 4},
      {"conversion to the protocol address",
       {"VUK1|convert-token|" + a + "|" + dest + "|" + vuk(10) + "|" + vuk(1) + "|VUK"},
       "",
       {{a, 89 * one}, {miner, one}},
       one},
      {"conversion below its height",
       {"VUK1|convert-token|" + a + "|" + dest + "|" + vuk(10) + "|0|ORV"},
       "VUK Coin -> Token conversion is disabled until the Enjin bridge is live", {}, 0, 7},
      {"conversion on mainnet at 10719",
       {"VUK1|convert-token|" + a + "|" + dest + "|" + vuk(10) + "|0|ORV"}, "", {{a, 90 * one}},
       0, 10719, "mainnet"},
      {"conversion on mainnet at 10720",
       {"VUK1|convert-token|" + a + "|" + dest + "|" + vuk(10) + "|0|ORV"},
       "VUK Coin -> Token conversion is disabled until the Enjin bridge is live", {}, 0, 10720,
       "mainnet"},
      {"a transfer comes before the sale buy it would spend",
       {"VUKSWAP1|sale-buy|v1|" + c + "|0|" + vuk(5) + "|5000000|5000",
        w.transfer(3, 2, vuk(5))},
       "insufficient VUK balance", {}, 0, 9, "regtest", 3},
      {"a sale buy moves units from the protocol address",
       {"VUKSWAP1|sale-buy|v1|" + c + "|0|" + vuk(5) + "|5000000|5000"}, "",
       {{c, 5 * one}, {actor(4, base), kVukTotalSupplyUnits - 105 * one}}, 0, 9, "regtest", 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets its own copy, so the mainnet cases do not change the network for those after
    // them.
    config::Config config = base;
    config.network.name = k.network;
    config.vuk.protocol_address = actor(4, config);
    // The two entries add up to the total supply, so a purchase of 5 VUK must leave the protocol
    // address with the supply minus 105.
    VukLedger ledger{{a, 100 * one}, {config.vuk.protocol_address, kVukTotalSupplyUnits - 100 * one}};
    std::vector<chain::TxOut> outputs;
    for (const std::string& m : k.markers) outputs.push_back(marker_out(m, k.marker_value));
    const chain::Transaction tx = w.spend(k.signer, outputs, 1000);
    // A book built directly on a ledger writes through to it, unlike one made with over(). That is
    // why the balances can be read below without a commit.
    VukBook book(ledger);
    auto fee = validate_vuk_transaction(tx, book, chain::UtxoSetView(w.utxos), k.height, config,
                                        miner);
    if (!k.expected_error.empty()) {
      ASSERT_FALSE(fee.ok());
      EXPECT_EQ(fee.error().full_text(), k.expected_error);
      continue;
    }
    ASSERT_TRUE(fee.ok()) << fee.error().full_text();
    EXPECT_EQ(*fee, k.fee);
    for (const auto& [address, units] : k.balances) {
      // An expected payee balance of 0 means that no entry may exist, since an ORV fee must not
      // touch the payee's VUK. For other addresses an expected 0 requires an entry holding 0, as a
      // transfer of amount 0 creates one.
      if (address == miner && units == 0) {
        EXPECT_EQ(ledger.count(miner), 0u);
        continue;
      }
      ASSERT_EQ(ledger.count(address), 1u) << address;
      EXPECT_EQ(ledger.at(address), units) << address;
    }
  }
}

TEST(ApplyVukTransfer, WithoutAPayeeTheVukFeeGoesToNobody) {
  VukLedger ledger{{"a", 10}};
  VukBook book(ledger);
  // The marker moves 4 with a fee of 3, so "a" falls from 10 to 3 and "b" gets 4. With no payee
  // the fee is still debited, and the ledger's sum drops from 10 to 7.
  ASSERT_TRUE(apply_vuk_transfer(book, VukTransferMarker{4, 3, "a", "b", "VUK"}, std::nullopt).ok());
  EXPECT_EQ(ledger, (VukLedger{{"a", 3}, {"b", 4}}));
}

TEST(Infusion, ArithmeticVectors) {
  const u128 one = kVukUnitsPerVuk;
  InfusionState start;
  {
    InfusionState s = start;
    // The starting supply is 2,100,000,000,000,000 ORV atoms, so this amount adds exactly one VUK
    // unit per atom and is the smallest infusion possible.
    EXPECT_EQ(apply_infusion(s, 2'100'000'000'000'000).value(), 1u);  // 0.0021 VUK
    EXPECT_EQ(s.units_per_orv_atom, 1u);
    EXPECT_EQ(s.active_infused_vuk_units, s.lifetime_infused_vuk_units);
    // An infusion has to be a whole multiple of the atom supply. This one is smaller than a single
    // unit per atom, so it cannot be divided without a remainder.
    EXPECT_EQ(apply_infusion(s, 2'000'000'000'000'000).error().full_text(),
              "VUK->ORV infusion amount must divide exactly across the current true max ORV "
              "atom supply; minimum/current step is 2100000000000000 VUK units (0.0021)");
    EXPECT_EQ(apply_infusion(s, 0).error().full_text(), "VUK->ORV infusion amount must be non-zero");
  }
  InfusionState booted = start;
  VukLedger ledger{{"P", kVukTotalSupplyUnits}};
  VukBook book(ledger);
  config::Config mainnet = test::vuk_config();
  mainnet.network.name = "mainnet";
  mainnet.vuk.protocol_address = "P";
  ASSERT_TRUE(apply_infusion_bootstrap(mainnet, book, booted).ok());
  // The repeated call succeeds but moves nothing: the vault below holds 42,000,000 VUK, not twice
  // that.
  ASSERT_TRUE(apply_infusion_bootstrap(mainnet, book, booted).ok());  // once only
  EXPECT_EQ(ledger.at(std::string(kVukInfusionVault)), 42'000'000 * one);
  // 42,000,000 VUK is 42 * 10^24 units; divided by 2.1 * 10^15 atoms, that gives 2 * 10^10 units
  // per atom.
  EXPECT_EQ(booted.units_per_orv_atom, 20'000'000'000u);
  EXPECT_EQ(booted.active_infused_vuk_units, booted.units_per_orv_atom * booted.true_max_orv_atoms);
  {
    InfusionState s = booted;
    // 100,000,000 atoms at 20,000,000,000 units each pay 2 * 10^18 units, or 2 VUK. The minimum is
    // inclusive, so asking for exactly 2 VUK passes, while one unit more is refused on the next
    // call.
    EXPECT_EQ(apply_melt(s, 100'000'000, 2 * one).value(), 2 * one);
    EXPECT_EQ(apply_melt(s, 100'000'000, 2 * one + 1).error().full_text(),
              "ORV melt slippage check failed: payout below minimum VUK units");
    EXPECT_EQ(apply_melt(s, 0, 0).error().full_text(), "ORV melt amount must be non-zero");
    // A melt takes atoms and their backing away together, so the rate stays the same and the
    // product still matches the active total.
    EXPECT_EQ(s.active_infused_vuk_units, s.units_per_orv_atom * s.true_max_orv_atoms);
    // Melting all remaining atoms is allowed, but it ends infusion for good in this state: there
    // are no atoms left to divide new VUK across.
    ASSERT_TRUE(apply_melt(s, s.true_max_orv_atoms, 0).ok());
    EXPECT_EQ(s.true_max_orv_atoms, 0u);
    EXPECT_EQ(s.active_infused_vuk_units, 0u);
    EXPECT_EQ(apply_infusion(s, one).error().full_text(),
              "cannot infuse VUK after all ORV has been melted");
    EXPECT_EQ(apply_melt(s, 1, 0).error().full_text(),
              "ORV melt amount exceeds current true max ORV supply");
  }
  InfusionState empty = start;
  EXPECT_EQ(apply_melt(empty, 1, 0).error().full_text(),
            "ORV melt is unavailable because no VUK is infused into ORV");
  // Elsewhere the bootstrap only marks the state.
  InfusionState elsewhere;
  // "P" holds far less than the 42,000,000 VUK moved on mainnet, so success with 5 units left
  // shows that no debit was attempted.
  VukLedger untouched{{"P", 5}};
  VukBook other(untouched);
  config::Config regtest = mainnet;
  regtest.network.name = "regtest";
  ASSERT_TRUE(apply_infusion_bootstrap(regtest, other, elsewhere).ok());
  EXPECT_TRUE(elsewhere.bootstrap_applied);
  EXPECT_EQ(elsewhere.units_per_orv_atom, 0u);
  EXPECT_EQ(untouched, (VukLedger{{"P", 5}}));
}

// validate_infusion_transaction on mainnet after the bootstrap, actor 1 holding 10 VUK.
TEST(ValidateInfusionTransaction, Refusals) {
  config::Config config = test::vuk_config();
  config.network.name = "mainnet";
  test::World w(config, 3, 1'000'000'000);
  config.vuk.protocol_address = actor(3, config);
  const std::string a = actor(1, config);
  const std::string melt = "RIDIZA1|melt-orv|v1|" + a + "|100000000|0";
  const std::string infuse = "RIDIZA1|infuse-vuk|v1|" + a + "|2100000000000000";
  // Has to match the coin value handed to the World above, because the cases work out their
  // change, and so the burn, from it.
  const uint64_t coin = 1'000'000'000;
  // An empty expected text means success. In the first melt, 1 atom goes to the marker and the
  // change is the coin minus 100,000,001, so exactly 100,000,000 atoms are burned and no miner fee
  // is left. One atom more in change burns 99,999,999 and is refused. On regtest the activation
  // height quoted is the largest uint32_t.
  struct Case {
    const char* name;
    std::vector<chain::TxOut> outputs;
    uint32_t height;
    std::string expected;
    std::string network = "mainnet";
    uint8_t signer = 1;
  } cases[] = {
      {"melt burning exactly its atoms",
       {marker_out(melt), chain::TxOut{coin - 1 - 100'000'000, test::actor_script(1)}}, 16800, ""},
      {"melt burning one atom less",
       {marker_out(melt), chain::TxOut{coin - 1 - 100'000'000 + 1, test::actor_script(1)}}, 16800,
       "ORV melt transaction must burn the declared ORV amount in addition to miner fee"},
      {"infusion", {marker_out(infuse), chain::TxOut{coin - 1, test::actor_script(1)}}, 16800, ""},
      {"before the bootstrap height", {marker_out(infuse)}, 16776,
       "ORV/VUK infusion activates at block #16777"},
      {"on another network", {marker_out(infuse)}, 16800,
       "ORV/VUK infusion activates at block #4294967295", "regtest"},
      {"two markers", {marker_out(infuse), marker_out(melt)}, 16800,
       "a transaction may contain exactly one ORV/VUK infusion marker"},
      {"beside a transfer", {marker_out(infuse), marker_out(w.transfer(1, 2, "1"))}, 16800,
       "ORV/VUK infusion actions must be standalone VUK-accounting transactions"},
      {"marker of 2 atoms", {marker_out(infuse, 2)}, 16800,
       "ORV/VUK infusion marker output must be exactly 1 atom(s)"},
      {"another's coin", {marker_out(infuse)}, 16800,
       "ORV/VUK infusion action is not authorized by a ORV input from the source address",
       "mainnet", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    config::Config c = config;
    c.network.name = k.network;
    VukLedger ledger{{a, 10 * kVukUnitsPerVuk},
                     {std::string(kVukInfusionVault), 42'000'000 * kVukUnitsPerVuk}};
    // Sets by hand the state that the mainnet bootstrap produces, in step with the vault's balance
    // in the ledger. Changing one of these figures means changing the others, or the comparison
    // after an accepted action fails.
    InfusionState state;
    state.bootstrap_applied = true;
    state.lifetime_infused_vuk_units = state.active_infused_vuk_units = 42'000'000 * kVukUnitsPerVuk;
    state.units_per_orv_atom = 20'000'000'000;
    const chain::Transaction tx = w.spend(k.signer, k.outputs, 0);
    VukBook book(ledger);
    const Status verdict =
        validate_infusion_transaction(tx, book, state, chain::UtxoSetView(w.utxos), k.height, c);
    EXPECT_EQ(verdict.ok() ? "" : verdict.error().full_text(), k.expected);
    if (verdict.ok()) {
      // The ledger and the state are updated separately and must agree: the melt leaves both at
      // 41,999,998 VUK, and the infusion raises both by 0.0021 VUK.
      EXPECT_EQ(ledger.at(std::string(kVukInfusionVault)), state.active_infused_vuk_units);
    }
  }
  // The marker rule gives the burn to the fee checks.
  EXPECT_EQ(check_infusion_marker_rule(config, std::vector<chain::TxOut>{marker_out(melt)}, 16777)
                .value(),
            100'000'000u);
  EXPECT_EQ(check_infusion_marker_rule(config, std::vector<chain::TxOut>{marker_out(infuse)}, 16777)
                .value(),
            0u);
}

}  // namespace
}  // namespace orv::protocols
