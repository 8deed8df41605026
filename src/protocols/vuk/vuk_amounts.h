#pragma once
// The second asset's amounts and its balance book. VUK has no coins of its own: every balance
// is a number in a ledger derived from the chain's marker outputs, changed only by the two
// operations below.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

inline constexpr u128 kVukUnitsPerVuk = static_cast<u128>(1'000'000'000'000'000'000ULL);
// 105,000,000 VUK: a constant of the rules (the amount parser's bound and the ledger's opening
// balance), never read from the configuration.
inline constexpr u128 kVukTotalSupplyUnits = static_cast<u128>(105'000'000) * kVukUnitsPerVuk;
// The pseudo-address that holds the VUK backing ORV; no address of the address format.
inline constexpr std::string_view kVukInfusionVault = "__orv_vuk_infusion_vault__";

// Balances by address text exactly as the rule that touched them supplied it: two spellings of
// one address are two entries. An entry, once created, stays, also at 0.
// Looked up by the address text as it stands, without a copy: the hash is the one of
// std::string, so the entries and their order are those of a ledger keyed the plain way. (Not
// noexcept, so that the map keeps each entry's hash as it does for std::string keys.)
struct VukAddressHash {
  using is_transparent = void;
  size_t operator()(std::string_view address) const {
    return std::hash<std::string_view>{}(address);
  }
};
using VukLedger = std::unordered_map<std::string, u128, VukAddressHash, std::equal_to<>>;

// A decimal VUK amount as a user types it ("1", "0.5", "12.000000000000000001"), at most the
// total supply.
Result<u128> parse_vuk_amount(std::string_view text);
// The decimal VUK text every report prints: no trailing fraction zeros, no "." for whole VUK.
std::string format_vuk_amount(u128 units);

// A failed credit or debit changes nothing.
Status credit_vuk_balance(VukLedger& ledger, std::string_view address, u128 units);
Status debit_vuk_balance(VukLedger& ledger, std::string_view address, u128 units);
// 0 for an address the ledger has never seen.
u128 vuk_balance_of(const VukLedger& ledger, std::string_view address);

}  // namespace orv::protocols
