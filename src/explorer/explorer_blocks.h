#pragma once
// The short description of one block that the block list and the summary show.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/records.h"

namespace orv::explorer {

nlohmann::json block_summary_json(std::string_view address_prefix, const chain::Block& block,
                                  uint32_t height);

}  // namespace orv::explorer
