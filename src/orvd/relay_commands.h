#pragma once
// The operator's relay commands: push the durable outbox and the mempool to the network by
// hand, list the outbox records, show and re-run the pending relay of the last mined block.

#include <optional>
#include <string>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

// The delivery rule as the reports print it.
inline constexpr std::string_view kDeliveryRuleText =
    "one official ACK, or two distinct direct-peer ACKs, or one explicit ACK when no official "
    "destination is configured";

Status run_relay_mempool(const config::Config& config);
Status run_relay_pending_txs(const config::Config& config);
Status run_tx_delivery_status(const config::Config& config, const std::optional<std::string>& txid);
Status run_block_relay_status(const config::Config& config);
Status run_relay_pending_block(const config::Config& config);

}  // namespace orv::orvd
