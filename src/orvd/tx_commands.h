#pragma once
// The transaction command frame (guard, load, build, admit, ask the outbox, save, deliver,
// report) with the send command, recipient resolution, and the balance and mempool reports.
// Once the save has let a transaction out, the command reports its txid and succeeds, with a
// warning when the outbox did not take it after all.

#include <string_view>
#include <vector>

#include "records/address.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

inline constexpr std::string_view kSendUsage = "usage: send <address-or-name.orv> <amount> [fee]";
inline constexpr std::string_view kDefaultSendFee = "0.00001";
inline constexpr std::string_view kSendOriginTag = "cli-send-orv";

// An address, or a name ending in ".orv" (any letter case) looked up in the name service of
// `blocks`.
Result<chain::Address> resolve_recipient(const config::Config& config,
                                         const std::vector<chain::Block>& blocks,
                                         std::string_view text);

Status run_send(const config::Config& config, std::string_view recipient, std::string_view amount,
                std::string_view fee);
Status run_balance(const config::Config& config);
Status run_mempool(const config::Config& config);

}  // namespace orv::orvd
