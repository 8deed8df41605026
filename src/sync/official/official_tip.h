#pragma once
// The official tip as a helper thread of the synchronisation code fetches it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/operation_context.h"
#include "util/result.h"

namespace orv::sync {

struct OfficialTip {
  uint32_t height = 0;
  std::string tip_hash;
};

// Asks the official tip endpoints of a network within a budget in milliseconds: the tip,
// nothing when no endpoint gave an acceptable one, or a failure.
using OfficialTipFetcher =
    std::function<Result<std::optional<OfficialTip>>(std::string_view network, uint64_t budget_ms)>;

// Body of a helper thread: installs the spawner's context, then the step deadline, and runs
// `fetch`; a failure gives nothing. Both scopes are restored before it returns.
std::optional<OfficialTip> fetch_official_tip_scoped(const OperationContext& parent,
                                                     MonotonicInstant step_deadline,
                                                     std::string_view network, uint64_t budget_ms,
                                                     const OfficialTipFetcher& fetch);

}  // namespace orv::sync
