#pragma once
// What the drawing root and the header and status strip decide each frame, as pure
// functions of the record and a clock reading; drawing them is the toolkit layer's work.

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "desktop/base/gui_types.h"

namespace orv::desktop {

struct DesktopApp;

// Which screen the frame shows.
enum class Screen : uint8_t {
  kLoading,  // startup_pending: the loading screen alone, no panel, no window
  kSetup,    // setup not complete: header, status strip and the setup wizard only
  kMain,     // header, status strip, left, right and central panels, then the windows
};
Screen choose_screen(const DesktopApp& app);

// The right (wallet columns) panel: R and S are handed to the drawer, W is its width.
struct WalletPanelWidths {
  float balances = 0;  // R: 172 collapsed, else 290
  float activity = 0;  // S: 184 collapsed, else 430
  float panel = 0;     // W = min(860, max(390, R + S + 120))
};
WalletPanelWidths wallet_panel_widths(bool balances_collapsed, bool activity_collapsed);
float wallet_panel_width(float balances, float activity);

// The main view's panels in points, from the window's size, the header's and the status
// strip's natural heights and the wallet columns' width W. The status strip keeps at most
// kStatusStripMaxShare of the window (a long notice scrolls inside it instead of covering the
// header); the wallet columns keep W while the window has room; the mining side gives way,
// down to its least width, so that the live chain data in the middle keeps kCentralMinWidth.
struct PanelRect {
  float x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const PanelRect&, const PanelRect&) = default;
};
struct MainViewLayout {
  PanelRect header, status_strip, left, right, central;
};
inline constexpr float kStatusStripMaxShare = 0.3f;
inline constexpr float kCentralMinWidth = 300;
// The status strip's height: its natural height held to its share of the window and to what
// the header leaves.
float status_strip_height(float window_height, float header_height, float natural_height);
MainViewLayout main_view_layout(float window_width, float window_height, float header_height,
                                float strip_natural_height, float wallet_width);

// Titles of the windows whose title depends on the record.
std::string infuse_melt_window_title(bool is_melt);
// Asset 0..9 of the Ethereum windows: "ETH", "USDT", "USDC", "USDV", "EURC", "EURS", "EURV",
// "PAXG", "XAUt", "XAUV"; an index past them counts as the last.
std::string_view ethereum_asset_name(uint8_t asset);
// Family 0 (indices 0-3), 1 (4-6) or 2 (7-9), and its own token "USDV", "EURV", "XAUV".
uint8_t stable_token_family(uint8_t asset);
std::string_view stable_family_token(uint8_t family);
std::string eth_send_window_title(uint8_t asset);
std::string vault_window_title(uint8_t asset, bool is_melt);

// The windows of the main view, in drawing order.
struct WindowEntry {
  bool DesktopApp::*open;
  // The title for the record's current state.
  std::string (*title)(const DesktopApp& app);
  float width = 0;   // initial width in points, 0 for the toolkit's default
  float height = 0;  // initial height, 0 for the toolkit's default
  // Whether the content's close flag closes it (else only the title-bar button does).
  bool content_closes = true;
};
const std::vector<WindowEntry>& main_view_windows();
// After drawing: the title-bar button or (where it counts) the content's close flag closes.
bool window_stays_open(const WindowEntry& entry, bool title_bar_open, bool content_close);

// Header: the version line for the snapshot's network and tip height.
std::string header_version_line(std::string_view network, uint32_t tip_height);

// Header: the mining chip.
struct MiningChip {
  std::string_view text;  // "IDLE", "WAITING", "MINING", "PREPARING"
  Rgba colour;
};
MiningChip mining_chip(const DesktopApp& app);

// Header: the updates button. `icon` names the icon it is drawn with, when it has one.
struct UpdatesButton {
  std::string text;
  std::optional<std::string_view> icon;
};
UpdatesButton updates_button(uint8_t update_state, std::string_view update_version);

// Status strip: which mining icon, and which frame of an animation.
enum class MiningIconKind : uint8_t { kNone, kStatic, kPrepAnimation, kOnAnimation };
struct MiningIconChoice {
  MiningIconKind kind = MiningIconKind::kNone;
  const GifAnimation* animation = nullptr;  // for the animation kinds
  size_t frame = 0;
  TextureHandle texture;  // the static icon or the chosen frame
};
MiningIconChoice status_mining_icon(const DesktopApp& app, bool dark_mode, Instant now);
// The frame shown `elapsed_ms` after the animation started.
size_t animation_frame_index(const GifAnimation& animation, uint64_t elapsed_ms);

// Status strip: whether the busy spinner shows.
bool status_strip_busy(const DesktopApp& app, Instant now);
// Status strip: the error notice's colour (amber for benign ones, red otherwise).
Rgba error_notice_colour(std::string_view notice);
// Status strip: the log lines under the row (the last four, none for a single entry).
std::vector<std::string> status_log_lines(const DesktopApp& app);

// Sizes of the header and status strip, in points.
namespace header_layout {
inline constexpr float kHeaderMargin = 14;
inline constexpr float kStatusStripMargin = 12;
inline constexpr float kPanelMinHeight = 20;
inline constexpr float kLeftPanelWidth = 360;
inline constexpr float kLeftPanelMinWidth = 96;
inline constexpr float kLogoSize = 54;
inline constexpr float kLogoFallbackRadius = 25;
inline constexpr float kLogoFallbackText = 26;  // the letter "O"
inline constexpr float kSpaceAfterLogo = 12;
inline constexpr float kTitleText = 32;
inline constexpr float kSpaceAfterTitle = 10;
inline constexpr float kVersionText = 16;
inline constexpr float kChipText = 16;
inline constexpr float kSpaceAfterChip = 12;
inline constexpr float kSpaceAfterUpdates = 8;
inline constexpr float kMiningIconSize = 40;
inline constexpr float kSpaceAfterMiningIcon = 6;
inline constexpr std::string_view kBuildLine = "Installer + auto-update ready build";
}  // namespace header_layout

namespace colours {
inline constexpr Rgba kGrey{160, 160, 160, 255};
inline constexpr Rgba kAmber{236, 190, 78, 255};
inline constexpr Rgba kGreen{80, 205, 130, 255};
inline constexpr Rgba kBlue{90, 170, 255, 255};
inline constexpr Rgba kRed{255, 0, 0, 255};
inline constexpr Rgba kLoadingBarFill{255, 148, 20, 255};
}  // namespace colours

}  // namespace orv::desktop
