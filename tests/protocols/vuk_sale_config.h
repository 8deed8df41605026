#pragma once
// The configuration of the VUK sale's tests and benchmark: the sale on from block 1 with its
// shipped sizes and prices.

#include "config/config.h"
#include "protocols/vuk_fixture.h"
#include "records/address.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace orv::protocols::testing {

inline constexpr u128 kVuk = static_cast<u128>(1'000'000'000'000'000'000ull);

inline const orv::test::TestKey& buyer_key() { return orv::test::fixed_key(1); }
inline const orv::test::TestKey& stranger_key() { return orv::test::fixed_key(2); }
inline const orv::test::TestKey& protocol_key() { return orv::test::fixed_key(9); }

// The asset and its sale on from block 1, with the sale's shipped sizes and prices; the
// protocol address holds the supply from then on.
inline config::Config sale_config() {
  config::Config c = test::vuk_config();
  c.vuk.activation_height = 1;
  c.vuk_swap.activation_height = 1;
  c.vuk.protocol_address = chain::address_to_string(protocol_key().address(c.network.address_prefix));
  c.vuk_swap.sale_total_units = "85000000000000000000000000";
  c.vuk_swap.sale_batch_units = "1000000000000000000000000";
  c.vuk_swap.sale_start_price_atoms_per_vuk = 1'000'000;
  c.vuk_swap.sale_step_price_atoms_per_vuk = 100'000;
  c.vuk_swap.protocol_fee_bps = 10;
  return c;
}

}  // namespace orv::protocols::testing
