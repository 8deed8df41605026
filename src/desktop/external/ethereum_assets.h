#pragma once
// The ten Ethereum-side assets (ether, six public reference tokens, three own pooled-reserve
// tokens), their three families and where each contract address comes from: a user setting
// when it holds a valid address, else the built-in one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::desktop {

using EthereumAsset = uint8_t;
inline constexpr EthereumAsset kAssetEth = 0, kAssetUsdt = 1, kAssetUsdc = 2, kAssetUsdv = 3, kAssetEurc = 4,
                               kAssetEurs = 5, kAssetEurv = 6, kAssetPaxg = 7, kAssetXaut = 8, kAssetXauv = 9;
inline constexpr size_t kEthereumAssetCount = 10;

// "ETH", "USDT", ... "XAUt", "XAUV"; a value past them names the last.
std::string_view ethereum_asset_ticker(EthereumAsset asset);
// ERC-20 decimals: 18 for ETH, PAXG and XAUV, 2 for EURS, 6 for the others.
uint32_t ethereum_asset_decimals(EthereumAsset asset);
// Fraction digits shown: 2 for EURS, else 6.
uint32_t ethereum_asset_shown_digits(EthereumAsset asset);
// The ticker in lower case ("xaut").
std::string ethereum_asset_icon(EthereumAsset asset);

// Family rows: 0 USD, 1 EUR, 2 gold.
inline constexpr uint8_t kFamilyUsd = 0, kFamilyEur = 1, kFamilyGold = 2;
struct StableFamily {
  EthereumAsset own;
  EthereumAsset reference_a;  // reserve bucket 0
  EthereumAsset reference_b;  // reserve bucket 1
  std::string_view reference_a_name;
  std::string_view reference_b_name;
  std::string_view icon;
  std::string_view description;
  std::string_view bucket_description;
};
const StableFamily& stable_family(uint8_t row);
// The family of an asset (ETH counts as USD).
uint8_t ethereum_asset_family(EthereumAsset asset);
// 1, 2, 4, 5, 7 and 8 stay; every other value becomes USDT.
EthereumAsset reference_asset_of(EthereumAsset asset);
// "USDV contracts not configured" and the like.
std::string family_not_configured_text(uint8_t row);

// The twelve contract settings in the settings file's order: USDT, USDC, USDV token, USDV
// vault, EURC, EURS, EURV token, EURV vault, PAXG, XAUt, XAUV token, XAUV vault.
using StableContractSettings = std::array<std::string, 12>;

// A setting's text trimmed, when the address parser accepts it (kept as typed, not
// checksummed); none otherwise.
std::optional<std::string> contract_override(std::string_view setting);

// The built-in public contract of a reference token; empty for the others.
std::string_view builtin_reference_contract(EthereumAsset asset);
// The built-in own token and ReserveVault addresses of a family row (build configuration).
std::string_view builtin_family_token(uint8_t row);
std::string_view builtin_family_vault(uint8_t row);

// The contract in effect for an asset; none for ETH, values above 9, and an own token whose
// setting and built-in address are both invalid.
std::optional<std::string> ethereum_asset_contract(const StableContractSettings& settings, EthereumAsset asset);
// The family's own token and ReserveVault: the valid setting, else the built-in text unchecked.
std::string family_token_contract(const StableContractSettings& settings, uint8_t row);
std::string family_vault_contract(const StableContractSettings& settings, uint8_t row);
// Both are valid addresses.
bool family_contracts_configured(const StableContractSettings& settings, uint8_t row);
// Whether the setting of a reference token overrides its built-in contract.
bool reference_contract_overridden(const StableContractSettings& settings, EthereumAsset asset);

// "Paste a valid {ticker} token contract before sending."
std::string missing_token_contract_error(EthereumAsset asset);

}  // namespace orv::desktop
