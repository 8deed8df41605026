#pragma once
// The second asset's commands: transfers to one or many recipients, conversions to the token,
// sale purchases, infusions and melts on the transaction command frame, and the read-only
// balance, sale listing and infusion reports. The ORV multi-send shares its command.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

inline constexpr std::string_view kSendVukUsage =
    "usage: send-vuk <address-or-name.orv> <amount_vuk> [fee] [fee_asset=VUK|ORV]";
inline constexpr std::string_view kVukBalanceUsage = "usage: vuk-balance [address]";
inline constexpr std::string_view kBuyVukUsage = "usage: buy-vuk <listing-id> <amount_vuk> [fee]";
inline constexpr std::string_view kMeltOrvVukUsage =
    "usage: melt-orv-vuk <amount_orv> [fee] [min_vuk]";
inline constexpr std::string_view kSendMultiUsage =
    "usage: send-multi <asset=ORV|VUK> <entries addr:amount,...> [fee] [fee_asset=VUK|ORV]";
inline constexpr std::string_view kInfuseVukOrvUsage = "usage: infuse-vuk-orv <amount_vuk> [fee]";
inline constexpr std::string_view kConvertVukTokenUsage =
    "usage: convert-vuk-token <matrix-address> <amount_vuk> [fee] [fee_asset=VUK|ORV]";

inline constexpr std::string_view kDefaultVukFee = "0.001";
inline constexpr std::string_view kDefaultVukFeeAsset = "VUK";
inline constexpr std::string_view kDefaultOrvFee = "0.00001";
inline constexpr std::string_view kDefaultMultiSendFeeAsset = "ORV";

Status run_send_vuk(const config::Config& config, std::string_view recipient,
                    std::string_view amount, std::string_view fee, std::string_view fee_asset);
// `address` absent: the wallet's default key.
Status run_vuk_balance(const config::Config& config, const std::optional<std::string>& address);
Status run_vuk_sale_list(const config::Config& config);
Status run_buy_vuk(const config::Config& config, std::string_view listing_id,
                   std::string_view amount, std::string_view fee);
// `min_vuk` absent: the quoted payout.
Status run_melt_orv_vuk(const config::Config& config, std::string_view amount,
                        std::string_view fee, const std::optional<std::string>& min_vuk);
// `entries`: "address-or-name:amount" pieces separated by ",".
Status run_send_multi(const config::Config& config, std::string_view asset,
                      std::string_view entries, std::string_view fee, std::string_view fee_asset);
Status run_infuse_vuk_orv(const config::Config& config, std::string_view amount,
                          std::string_view fee);
Status run_orv_vuk_infusion(const config::Config& config);
Status run_convert_vuk_token(const config::Config& config, std::string_view matrix_address,
                             std::string_view amount, std::string_view fee,
                             std::string_view fee_asset);

}  // namespace orv::orvd
