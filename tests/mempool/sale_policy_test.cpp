// The standardness rule for public-sale purchases at its boundaries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "records/address.h"
#include "mempool/admission.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace orv::mempool {
namespace {

// The literal 10^18 fits 64 bits, but products such as 50'000 * kVuk, which is 5 * 10^22, do not,
// so the constant is widened to u128 first.
constexpr u128 kVuk = static_cast<u128>(1'000'000'000'000'000'000ull);

// The marker travels as plain text in the output script. Units are base units, not whole VUK, and
// the default value of 1 is the one the accepted cases use.
chain::TxOut sale_output(const config::Config& config, uint32_t listing, u128 units,
                         uint64_t value = 1) {
  const std::string buyer =
      chain::address_to_string(test::fixed_key(1).address(config.network.address_prefix));
  const std::string text = fmt::format("VUKSWAP1|sale-buy|v1|{}|{}|{}|0|0", buyer, listing,
                                       u128_to_string(units));
  return chain::TxOut{value, chain::Bytes(text.begin(), text.end())};
}

// Turns success into an empty string, so one table column can hold both outcomes.
std::string policy(const std::vector<chain::TxOut>& outputs, const config::Config& config) {
  const Status s = check_vuk_sale_mempool_policy(outputs, config);
  return s.ok() ? "" : s.error().full_text();
}

TEST(SalePolicy, BoundariesOfAmountPriceAndShape) {
  config::Config config = test::regtest_test_config();
  // 20,000,000 atoms per VUK on listing 0: 50,000 VUK cost exactly 1,000,000,000,000 atoms,
  // whose miner fee is exactly the standard limit of 500,000,000.
  config.vuk_swap.sale_start_price_atoms_per_vuk = 20'000'000;
  // With a step of 1, listing 1 costs 20,000,001 atoms per VUK: 50,000 VUK cost 1,000,000,050,000
  // atoms, and a fee of one part in 2,000 is 500,000,025, which is 25 above the limit.
  config.vuk_swap.sale_step_price_atoms_per_vuk = 1;
  const std::string too_large =
      "HF106 mempool policy: split large VUK buys into <= 50,000 VUK per transaction; this "
      "protects miners from stale high-fee hot-potato candidates";
  struct Case {
    std::vector<chain::TxOut> outputs;
    std::string error;
  } cases[] = {
      {{}, ""},
      {{{5, test::fixed_key(2).p2pkh()}}, ""},
      {{sale_output(config, 0, 50'000 * kVuk)}, ""},
      {{sale_output(config, 0, 50'000 * kVuk + 1)}, too_large},
      {{sale_output(config, 0, 1 * kVuk, 2)}, "HF106 mempool policy: invalid VUK sale marker output"},
      {{sale_output(config, 0, kVuk), sale_output(config, 0, kVuk)},
       "HF106 mempool policy: one VUK public sale purchase per tx"},
      {{sale_output(config, 0, kVuk + 1)}, "VUK public sale uses whole VUK units only"},
      {{sale_output(config, 85, kVuk)}, "invalid VUK sale listing id"},
      // Listing 1 costs one atom more per VUK: the fee passes the limit.
      {{sale_output(config, 1, 50'000 * kVuk)},
       "HF106 mempool policy: VUK sale miner fee 500000025 atoms exceeds standard limit "
       "500000000; split the buy into smaller transactions"},
  };
  for (const Case& c : cases) EXPECT_EQ(policy(c.outputs, config), c.error) << c.error;

  // Changed only after the table has run, because its cases need the configured fee to be valid.
  // The purchase itself is one that passes otherwise.
  config.vuk_swap.protocol_fee_bps = 11;
  EXPECT_EQ(policy({sale_output(config, 0, kVuk)}, config), "VUK swap protocol fee must be 10 bps");
}

}  // namespace
}  // namespace orv::mempool
