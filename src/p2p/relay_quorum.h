#pragma once
// The checks around a mined block's parent: whether the live network still builds on it
// (the direct peer quorum), the eviction of mining jobs that can no longer win, and the JSON
// form of a relay report that the RPC block submission returns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "p2p/block_relay.h"
#include "records/records.h"

namespace orv::p2p {

// The relay report as a value tree; its objects keep their keys in ascending byte order.
nlohmann::json block_relay_report_json(const BlockRelayReport& report);

}  // namespace orv::p2p
