#pragma once
// The shared widget family every panel and window draws with (icons beside texts, buttons
// with icon or text fallbacks, status dots, explorer link buttons, the labelled controls), and
// the record of what they drew. Each widget draws into the toolkit region that is current when
// it is called; a missing icon never hides a control or its text.
// Every widget adds what it drew to the frame's record (widget_record.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/gui_types.h"
#include "desktop/gui/widget_record.h"

namespace orv::desktop::gui {

class Toolkit;

// What the widgets of one frame draw with.
struct Ui {
  Toolkit& toolkit;
  const IconCache& icons;
  bool dark_mode = true;
  TextureHandle online;   // the status dot's pictures; absent: the drawn dot
  TextureHandle offline;
};

// Text at `pixels` points for the scope's lifetime: the baked size, or the nearest baked one
// scaled to it.
class FontScope {
 public:
  FontScope(Toolkit& toolkit, float pixels, bool monospace = false);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  bool pushed_ = false;
};

struct Response {
  bool clicked = false;
  bool hovered = false;
};

// ---- Labels ---------------------------------------------------------------------------
enum class TextStyle : uint8_t { kPlain, kWeak, kStrong, kHeading, kMonospace };
struct LabelOptions {
  TextStyle style = TextStyle::kPlain;
  std::optional<Rgba> colour;  // overrides the style's colour
  float size = 0;              // points; 0: the current font
  bool wrap = false;           // wrap at the region's edge
  bool italic = false;         // drawn slanted (the look of provisional cells)
  std::string hover;           // attached when not empty
};
// Options of a style, colour and wrap, the others left as they are.
LabelOptions label_style(TextStyle style, std::optional<Rgba> colour = std::nullopt, bool wrap = false);
Response label(Ui& ui, std::string_view text, const LabelOptions& options = {});
Response weak_label(Ui& ui, std::string_view text);
Response strong_label(Ui& ui, std::string_view text);
Response coloured_label(Ui& ui, std::string_view text, Rgba colour);
Response wrapped_label(Ui& ui, std::string_view text);

// ---- The icon family ------------------------------------------------------------------
// One row of a two-column grid: icon (15), caption (weak), hint; the value (strong) in the
// second cell; ends the grid row. The caller has opened the grid.
void icon_label_info_row(Ui& ui, std::string_view icon, std::string_view caption,
                         std::string_view value, std::string_view hover);
// The fixed "i" icon at 13 points (or a weak "i") with the hover text.
Response info_icon_tooltip(Ui& ui, std::string_view hover);
// A row: 16-point icon and the text as a plain label (section titles).
void icon_heading_row(Ui& ui, std::string_view icon, std::string_view text);
// A row: 22-point icon and the text as a heading label (panel titles).
void icon_label_row(Ui& ui, std::string_view icon, std::string_view text);
// A row: an icon of `icon_size` points and the text, at `text_size` points (0: current font).
void icon_text_row(Ui& ui, std::string_view icon, float icon_size, std::string_view text,
                   float text_size = 0);
Response icon_text_button(Ui& ui, std::string_view icon, std::string_view text);
Response icon_text_button_enabled(Ui& ui, std::string_view icon, bool enabled, std::string_view text);
Response icon_selectable_button(Ui& ui, std::string_view icon, bool selected, std::string_view text);
// Icon-only action button, at least 34 by 30 points; the first character of the hover text
// without the icon.
Response large_icon_text_button(Ui& ui, std::string_view icon, bool enabled, std::string_view hover);
// A 12 by 12 point marker: the online or offline picture, else a green or grey dot.
void draw_status_dot_icon(Ui& ui, bool active);
void draw_success_status_row(Ui& ui);
void draw_failed_status_row(Ui& ui);
void draw_close_button(Ui& ui, bool& close_requested);
void draw_close_retry_buttons(Ui& ui, bool& close_requested, TxProgress& progress,
                              std::string& pending_txid, std::string& status_text);
// The tall toggle tile: a button 28 points wide and min(size, 62) high with the icon drawn 20
// wide and min(size, 54) high, or the fallback text; pointing hand and hover text.
Response icon_link_row(Ui& ui, std::string_view icon, std::string_view fallback,
                       std::string_view hover, float size);

// ---- Explorer links -------------------------------------------------------------------
// The square link button (exactly 31 by 31 points; "orv-explorer" icon or "↗"); a click opens
// the URL through the installed URL launcher, whose failure is ignored.
Response explorer_link_button(Ui& ui, const std::string& url, std::string_view hover);
Response explorer_path_link_button(Ui& ui, std::string_view kind, std::string_view identifier,
                                   std::string_view hover);

// ---- Plain controls -------------------------------------------------------------------
// A text button (no icon), enabled or greyed.
Response button(Ui& ui, std::string_view text, bool enabled = true);
// A combo box showing items[current]; true when the user chose another item (written back).
bool combo(Ui& ui, std::string_view id, size_t& current, const std::vector<std::string_view>& items,
           float width = 0);
bool checkbox(Ui& ui, std::string_view text, bool& value);
bool slider(Ui& ui, std::string_view id, float& value, float min, float max, float width = 0);
// A whole number dragged between `min` and `max`, `speed` per point moved (typed after a
// double click); true when it changed this frame.
bool drag_value(Ui& ui, std::string_view id, uint64_t& value, uint64_t min, uint64_t max, float speed,
                float width = 0);
// A single-line text field; true when its text changed this frame.
bool text_field(Ui& ui, std::string_view id, std::string& text, std::string_view hint = {},
                bool enabled = true);
// A multi-line text field `rows` lines high and as wide as the region; true when changed.
bool text_area(Ui& ui, std::string_view id, std::string& text, float rows, bool enabled = true);
// A collapsing section bound to `open`; true when the user toggled it this frame.
bool section(Ui& ui, std::string_view title, bool& open);
// The toolkit's progress bar filled to `ratio` with `title` as its text.
void progress_bar(Ui& ui, float ratio, float width, std::string_view title);

}  // namespace orv::desktop::gui
