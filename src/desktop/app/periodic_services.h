#pragma once
// The side services the last frame steps keep alive: the status log and the pace at which the
// window redraws when nothing happens. Pure rules over the record and a clock reading.

#include <chrono>

#include "desktop/app/desktop_app.h"

namespace orv::desktop {

inline constexpr std::chrono::milliseconds kIdleRedrawDelay{900};
inline constexpr std::chrono::milliseconds kBusyRedrawDelay{160};
inline constexpr std::chrono::seconds kMatrixchainQueryInterval{300};
inline constexpr std::chrono::seconds kEthereumRefreshInterval{45};
inline constexpr std::chrono::seconds kLoopSoundInterval{4};
// How far back a status line of the same group is looked for to be replaced.
inline constexpr size_t kStatusGroupLookBack = 5;

// Logs the status line once when it changed: "[+{s}s] {text}" with the whole seconds since the
// log's epoch; a line of a group ("background-sync", "mining-wait") replaces the newest of the
// five newest lines of its group; the log keeps the newest 12 lines.
void log_status_line(DesktopApp& app, Instant now);

// True while nothing runs that the window should follow closely: no start-up read, no miner,
// no benchmark, update check or install, chain refresh, Ethereum refresh or send, address
// worker, name resolve, pool action or Library load.
bool window_idle(const DesktopApp& app);
// The delay before the next redraw without input: 900 ms idle, else 160 ms.
std::chrono::milliseconds frame_pace(const DesktopApp& app);

}  // namespace orv::desktop
