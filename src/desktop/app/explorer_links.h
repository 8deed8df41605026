#pragma once
// Links into the public block explorer (a single-page application routed after "#/"), and
// opening them in the user's browser.

#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::desktop {

// The explorer's main page: a build-time https URL ending in "/".
std::string_view explorer_base_url();

// The route trimmed, leading "/" and "#/" removed: base + "#/" + route, or the base alone.
std::string explorer_hash_route(std::string_view route);
// "kind/identifier" as a route (kind's "/" trimmed at both ends); the base alone for a blank
// identifier.
std::string explorer_path_url(std::string_view kind, std::string_view identifier);

// Starts the system's URL opener.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  virtual Status open_url(const std::string& url) = 0;
};

// Runs `xdg-open <url>` from an argument vector (never a shell) and reaps it on a detached
// thread, so the GUI thread never waits for the browser.
class XdgOpenLauncher : public UrlLauncher {
 public:
  Status open_url(const std::string& url) override;
};

std::shared_ptr<UrlLauncher> url_launcher();
void install_url_launcher(std::shared_ptr<UrlLauncher> launcher);

// A link button's click: opens the URL; a failure is ignored, with no message and no retry.
void open_explorer_url(const std::string& url);

// The link button's layout: padding 1.5 x 1.5, icon 27 x 27 with corner radius 4, the button
// at least 31 x 31 and placed into exactly 31 x 31 points; "↗" without the icon.
inline constexpr float kExplorerButtonPadding = 1.5f;
inline constexpr float kExplorerIconSize = 27;
inline constexpr float kExplorerIconRounding = 4;
inline constexpr float kExplorerButtonSize = 31;
inline constexpr std::string_view kExplorerFallbackGlyph = "\xE2\x86\x97";
inline constexpr std::string_view kExplorerMainPageHover = "Open ORV Explorer main page";

}  // namespace orv::desktop
