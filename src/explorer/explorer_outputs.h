#pragma once
// One row per transaction output: what it pays, the marker action it carries and the block
// transaction that spent it.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "explorer/explorer_index.h"
#include "records/records.h"

namespace orv::explorer {

nlohmann::json describe_transaction_outputs_json(const config::Config& config,
                                                 const chain::Hash32& txid,
                                                 const ExplorerIndex& index, uint64_t vout,
                                                 const chain::TxOut& output);

}  // namespace orv::explorer
