#pragma once
// Contract call data by the Ethereum ABI (four-byte selector, 32-byte words), the two
// read-only calls of the balance refresh, and decimal amount texts to base units and back.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/external/eth_biguint.h"
#include "desktop/external/json_runner.h"
#include "util/result.h"

namespace orv::desktop {

using AbiWord = std::array<uint8_t, 32>;
using AbiSelector = std::array<uint8_t, 4>;

inline constexpr AbiSelector kErc20TransferSelector{0xa9, 0x05, 0x9c, 0xbb};  // transfer(address,uint256)
inline constexpr AbiSelector kErc20ApproveSelector{0x09, 0x5e, 0xa7, 0xb3};   // approve(address,uint256)
inline constexpr AbiSelector kErc20BalanceOfSelector{0x70, 0xa0, 0x82, 0x31};  // balanceOf(address)

// The first four bytes of the Keccak-256 of a function signature text.
AbiSelector abi_selector(std::string_view signature);
const AbiSelector& vault_infuse_selector();   // infuse(uint8,uint256,address)
const AbiSelector& vault_melt_selector();     // melt(uint8,uint256,address)
const AbiSelector& vault_reserve_of_selector();  // reserveOf(uint8)

// 12 zero bytes and the address; "invalid Ethereum address".
Result<AbiWord> abi_encode_address(std::string_view address);
// Big-endian, zero-padded on the left; "ABI integer too large" beyond 32 bytes.
Result<AbiWord> abi_encode_uint256(const BigUint& value);

// transfer(recipient, amount): 68 bytes.
Result<std::vector<uint8_t>> encode_erc20_transfer(std::string_view recipient, const BigUint& amount);
// approve(spender, amount): 68 bytes.
Result<std::vector<uint8_t>> encode_erc20_approve(std::string_view spender, const BigUint& amount);
// melt or infuse(reserve index of the reference asset, amount, receiver): 100 bytes.
Result<std::vector<uint8_t>> encode_vault_call(bool melt, uint8_t reference_asset, const BigUint& amount,
                                               std::string_view receiver);
// The reserve bucket of an asset number: 1 for USDC, EURS and XAUt (2, 5, 8), else 0.
uint8_t vault_reserve_index(uint8_t asset);

// balanceOf(holder) and reserveOf(index) through eth_call on the configured URL's endpoints.
Result<BigUint> erc20_balance_of(std::string_view configured_url, std::string_view token_contract,
                                 std::string_view holder, const JsonRunnerLimits& limits = {});
Result<BigUint> vault_reserve_of(std::string_view configured_url, std::string_view vault_contract,
                                 uint8_t reserve_index, const JsonRunnerLimits& limits = {});

// "1_000.25" with 6 decimals -> 1000250000. Errors: "amount is required", "invalid decimal
// amount", "invalid whole amount", "too many decimals; <text> supports <d> decimals",
// "invalid fractional amount", "amount must be greater than zero".
Result<BigUint> parse_decimal_units(std::string_view text, uint32_t decimals);
// Base units as a decimal text: trailing fraction zeros removed, at most `max_fraction_digits`
// kept (cut, not rounded); no point when the fraction is zero.
std::string format_biguint_decimal(const BigUint& units, uint32_t decimals, uint32_t max_fraction_digits);

}  // namespace orv::desktop
