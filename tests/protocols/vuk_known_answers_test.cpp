// Known answers of the second asset: figures written out by hand from the rules' own examples
// and constants (amount texts, the infusion step and the bootstrap, the sale's prices, fees,
// listings and its standardness limits). None of them is computed with the code under test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/vuk/infusion.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_book.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/address.h"
#include "records/vuk_units.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

// Folds a result into one text, so a table can hold a value or an error in the same column. The
// "error: " prefix keeps a failure from being mistaken for a value, and a success without a value
// becomes the empty text.
template <typename T>
std::string text_of(const Result<T>& result) {
  if (!result.ok()) return "error: " + result.error().full_text();
  // The void case has to be split off at compile time, because there is no value to dereference.
  // The u128 case needs its own branch too, as std::to_string has no 128-bit overload.
  if constexpr (std::is_same_v<T, void>) {
    return "";
  } else if constexpr (std::is_same_v<T, u128>) {
    return u128_to_string(*result);
  } else {
    return std::to_string(*result);
  }
}

TEST(VukKnownAnswers, AmountTexts) {
  const struct {
    const char* text;
    // Units are written as decimal text because a figure such as 105000000000000000000000000 does
    // not fit in a 64-bit integer literal.
    const char* units;  // or the error
  } parsed[] = {
      {"105000000", "105000000000000000000000000"},
      {"105000000.000000000000000001", "error: VUK amount exceeds total supply"},
      {"1.1234567890123456789", "error: invalid VUK fractional amount"},
      {"1.5e3", "error: invalid VUK fractional amount"},
      {"  2.5  ", "2500000000000000000"},
      {".5", "error: cannot parse integer from empty string"},
      {"-1", "error: invalid VUK amount"},
      {"", "error: invalid VUK amount"},
      {"+3", "3000000000000000000"},
      {"1.2.", "error: invalid VUK amount"},
      {"5.", "5000000000000000000"},
      {"12.000000000000000001", "12000000000000000001"},
      {"0", "0"},
  };
  for (const auto& c : parsed) EXPECT_EQ(text_of(parse_vuk_amount(c.text)), c.units) << c.text;

  const struct {
    const char* units;
    const char* text;
  } formatted[] = {
      {"2100000000000000", "0.0021"},
      {"1000000000000000000", "1"},
      {"0", "0"},
      {"1", "0.000000000000000001"},
      {"1500000000000000000", "1.5"},
      {"105000000000000000000000000", "105000000"},
  };
  for (const auto& c : formatted) {
    EXPECT_EQ(format_vuk_amount(*parse_u128(c.units)), c.text) << c.units;
  }
  EXPECT_EQ(u128_to_string(kVukTotalSupplyUnits), "105000000000000000000000000");
}

TEST(VukKnownAnswers, InfusionStepBootstrapAndMelt) {
  // At the start the step is the true maximum supply, 2,100,000,000,000,000 atoms.
  InfusionState start;
  // This figure is also the infusion step: an infusion must add a whole number of units to each
  // atom. 0.0021 VUK is 2,100,000,000,000,000 units, exactly 1 per atom, while 0.002 VUK is
  // 2,000,000,000,000,000 units and does not divide.
  EXPECT_EQ(start.true_max_orv_atoms, 2'100'000'000'000'000u);
  InfusionState state = start;
  EXPECT_EQ(text_of(apply_infusion(state, *parse_vuk_amount("0.0021"))), "1");
  EXPECT_EQ(u128_to_string(state.units_per_orv_atom), "1");
  // Each attempt begins from a fresh copy of the start state, so the infusion before it has no
  // influence.
  state = start;
  EXPECT_EQ(text_of(apply_infusion(state, *parse_vuk_amount("0.002"))),
            "error: VUK->ORV infusion amount must divide exactly across the current true max ORV "
            "atom supply; minimum/current step is 2100000000000000 VUK units (0.0021)");

  // The bootstrap moves 42,000,000 VUK into the vault: 2 VUK per ORV.
  config::Config config = orv::test::regtest_test_config();
  config.network.name = "mainnet";
  config.vuk.protocol_address = chain::address_to_string(
      orv::test::fixed_key(1).address(config.network.address_prefix));
  // The protocol address holds the whole supply beforehand, since the bootstrap pays the vault out
  // of it: 105,000,000 VUK less 42,000,000 leaves the 63,000,000 checked below.
  VukLedger ledger{{config.vuk.protocol_address, kVukTotalSupplyUnits}};
  VukBook book(ledger);
  state = start;
  ASSERT_EQ(text_of(apply_infusion_bootstrap(config, book, state)), "");
  // 42 x 10^24 units spread over 2.1 x 10^15 atoms make 20,000,000,000 units per atom, and
  // 100,000,000 atoms per ORV turn that into 2 x 10^18 units, or 2 VUK.
  EXPECT_EQ(u128_to_string(state.units_per_orv_atom), "20000000000");
  EXPECT_EQ(u128_to_string(state.active_infused_vuk_units), "42000000000000000000000000");
  EXPECT_EQ(u128_to_string(ledger.at(std::string(kVukInfusionVault))),
            "42000000000000000000000000");
  EXPECT_EQ(u128_to_string(ledger.at(config.vuk.protocol_address)), "63000000000000000000000000");
  // The second call succeeds without moving anything, so repeating the bootstrap on a state that
  // already had it is not an error.
  ASSERT_EQ(text_of(apply_infusion_bootstrap(config, book, state)), "");  // once only
  EXPECT_EQ(u128_to_string(state.active_infused_vuk_units), "42000000000000000000000000");

  // A melt of 1 ORV pays 2 VUK; asking for one base unit more fails.
  const InfusionState bootstrapped = state;
  // The payout is atoms times units per atom, 100,000,000 x 20,000,000,000 = 2 x 10^18 units. The
  // last argument is the least payout accepted, and a payout equal to it passes. The melted atoms
  // also leave the true maximum supply, which lowers the step of later infusions.
  EXPECT_EQ(text_of(apply_melt(state, 100'000'000, *parse_vuk_amount("2"))),
            "2000000000000000000");
  EXPECT_EQ(state.true_max_orv_atoms, 2'099'999'900'000'000u);
  state = bootstrapped;
  EXPECT_EQ(text_of(apply_melt(state, 100'000'000, *parse_vuk_amount("2.000000000000000001"))),
            "error: ORV melt slippage check failed: payout below minimum VUK units");

  // Melting every atom ends both actions.
  state = bootstrapped;
  // A minimum of 0 accepts whatever the melt pays. Here that is the whole 42,000,000 VUK of the
  // bootstrap, as the rate times all the atoms gives back exactly what was infused.
  EXPECT_EQ(text_of(apply_melt(state, 2'100'000'000'000'000, 0)),
            "42000000000000000000000000");
  EXPECT_EQ(state.true_max_orv_atoms, 0u);
  // With no atoms left there is nothing to spread an infusion over, so even one unit is refused,
  // and a melt of a single atom already exceeds the supply of 0.
  EXPECT_EQ(text_of(apply_infusion(state, 1)),
            "error: cannot infuse VUK after all ORV has been melted");
  EXPECT_EQ(text_of(apply_melt(state, 1, 0)),
            "error: ORV melt amount exceeds current true max ORV supply");

  // Off the main network no infusion is ever active.
  config.network.name = "regtest";
  const std::string marker = "RIDIZA1|infuse-vuk|v1|" + config.vuk.protocol_address + "|1";
  const std::vector<chain::TxOut> outputs = {
      chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())}};
  // The height named in the error is the largest 32-bit value, so 20,000 lies far below it.
  EXPECT_EQ(text_of(check_infusion_marker_rule(config, outputs, 20'000)),
            "error: ORV/VUK infusion activates at block #4294967295");
}

// The sale's default activation height is 4294967295, so it is lowered to 1 here to open the sale;
// prices, batch size and fee keep their defaults.
config::Config default_sale_config() {
  config::Config c = orv::test::regtest_test_config();
  c.features.vuk_native_coin_enabled = true;
  c.vuk.enabled = true;
  c.vuk.activation_height = 1;
  c.vuk_swap = config::default_vuk_swap_settings();
  c.vuk_swap.activation_height = 1;
  return c;
}

TEST(VukKnownAnswers, SaleDefaultsPricesAndListings) {
  const config::VukSwapSettings defaults = config::default_vuk_swap_settings();
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.activation_height, 4294967295u);
  EXPECT_EQ(defaults.marker_output_atoms, 1u);
  // Total and batch fix the number of listings: 85,000,000 VUK in batches of 1,000,000 give 85,
  // with ids 0 to 84.
  EXPECT_EQ(defaults.sale_total_units, "85000000000000000000000000");
  EXPECT_EQ(defaults.sale_batch_units, "1000000000000000000000000");
  EXPECT_EQ(defaults.sale_start_price_atoms_per_vuk, 1'000'000u);
  EXPECT_EQ(defaults.sale_step_price_atoms_per_vuk, 100'000u);
  EXPECT_EQ(defaults.protocol_fee_bps, 10u);

  config::Config c = default_sale_config();
  EXPECT_EQ(text_of(vuk_sale_listing_count(c)), "85");
  const struct {
    uint32_t listing;
    const char* units;
    // The price is whole VUK times the listing's price per VUK, which rises by the step with each
    // id: listing 84 costs 1,000,000 + 84 x 100,000 = 9,400,000 atoms per VUK. Id 85 is the first
    // one past the end.
    const char* price;  // or the error
  } prices[] = {
      {0, "1000000000000000000", "1000000"},
      {0, "3000000000000000000", "3000000"},
      {84, "1000000000000000000", "9400000"},
      {0, "1500000000000000000", "error: VUK public sale uses whole VUK units only"},
      {0, "0", "error: VUK sale amount must be non-zero"},
      {85, "1000000000000000000", "error: invalid VUK sale listing id"},
  };
  for (const auto& p : prices) {
    EXPECT_EQ(text_of(vuk_sale_price(c, p.listing, *parse_u128(p.units))), p.price)
        << p.listing << " " << p.units;
  }
  // Despite the word batch, the answer is the price of one VUK in the listing, not of its
  // 1,000,000 VUK.
  EXPECT_EQ(text_of(vuk_sale_batch_price(c, 84)), "9400000");

  // The reserve lock of the main network: the final 42 listings (43 to 84) close at 16666.
  config::Config mainnet = c;
  mainnet.network.name = "mainnet";
  const struct {
    uint32_t listing, height;
    // Capacity is in base units, and a closed listing reports 0 instead of failing. The rows sit
    // on both edges of the lock: height 16665 against 16666, and listing 42 against 43.
    const char* capacity;
  } capacities[] = {
      {84, 16665, "1000000000000000000000000"}, {84, 16666, "0"},
      {43, 16666, "0"},
      {42, 16666, "1000000000000000000000000"}, {0, 16666, "1000000000000000000000000"},
  };
  for (const auto& k : capacities) {
    EXPECT_EQ(text_of(vuk_sale_listing(mainnet, k.listing, k.height)), k.capacity)
        << k.listing << " at " << k.height;
  }
  // The same listing and height under the regtest name keep their full capacity, so the lock
  // depends on the network name.
  EXPECT_EQ(text_of(vuk_sale_listing(c, 84, 16666)), "1000000000000000000000000");
}

// The 10 bps fee is two halves of ceil(price x 5 / 10000): one to the protocol address, the
// same again owed to the miner.
TEST(VukKnownAnswers, SaleFeeHalvesAndStandardnessLimits) {
  const struct {
    // Rounding up means that any nonzero price pays at least 1 atom. 2,000 x 5 / 10000 is exactly
    // 1, while 2,001 gives 1.0005 and is charged 2.
    uint64_t price, half;
  } halves[] = {{1'000'000, 500}, {1, 1}, {2'000, 1}, {2'001, 2}, {1'999, 1},
                {1'000'000'000'000, 500'000'000}, {1'000'000'002'000, 500'000'001}};
  for (const auto& h : halves) EXPECT_EQ(vuk_sale_fee_half(h.price), h.half) << h.price;

  const config::Config c = default_sale_config();
  const std::string buyer =
      chain::address_to_string(orv::test::fixed_key(2).address(c.network.address_prefix));
  // Builds outputs holding only the purchase marker. Price and fee are written as the caller gives
  // them, not computed, so each case must state figures that agree with its listing and units. The
  // value argument is the marker output's own atoms; passing 2 instead of the configured 1 makes
  // the marker invalid.
  const auto buy = [&](uint32_t listing, const char* units, uint64_t price, uint64_t fee,
                       uint64_t value = 1) {
    const std::string text = "VUKSWAP1|sale-buy|v1|" + buyer + "|" + std::to_string(listing) +
                             "|" + units + "|" + std::to_string(price) + "|" +
                             std::to_string(fee);
    return std::vector<chain::TxOut>{chain::TxOut{value, chain::Bytes(text.begin(), text.end())}};
  };
  // The miner's half of one VUK from listing 0.
  EXPECT_EQ(text_of(vuk_swap_protocol_fee(c, buy(0, "1000000000000000000", 1'000'000, 500), 5)),
            "500");
  const struct {
    std::vector<chain::TxOut> outputs;
    // An empty answer means the purchase is accepted. In the second row one extra base unit breaks
    // the 50,000 VUK limit, and the size text is expected although the amount is not whole VUK
    // either.
    const char* answer;
  } policy[] = {
      // 50,000 VUK from listing 0 cost 50,000,000,000 atoms: a miner fee of 25,000,000.
      {buy(0, "50000000000000000000000", 50'000'000'000, 25'000'000), ""},
      {buy(0, "50000000000000000000001", 50'000'000'000, 25'000'000),
       "error: HF106 mempool policy: split large VUK buys into <= 50,000 VUK per transaction; "
       "this protects miners from stale high-fee hot-potato candidates"},
      // 40,000 VUK at 9,400,000 atoms each cost 376,000,000,000 atoms: a miner fee of
      // 188,000,000, within the limit of 500,000,000.
      {buy(84, "40000000000000000000000", 376'000'000'000, 188'000'000), ""},
      {buy(0, "1000000000000000000", 1'000'000, 500, 2),
       "error: HF106 mempool policy: invalid VUK sale marker output"},
  };
  for (const auto& p : policy) {
    EXPECT_EQ(text_of(check_vuk_sale_mempool_policy(p.outputs, c)), p.answer);
  }
  // A purchase priced at exactly 1,000,000,000,000 atoms owes the miner exactly 500,000,000
  // and is still standard; one atom more per VUK (1,000,000,050,000 for 50,000 VUK) is not.
  config::Config steep = c;
  steep.vuk_swap.sale_start_price_atoms_per_vuk = 20'000'000;
  EXPECT_EQ(text_of(check_vuk_sale_mempool_policy(
                buy(0, "50000000000000000000000", 1'000'000'000'000, 500'000'000), steep)),
            "");
  // 50,000 x 20,000,001 = 1,000,000,050,000 atoms, and 5 / 10000 of that is 500,000,025. The
  // amount itself is still within the 50,000 VUK limit, so it is the fee limit that refuses this
  // purchase.
  steep.vuk_swap.sale_start_price_atoms_per_vuk = 20'000'001;
  EXPECT_EQ(text_of(check_vuk_sale_mempool_policy(
                buy(0, "50000000000000000000000", 1'000'000'050'000, 500'000'025), steep)),
            "error: HF106 mempool policy: VUK sale miner fee 500000025 atoms exceeds standard "
            "limit 500000000; split the buy into smaller transactions");
}

}  // namespace
}  // namespace orv::protocols
