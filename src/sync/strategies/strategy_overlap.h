#pragma once
// Strategy "official-p2p-overlap-snapshot" (session label "official-p2p-snapshot"): asks
// the peers that answered a quick tip probe for headers from a window below the local tip,
// finds the highest block the local chain shares with the peer and asks for the chain from
// there; without a common point, or from a silent peer, it falls back to the whole chain
// from the anchor height. Every chain message goes to chain adoption with equal-work
// replacement allowed, so a heavier competing branch can replace the local tip.

#include <chrono>
#include <cstdint>

#include "config/config.h"
#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::sync {

// Overlap widths below the local tip.
inline constexpr uint32_t kOverlapNarrow = 512;
inline constexpr uint32_t kOverlapAfterError = 2048;
inline constexpr uint32_t kOverlapWide = 4096;

Result<SyncReport> sync_official_p2p_overlap_snapshot(const config::Config& config, uint64_t budget_ms);

// The start of the overlap window: the larger of height − width (0 when the width is larger)
// and the smaller of height and anchor.
uint32_t overlap_window_start(uint32_t height, uint32_t width, uint32_t anchor);

// What a session does when its peer stayed quiet for the read timeout: two seconds after the
// last request it falls back to the anchor once; once anchored, ten seconds after the last
// message it ends.
enum class OverlapQuietAction { kWait, kAskFromAnchor, kEndSession };
OverlapQuietAction overlap_quiet_action(std::chrono::nanoseconds since_request,
                                        std::chrono::nanoseconds since_message, bool anchored);

}  // namespace orv::sync
