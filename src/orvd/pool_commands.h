#pragma once
// The pool management commands: list the registered pools, show one with its miners' share
// counts, and create, rename, top up or lower the commission of a pool through the
// transaction command frame. Each prints one JSON object.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

inline constexpr std::string_view kPoolInfoUsage = "usage: pool-info <pool-id>";
inline constexpr std::string_view kPoolCreateUsage =
    "usage: pool-create <name> [commission_bps] [capacity_slots] [manager-address] [fee]";
inline constexpr std::string_view kPoolRenameUsage = "usage: pool-rename <pool-id> <new-name> [fee]";
inline constexpr std::string_view kPoolTopUpUsage =
    "usage: pool-top-up <pool-id> <extra_capacity_slots> [fee]";
inline constexpr std::string_view kPoolSetCommissionUsage =
    "usage: pool-set-commission <pool-id> <new_commission_bps> [fee]";
inline constexpr std::string_view kDefaultPoolFee = "0.00001";
inline constexpr std::string_view kDefaultPoolCommission = "0";
inline constexpr std::string_view kDefaultPoolCapacity = "8";
inline constexpr std::string_view kPoolCreateOriginTag = "cli-pool-create";
inline constexpr std::string_view kPoolRenameOriginTag = "cli-pool-rename";
inline constexpr std::string_view kPoolTopUpOriginTag = "cli-pool-top-up";
inline constexpr std::string_view kPoolSetCommissionOriginTag = "cli-pool-set-commission";

Status run_pool_list(const config::Config& config);
Status run_pool_info(const config::Config& config, std::string_view pool_id);
// The manager is the given address, or the wallet's default key without one.
Status run_pool_create(const config::Config& config, std::string_view name,
                       std::string_view commission_bps, std::string_view capacity_slots,
                       const std::optional<std::string>& manager, std::string_view fee);
Status run_pool_rename(const config::Config& config, std::string_view pool_id,
                       std::string_view name, std::string_view fee);
Status run_pool_top_up(const config::Config& config, std::string_view pool_id,
                       std::string_view extra_slots, std::string_view fee);
Status run_pool_set_commission(const config::Config& config, std::string_view pool_id,
                               std::string_view commission_bps, std::string_view fee);

}  // namespace orv::orvd
