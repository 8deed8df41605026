#pragma once
// Small value types every part of the desktop program shares: the clock readings, texture
// handles as the toolkit layer hands them out, the preference enumerations and the worker
// outcome shape. Nothing here knows a GUI library.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/result.h"

namespace orv::desktop {

// Readings of the monotonic clock. The default value is the clock's earliest reading.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// `now` set back by `seconds`, or the clock's earliest reading when the clock is younger.
Instant instant_before(Instant now, std::chrono::seconds seconds);
// Whole seconds (or milliseconds) from `since` to `now`; 0 when `now` is earlier.
uint64_t whole_seconds_since(Instant since, Instant now);
uint64_t whole_millis_since(Instant since, Instant now);

// An uploaded texture as the toolkit layer describes it. The layer creates the handle with a
// deleter that frees the texture, so the texture lives as long as some handle does.
struct GuiTexture {
  uint64_t id = 0;  // the toolkit's texture id
  uint32_t width = 0;
  uint32_t height = 0;
  std::string name;
};
using TextureHandle = std::shared_ptr<const GuiTexture>;

// Icon cache: icon name (dark variants under name + "-white") to texture.
using IconCache = std::map<std::string, TextureHandle>;

// The frames of one animated icon.
struct GifAnimation {
  std::vector<TextureHandle> frames;
  std::vector<uint64_t> frame_delays_ms;
  uint64_t total_ms = 0;  // saturating sum of the delays
};

// Interface languages, in their stored order of values.
enum class GuiLanguage : uint8_t { EnUs, ElGr, FrFr, DeDe, EsEs, ZhCn, JaJp, KoKr };
enum class GuiTheme : uint8_t { System, Dark, Light };
enum class MiningModeChoice : uint8_t { Solo, Pool };

// Progress byte of a desktop transaction kind: 0 nothing submitted, 2 pending confirmation,
// 3 confirmed, 4 failed; 1 to 3 count as in progress.
using TxProgress = uint8_t;
inline constexpr TxProgress kTxIdle = 0;
inline constexpr TxProgress kTxSubmitting = 1;
inline constexpr TxProgress kTxPending = 2;
inline constexpr TxProgress kTxConfirmed = 3;
inline constexpr TxProgress kTxFailed = 4;
inline bool tx_in_progress(TxProgress p) { return p >= 1 && p <= 3; }

// A worker that could not do its job sends this text instead of its value.
struct WorkerFailure {
  std::string text;
};
template <typename T>
using WorkerOutcome = std::variant<T, WorkerFailure>;
// A worker's result as it is sent: the value, or the error's full text.
template <typename T>
WorkerOutcome<T> worker_outcome(Result<T> result) {
  if (result.ok()) return std::move(result).value();
  return WorkerFailure{result.error().full_text()};
}

// An opaque colour, red, green, blue, alpha.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

}  // namespace orv::desktop
