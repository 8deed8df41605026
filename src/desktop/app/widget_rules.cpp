/*
 * Small rules without state behind the shared widgets: each function works from its arguments
 * alone, and the two click handlers write only through the references they are given.
 */
#include "desktop/app/widget_rules.h"

namespace orv::desktop {

TextureHandle lookup_icon_texture(const IconCache& cache, std::string_view name, bool dark_mode) {
  if (cache.empty()) return nullptr;
  std::string plain(name);
  std::string white = plain + "-white";
  const std::string& first = dark_mode ? white : plain;
  const std::string& second = dark_mode ? plain : white;
  if (auto it = cache.find(first); it != cache.end()) return it->second;
  if (auto it = cache.find(second); it != cache.end()) return it->second;
  return nullptr;
}

std::string large_button_fallback_text(std::string_view hover_text) {
  if (hover_text.empty()) return {};
  size_t length = 1;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the loop stops at the next lead byte or
  // the end. For "é", stored as C3 A9, the length becomes 2.
  while (length < hover_text.size() &&
         (static_cast<unsigned char>(hover_text[length]) & 0xC0) == 0x80) {
    ++length;
  }
  return std::string(hover_text.substr(0, length));
}

StatusDot status_dot(bool active, const TextureHandle& online, const TextureHandle& offline) {
  return {active ? online : offline, active ? widget_colours::kDotActive : widget_colours::kDotIdle};
}

ToggleTileSize toggle_tile_size(float available_height) {
  // A negative height or NaN counts as 0. A height of 58 gives a tile 58 high with an icon 54
  // high.
  const float h = available_height > 0 ? available_height : 0;
  return {28, h < 62 ? h : 62, 20, h < 54 ? h : 54};
}

void on_close_clicked(bool& close_requested) { close_requested = true; }

void on_retry_clicked(TxProgress& progress, std::string& pending_txid, std::string& status_text) {
  progress = kTxIdle;
  pending_txid.clear();
  status_text.clear();
}

}  // namespace orv::desktop
