#pragma once
// Strategy "official-suffix-strong": asks the first peer targets (official seeds, then the
// configured bootnodes) for the blocks after the local tip, applies each contiguous chain
// message block by block on a copy of the local chain, hands any other chain message to chain
// adoption, and stops after the first peer session that moved the local tip.

#include <cstdint>

#include "config/config.h"
#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::sync {

// Peer targets one run tries at most.
inline constexpr size_t kSuffixAttempts = 3;

Result<SyncReport> sync_official_suffix_strong(const config::Config& config, uint64_t budget_ms);

}  // namespace orv::sync
