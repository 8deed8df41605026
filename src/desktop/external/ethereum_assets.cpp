/*
 * Answers everything the wallet asks about an asset number from two constant tables, one with a
 * row per asset and one with a row per family. A contract address is looked up in the twelve user
 * settings first, and a text that the address parser rejects counts as no choice, so the lookup
 * moves on to the built-in address. An asset's family number doubles as the row of its family,
 * which ties the two tables together. Nothing here changes after start-up; the settings are passed
 * in by the caller.
 */
#include "desktop/external/ethereum_assets.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/external/ethereum_keys.h"
#include "desktop/base/formatters.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

struct AssetInfo {
  std::string_view ticker;
  uint32_t decimals;
  // Also used as a row number into the family tables, so it must stay within 0 to 2.
  uint8_t family;
  // Index of the asset's contract setting; -1 for ETH.
  int setting;
  // Filled in for the reference tokens only; an own token falls back to kBuiltinFamilyTokens
  // instead.
  std::string_view builtin;
};

// The position in this table is the EthereumAsset value, so rows must keep the order of the kAsset
// constants. The setting numbers skip 3, 7 and 11, which hold the family vaults.
constexpr std::array<AssetInfo, kEthereumAssetCount> kAssets{{
    {"ETH", 18, kFamilyUsd, -1, ""},
    {"USDT", 6, kFamilyUsd, 0, "0xdAC17F958D2ee523a2206206994597C13D831ec7"},
    {"USDC", 6, kFamilyUsd, 1, "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"},
    {"USDV", 6, kFamilyUsd, 2, ""},
    {"EURC", 6, kFamilyEur, 4, "0x1aBaEA1f7C830bD89Acc67eC4Af516284b1bC33c"},
    {"EURS", 2, kFamilyEur, 5, "0xdB25f211AB05b1c97D595516F45794528a807ad8"},
    {"EURV", 6, kFamilyEur, 6, ""},
    {"PAXG", 18, kFamilyGold, 8, "0x45804880De22913dAFE09f4980848ECE6EcbAf78"},
    {"XAUt", 6, kFamilyGold, 9, "0x68749665FF8D2d112Fa859AA293F07A622782F38"},
    {"XAUV", 18, kFamilyGold, 10, ""},
}};

// The own tokens and their ReserveVaults are not deployed in this build: the user pastes them
// into the settings until a release ships them.
constexpr std::array<std::string_view, 3> kBuiltinFamilyTokens{"", "", ""};
constexpr std::array<std::string_view, 3> kBuiltinFamilyVaults{"", "", ""};

// Rows follow kFamilyUsd, kFamilyEur and kFamilyGold. In each row the order of the two reference
// assets fixes which reserve bucket each belongs to.
constexpr std::array<StableFamily, 3> kFamilies{{
    {kAssetUsdv, kAssetUsdt, kAssetUsdc, "Tether USD", "USD Coin", "usdv",
     "Talvo USD pooled reserve: one public USDV, backed by USDT + USDC buckets.",
     "USDV pooled reserve input / redemption bucket."},
    {kAssetEurv, kAssetEurc, kAssetEurs, "EUR Coin", "STASIS EURS", "eurv",
     "EURV is designed as Talvo EUR, backed by EURC + EURS smart contracts on Ethereum through the same "
     "pooled-reserve model as USDV.",
     "EURV pooled reserve input / redemption bucket."},
    {kAssetXauv, kAssetPaxg, kAssetXaut, "PAX Gold", "Tether Gold", "xauv",
     "XAUV is designed as Talvo Gold, backed by PAXG + XAUt smart contracts on Ethereum through the same "
     "pooled-reserve model as USDV/EURV.",
     "XAUV pooled reserve input / redemption bucket."},
}};

// Clamps instead of failing: asset 200 reads row 9, so the table is never indexed past its end.
const AssetInfo& info(EthereumAsset asset) { return kAssets[std::min<size_t>(asset, kAssets.size() - 1)]; }

uint8_t row_of(uint8_t row) { return std::min<uint8_t>(row, 2); }

}  // namespace

std::string_view ethereum_asset_ticker(EthereumAsset asset) { return info(asset).ticker; }
uint32_t ethereum_asset_decimals(EthereumAsset asset) { return info(asset).decimals; }
uint32_t ethereum_asset_shown_digits(EthereumAsset asset) { return asset == kAssetEurs ? 2 : 6; }
std::string ethereum_asset_icon(EthereumAsset asset) { return ascii_lower(info(asset).ticker); }

const StableFamily& stable_family(uint8_t row) { return kFamilies[row_of(row)]; }
uint8_t ethereum_asset_family(EthereumAsset asset) { return info(asset).family; }

// Besides mapping, this serves as the membership test: an asset is a reference token exactly when
// it maps to itself. ETH maps to USDT and therefore fails that test.
EthereumAsset reference_asset_of(EthereumAsset asset) {
  switch (asset) {
    case kAssetUsdt: case kAssetUsdc: case kAssetEurc: case kAssetEurs: case kAssetPaxg: case kAssetXaut:
      return asset;
    default:
      return kAssetUsdt;
  }
}

std::string family_not_configured_text(uint8_t row) {
  return fmt::format("{} contracts not configured", ethereum_asset_ticker(stable_family(row).own));
}

std::optional<std::string> contract_override(std::string_view setting) {
  const std::string_view trimmed = trim_white_space(setting);
  if (!parse_ethereum_address(trimmed).ok()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view builtin_reference_contract(EthereumAsset asset) {
  return asset == reference_asset_of(asset) ? info(asset).builtin : std::string_view{};
}
std::string_view builtin_family_token(uint8_t row) { return kBuiltinFamilyTokens[row_of(row)]; }
std::string_view builtin_family_vault(uint8_t row) { return kBuiltinFamilyVaults[row_of(row)]; }

std::optional<std::string> ethereum_asset_contract(const StableContractSettings& settings, EthereumAsset asset) {
  // Must come before the settings lookup, because the setting number of ETH is -1 and kAssets has
  // no row from 10 up.
  if (asset == kAssetEth || asset >= kEthereumAssetCount) return std::nullopt;
  const AssetInfo& a = kAssets[asset];
  if (auto chosen = contract_override(settings[a.setting])) return chosen;
  if (asset == reference_asset_of(asset)) return std::string(a.builtin);
  const std::string_view builtin = builtin_family_token(a.family);
  // Unlike a reference token's built-in address, this one is checked, so an unusable text becomes
  // "none" rather than an address.
  if (!parse_ethereum_address(builtin).ok()) return std::nullopt;
  return std::string(builtin);
}

std::string family_token_contract(const StableContractSettings& settings, uint8_t row) {
  row = row_of(row);
  // Each family takes four consecutive settings: two reference tokens, own token, vault. Row 1
  // gives 4 * 1 + 2 = 6, the EURV token, and its vault follows at 7.
  if (auto chosen = contract_override(settings[4 * row + 2])) return *chosen;
  return std::string(builtin_family_token(row));
}

std::string family_vault_contract(const StableContractSettings& settings, uint8_t row) {
  row = row_of(row);
  if (auto chosen = contract_override(settings[4 * row + 3])) return *chosen;
  return std::string(builtin_family_vault(row));
}

bool family_contracts_configured(const StableContractSettings& settings, uint8_t row) {
  // Parsed again here because both lookups may return a built-in text that was not checked.
  return parse_ethereum_address(family_token_contract(settings, row)).ok() &&
         parse_ethereum_address(family_vault_contract(settings, row)).ok();
}

bool reference_contract_overridden(const StableContractSettings& settings, EthereumAsset asset) {
  // ETH and the own tokens leave here, which also keeps the setting number -1 from being used as
  // an index.
  if (asset >= kEthereumAssetCount || asset != reference_asset_of(asset)) return false;
  const std::optional<std::string> chosen = contract_override(settings[kAssets[asset].setting]);
  // Letter case in an address carries only the checksum, so the built-in address pasted in another
  // case does not count as an override.
  return chosen && ascii_lower(*chosen) != ascii_lower(kAssets[asset].builtin);
}

std::string missing_token_contract_error(EthereumAsset asset) {
  return fmt::format("Paste a valid {} token contract before sending.", ethereum_asset_ticker(asset));
}

}  // namespace orv::desktop
