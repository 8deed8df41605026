#pragma once
// Names and pools as the explorer reads them from the protocols' state at the tip.

#include <string_view>
#include <vector>

#include "explorer/explorer_index.h"
#include "protocols/ons/ons.h"
#include "util/result.h"

namespace orv::explorer {

// The index's protocol state, or the error that kept it from being had.
Result<const protocols::OnsIndex*> tip_ons_index(const ExplorerIndex& index);

// The records whose owner text equals `address` byte for byte, by name in ascending byte order.
Result<std::vector<protocols::OnsRecord>> ons_names_owned_by(const ExplorerIndex& index,
                                                             std::string_view address);

}  // namespace orv::explorer
