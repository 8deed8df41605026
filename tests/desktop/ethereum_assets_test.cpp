/*
 * Checks which contract address is in effect for an asset, given the user's settings, and pins the
 * per-asset tables. Reference tokens fall back to a built-in address when the setting is unusable.
 * The program's own families need a token and a vault address before they count as configured.
 * Each test starts from blank settings, so their order does not matter.
 */
#include "desktop/external/ethereum_assets.h"

#include <gtest/gtest.h>

namespace orv::desktop {
namespace {

const std::string kUsdt = "0xdAC17F958D2ee523a2206206994597C13D831ec7";
const std::string kToken = "0x1111111111111111111111111111111111111111";
const std::string kVault = "0x2222222222222222222222222222222222222222";

TEST(EthereumAssets, OverrideRuleForReferenceTokens) {
  // Unusable text such as "abc" falls back to the built-in address. The comparison with it ignores
  // case, so the lower-case spelling is no override, although the trimmed text is what takes
  // effect.
  struct Case {
    std::string setting;
    std::string in_effect;
    bool overridden;
  } cases[] = {
      {"", kUsdt, false},
      {"abc", kUsdt, false},
      {"  0xdac17f958d2ee523a2206206994597c13d831ec7 ", "0xdac17f958d2ee523a2206206994597c13d831ec7", false},
      {" " + kToken.substr(2) + " ", kToken.substr(2), true},  // no prefix: used as typed
      {kToken, kToken, true},
  };
  for (const Case& c : cases) {
    StableContractSettings settings{};
    // Slot 0 holds the USDT setting.
    settings[0] = c.setting;
    EXPECT_EQ(ethereum_asset_contract(settings, kAssetUsdt).value_or("none"), c.in_effect) << c.setting;
    EXPECT_EQ(reference_contract_overridden(settings, kAssetUsdt), c.overridden) << c.setting;
  }
}

TEST(EthereumAssets, OwnFamiliesNeedBothContracts) {
  StableContractSettings settings{};
  EXPECT_FALSE(ethereum_asset_contract(settings, kAssetEth));
  // 10 is one past the last asset id, and gives no contract instead of reading outside a table.
  EXPECT_FALSE(ethereum_asset_contract(settings, 10));
  // This build ships no own-family addresses: they are not configured until pasted.
  EXPECT_FALSE(ethereum_asset_contract(settings, kAssetUsdv));
  EXPECT_EQ(family_token_contract(settings, kFamilyUsd), builtin_family_token(kFamilyUsd));
  EXPECT_FALSE(family_contracts_configured(settings, kFamilyUsd));

  settings[6] = kToken;  // EURV token only
  // The token alone is enough to send EURV; only the vault check needs both addresses.
  EXPECT_EQ(ethereum_asset_contract(settings, kAssetEurv).value_or(""), kToken);
  EXPECT_FALSE(family_contracts_configured(settings, kFamilyEur));
  // The leading space is trimmed, both for the check and in the address returned below.
  settings[7] = " " + kVault;
  EXPECT_TRUE(family_contracts_configured(settings, kFamilyEur));
  EXPECT_EQ(family_vault_contract(settings, kFamilyEur), kVault);
  // Configuring the euro family must not affect another one.
  EXPECT_FALSE(family_contracts_configured(settings, kFamilyGold));
  EXPECT_EQ(ethereum_asset_contract(settings, kAssetEurs).value_or(""), "0xdB25f211AB05b1c97D595516F45794528a807ad8");
}

TEST(EthereumAssets, TablesAndMappings) {
  // The arrays run in parallel, indexed by asset id, so a new asset needs an entry in each. Ids 0,
  // 3, 6 and 9 map to 1, even 6 and 9, which belong to families 1 and 2.
  const EthereumAsset all[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const EthereumAsset mapped[] = {1, 1, 2, 1, 4, 5, 1, 7, 8, 1};
  const uint32_t decimals[] = {18, 6, 6, 6, 6, 2, 6, 18, 6, 18};
  const uint8_t family[] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 2};
  for (EthereumAsset a : all) {
    EXPECT_EQ(reference_asset_of(a), mapped[a]) << int(a);
    EXPECT_EQ(ethereum_asset_decimals(a), decimals[a]) << int(a);
    EXPECT_EQ(ethereum_asset_family(a), family[a]) << int(a);
  }
  EXPECT_EQ(ethereum_asset_ticker(kAssetXaut), "XAUt");
  EXPECT_EQ(ethereum_asset_icon(kAssetXaut), "xaut");
  EXPECT_EQ(family_not_configured_text(kFamilyGold), "XAUV contracts not configured");
  EXPECT_EQ(missing_token_contract_error(kAssetUsdt), "Paste a valid USDT token contract before sending.");
  EXPECT_EQ(stable_family(kFamilyEur).reference_b, kAssetEurs);
}

}  // namespace
}  // namespace orv::desktop
