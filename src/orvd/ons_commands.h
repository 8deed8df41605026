#pragma once
// The name service commands: list the registered names, quote a price, look a name up, and
// register a name through the transaction command frame. Each prints one JSON object.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

inline constexpr std::string_view kOnsPriceUsage = "usage: ons-price <name.orv>";
inline constexpr std::string_view kOnsResolveUsage = "usage: ons-resolve <name.orv>";
inline constexpr std::string_view kOnsRegisterUsage =
    "usage: ons-register <name.orv> [target-address] [fee]";
inline constexpr std::string_view kDefaultOnsRegisterFee = "0.00001";
inline constexpr std::string_view kOnsRegisterOriginTag = "cli-ons-register";

// Every registered name, or with `owner` those whose owner is that address (any spelling
// that parses to it).
Status run_ons_list(const config::Config& config, const std::optional<std::string>& owner);
Status run_ons_price(const config::Config& config, std::string_view name);
Status run_ons_resolve(const config::Config& config, std::string_view name);
// Registers `name` for `target` (an address), or for the wallet's default key without one.
Status run_ons_register(const config::Config& config, std::string_view name,
                        const std::optional<std::string>& target, std::string_view fee);

}  // namespace orv::orvd
