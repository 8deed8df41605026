#pragma once
// The VUK side of the protocol state carried from block to block: the ledger, the figures of
// ORV's VUK backing and what each sale listing has sold.

#include <cstdint>
#include <map>

#include "protocols/vuk/vuk_amounts.h"
#include "util/text.h"

namespace orv::protocols {

// 21,000,000 ORV: the true maximum supply before any melt, a constant of the rules.
inline constexpr uint64_t kOrvMaxSupplyAtoms = 2'100'000'000'000'000ULL;

// Kept exact: active_infused_vuk_units == units_per_orv_atom * true_max_orv_atoms, and
// lifetime_infused_vuk_units >= active_infused_vuk_units.
struct InfusionState {
  u128 lifetime_infused_vuk_units = 0;
  u128 active_infused_vuk_units = 0;  // the vault's ledger balance
  u128 units_per_orv_atom = 0;
  uint64_t melted_orv_atoms = 0;
  uint64_t true_max_orv_atoms = kOrvMaxSupplyAtoms;
  bool bootstrap_applied = false;
  friend bool operator==(const InfusionState&, const InfusionState&) = default;
};

// Units sold by listing id; a listing absent from the map has sold 0.
using VukSaleState = std::map<uint32_t, u128>;

struct VukState {
  VukLedger ledger;
  InfusionState infusion;
  VukSaleState sale;
  friend bool operator==(const VukState&, const VukState&) = default;
};

}  // namespace orv::protocols
