#pragma once
// The catch-up picture of the local view against the network, as the compact widget and the
// loading screen show it: pure functions of the record and a clock reading.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/base/gui_types.h"

namespace orv::desktop {

struct DesktopApp;

struct CatchUpFigures {
  uint32_t local = 0;     // L
  uint32_t observed = 0;  // O
  uint32_t peers = 0;     // P
  uint32_t fetched = 0;   // F, 0 when stale
  uint32_t network = 0;   // N
  bool behind = false;
  uint32_t remaining = 0;
  float ratio = 0;
  std::optional<double> rate;  // blocks per second, absent when stale or too slow to count
  bool hash_conflict = false;  // equal heights, different tip hashes
  uint64_t elapsed_secs = 0;
};

CatchUpFigures catch_up_figures(const DesktopApp& app, Instant now);

// "{:.0}s" below 90 seconds, else "{:.1}m".
std::string eta_text(double eta_seconds);

// The widget's two lines.
struct CatchUpLines {
  std::string main;
  std::string elapsed;
};
CatchUpLines catch_up_widget_lines(const CatchUpFigures& figures);
// Layout 2 joins them into one label "{main} | {elapsed}".
std::string catch_up_widget_single_line(const CatchUpLines& lines);

// The loading screen's texts.
struct LoadingScreenTexts {
  std::string status_line;
  std::string percent;  // "{}%"
  std::string catch_up_line;
};
LoadingScreenTexts loading_screen_texts(const DesktopApp& app, const CatchUpFigures& figures);

// The loading screen's bar: width min(0.86 x area width, 1500); the fill is painted only
// when ratio x bar width is above 8 points.
float loading_bar_width(float area_width);
bool loading_bar_has_fill(float ratio, float bar_width);
// The banner's scale: min(0.58 x area width, 780) / banner width, 1 without a banner width.
float opening_banner_scale(float area_width, float banner_width);
// The top space: 6 % of the area's height, at least 24 points.
float loading_top_space(float area_height);

// Sizes of the two drawers, in points.
namespace catch_up_layout {
inline constexpr float kWidgetBarMinWidth = 96;
inline constexpr uint8_t kSingleLineLayout = 2;  // the layout value that joins the two lines
inline constexpr float kLogoSize = 118;
inline constexpr float kSpaceAfterLogo = 20;
inline constexpr float kAppNameText = 72;
inline constexpr float kSpaceBeforeVersion = 12;
inline constexpr float kVersionText = 30;
inline constexpr float kSpaceAfterVersion = 32;
inline constexpr float kStatusText = 17;
inline constexpr float kSpaceBeforeBar = 28;
inline constexpr float kBarHeight = 38;
inline constexpr float kBarFillInset = 4;
inline constexpr float kPercentText = 30;
inline constexpr float kSpaceBeforeCatchUpLine = 10;
inline constexpr float kCatchUpLineText = 15;
}  // namespace catch_up_layout

}  // namespace orv::desktop
