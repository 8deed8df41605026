#pragma once
// Follows the block this program mined solo for twenty minutes after it was found and tells
// the user how it fares, on every wallet view whose tip moved; also rings the network sound
// when another miner's block became the tip.

#include <functional>

#include "desktop/app/desktop_app.h"

namespace orv::desktop {

// How long a mined block is followed after it was found.
inline constexpr uint64_t kFinalityWindowSecs = 1200;
// After the local miner's own block, other miners' blocks stay quiet this long.
inline constexpr uint64_t kNetworkSoundQuietSecs = 8;

// The two sounds; each starts its own thread and returns at once.
struct FinalitySounds {
  std::function<void()> mined;
  std::function<void()> network_mined;
};

// Runs before the record takes `next`'s tip hash as the displayed one (the previous tip is
// `app.displayed_tip_hash`). Writes the notices, the status line and `last_mined_block`.
void run_finality_guard(DesktopApp& app, const WalletSnapshot& next, Instant now, const FinalitySounds& sounds);

}  // namespace orv::desktop
