#pragma once
// What each drawer of the loading screen, header, status strip and first-run setup is given
// this frame: small view records filled from the application record through the screen and
// catch-up rules, so that the drawers only draw.

#include <optional>
#include <string>
#include <vector>

#include "desktop/base/gui_types.h"

namespace orv::desktop {

struct DesktopApp;

struct LoadingView {
  std::string title;
  std::string version;
  std::string status_line;
  float ratio = 0;  // 0 to 1
  std::string percent;
  std::string catch_up_line;
  TextureHandle logo;
  TextureHandle banner;
};
LoadingView loading_view(const DesktopApp& app, Instant now);

struct HeaderView {
  std::string title;
  std::string version_line;
  std::string build_line;
  std::string chip_text;
  Rgba chip_colour;
  std::string updates_text;
  TextureHandle updates_icon;  // drawn before the text when the button has one and it loaded
  std::string updates_icon_name;  // its name in the icon cache, empty when it has none
  std::string explorer_url;
  std::string explorer_hover;
  TextureHandle explorer_icon;  // without it the button shows the fallback glyph
  TextureHandle logo;           // without it the disc with the coin's first letter
};
HeaderView header_view(const DesktopApp& app, bool dark_mode);

struct StatusStripView {
  TextureHandle mining_icon;
  bool busy = false;
  std::string status_text;
  std::optional<std::string> success_notice;
  std::optional<std::string> error_notice;
  Rgba error_colour;
  std::vector<std::string> log_lines;  // oldest first
};
StatusStripView status_strip_view(const DesktopApp& app, bool dark_mode, Instant now);

}  // namespace orv::desktop
