#pragma once
// The decisions of the shared widgets: which icon a name finds, what a control shows when
// its icon is missing, and what the close and retry buttons change.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/base/gui_types.h"

namespace orv::desktop {

// In dark mode name + "-white" first, then the plain name; in light mode the other way round.
// Nothing for an empty cache or a name with neither.
TextureHandle lookup_icon_texture(const IconCache& cache, std::string_view name, bool dark_mode);

// Icon sizes in points.
inline constexpr float kInfoRowIconSize = 15;
inline constexpr float kInfoHintIconSize = 13;
inline constexpr float kHeadingIconSize = 16;
inline constexpr float kPanelTitleIconSize = 22;
inline constexpr float kButtonIconSize = 16;
inline constexpr float kLargeButtonIconSize = 18;
inline constexpr float kStatusRowIconSize = 18;
inline constexpr float kStatusDotSize = 12;
inline constexpr float kStatusDotRadius = 4.56f;
inline constexpr float kLargeButtonMinWidth = 34;
inline constexpr float kLargeButtonMinHeight = 30;

// A large icon button without its icon shows the first character of its hover text (a whole
// UTF-8 character; empty for an empty text).
std::string large_button_fallback_text(std::string_view hover_text);

// The status dot: its texture when loaded, else the circle's colour.
struct StatusDot {
  TextureHandle texture;
  Rgba colour;  // used without a texture
};
StatusDot status_dot(bool active, const TextureHandle& online, const TextureHandle& offline);

namespace widget_colours {
inline constexpr Rgba kSuccessLabel{66, 220, 120, 255};
inline constexpr Rgba kFailedLabel{255, 105, 105, 255};
inline constexpr Rgba kDotActive{60, 220, 120, 255};
inline constexpr Rgba kDotIdle{110, 110, 110, 255};
}  // namespace widget_colours

// The wallet area's tall toggle tile for an available height H: 28 points wide and min(H, 62)
// high, its icon 20 wide and min(H, 54) high.
struct ToggleTileSize {
  float width = 0, height = 0, icon_width = 0, icon_height = 0;
};
ToggleTileSize toggle_tile_size(float available_height);

// "Close" clicked: only the close-request flag is set.
void on_close_clicked(bool& close_requested);
// "Retry" clicked: the window's progress goes back to idle and both texts are emptied; the
// window stays open.
void on_retry_clicked(TxProgress& progress, std::string& pending_txid, std::string& status_text);

}  // namespace orv::desktop
