#pragma once
// What the window shows each frame: the drawing root lays out the screen the caller chose and
// calls one drawer per area; the drawers here draw the loading screen, the header, the status
// strip and the first-run setup from small view records that the caller fills from the
// application's state. Drawing keeps no state: every frame is drawn from its inputs.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/gui/texture.h"

namespace orv::desktop::gui {

class Toolkit;

enum class Screen {
  kLoading,      // the whole window, nothing else
  kSetupWizard,  // header, status strip and the first-run setup between them
  kMain,         // header, status strip, left, right and central panels, then the windows
};

// A rectangle of the window in points.
struct Area {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// Red, green, blue, opaque.
using Rgb = std::array<uint8_t, 3>;

// One drawer per area; each draws into the toolkit region that is current when it is called,
// which covers `area`. An empty drawer leaves its area blank.
struct FrameDrawers {
  std::function<void(Toolkit&, const Area&)> loading;
  std::function<void(Toolkit&, const Area&)> header;
  std::function<void(Toolkit&, const Area&)> status_strip;
  std::function<void(Toolkit&, const Area&)> setup;
  std::function<void(Toolkit&, const Area&)> left_panel;
  std::function<void(Toolkit&, const Area&)> right_panel;
  std::function<void(Toolkit&, const Area&)> central;
  // The movable windows, drawn after the panels of the main view only.
  std::function<void(Toolkit&)> windows;
};

// Widths of the main view's side panels in points: the left panel's and the right panel's
// (the wallet columns' total width, which the caller computes).
struct PanelWidths {
  float left = 360;
  float right = 840;
};

// Lays the window out for `screen` and calls the drawers: the loading screen fills the window;
// otherwise the header spans the top and the status strip the bottom, and between them the
// setup fills the rest, or the left, right and central panels do, followed by the windows.
// None of the panels can be resized by the user.
void draw_frame_root(Toolkit& toolkit, Screen screen, const PanelWidths& widths,
                     const FrameDrawers& drawers);

struct LoadingView {
  // The status line as it is to be shown.
  std::string status_line;
  // Share of the known network height reached, 0 to 1.
  float ratio = 0;
  std::string catch_up_line;
  std::string version = "v1.8.6";
  std::string title = "Orvex Coin Rure";
  TextureHandle logo;
  TextureHandle banner;
};

// The start-up screen: banner (or logo and title), version, status line, the large progress
// bar with its percentage, and the catch-up line, in one centred column.
void draw_loading_screen(Toolkit& toolkit, const Area& area, const LoadingView& view);

struct HeaderView {
  std::string title = "Orvex Coin Rure";
  std::string version_line;
  std::string build_line = "Installer + auto-update ready build";
  std::string chip_text;
  Rgb chip_colour{160, 160, 160};
  std::string updates_button = "Updates";
  std::string explorer_button = "ORV Explorer";
  std::string explorer_hover = "Open ORV Explorer main page";
  TextureHandle logo;
  // Called when the button is pressed; may be empty.
  std::function<void()> on_updates;
  std::function<void()> on_explorer;
};

void draw_header_bar(Toolkit& toolkit, const Area& area, const HeaderView& view);

struct StatusStripView {
  std::string status_text;
  std::optional<std::string> success_notice;
  std::optional<std::string> error_notice;
  Rgb error_colour{255, 0, 0};
  bool busy = false;
  TextureHandle mining_icon;
  // The log lines to show under the row, oldest first.
  std::vector<std::string> log_lines;
};

void draw_status_strip(Toolkit& toolkit, const Area& area, const StatusStripView& view);

struct SetupPanel {
  std::string heading;
  std::vector<std::string> lines;
};

struct SetupWizardView {
  std::string title = "First-run setup";
  std::string intro;
  std::vector<SetupPanel> panels;
};

// The first-run setup in its least form: a heading, an introduction and one framed panel per
// step with its texts.
void draw_setup_overlay(Toolkit& toolkit, const Area& area, const SetupWizardView& view);

// The loading screen's percentage: the ratio times 100 to the nearest whole number.
std::string loading_percent_text(float ratio);

}  // namespace orv::desktop::gui
