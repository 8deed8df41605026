#pragma once
// The transaction view every explorer answer embeds, and the texts the views share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "explorer/explorer_index.h"
#include "explorer/explorer_tx_text.h"
#include "records/records.h"

namespace orv::explorer {

// The view of `tx`; `height` only for a transaction of the block at that height.
nlohmann::json transaction_view_json(const config::Config& config,
                                     const std::vector<chain::Block>& blocks,
                                     const ExplorerIndex& index, const chain::Transaction& tx,
                                     std::optional<uint32_t> height);

}  // namespace orv::explorer
