#pragma once
// The record of what the shared widgets drew: every widget adds one entry per frame (kind,
// label, enabled, selected, hovered, visible, rectangle in window pixels, and the text of a
// text field or the choice of a combo box), under the panel scope open at the time. The window
// opens and closes each frame's record; the last complete frame's entries are what a test
// driver finds widgets by. Recording is off unless a driver switches it on; GUI thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::desktop::gui {

enum class WidgetKind : uint8_t {
  kLabel,
  kButton,
  kSelectable,
  kCheckbox,
  kCombo,
  kComboItem,
  kTextField,
  kSlider,
  kLink,
  kHint,
  kProgress,
  kSection,
};
std::string_view widget_kind_name(WidgetKind kind);

struct WidgetRect {
  float x = 0, y = 0, width = 0, height = 0;
};

struct DrawnWidget {
  WidgetKind kind = WidgetKind::kLabel;
  // What the widget shows: a label's or button's text; for an icon-only button or link, and
  // for a hint mark, its hover text.
  std::string label;
  // A text field's content, a combo box's current choice, a section's "open" or "closed", a
  // slider's value; empty for the rest.
  std::string text;
  std::string hover;  // the hover text attached, if any
  std::string panel;  // the innermost panel scope
  bool enabled = true;
  bool selected = false;
  bool hovered = false;
  // Its centre lies inside the visible part of its region (not scrolled away or clipped).
  bool visible = true;
  WidgetRect rect;
};

// Recording on or off (off by default); GUI thread only.
void set_widget_recording(bool on);
bool widget_recording();
// Frame boundaries, called by the drawing root: begin clears the entries of the frame being
// drawn, end makes them the last complete frame's.
void begin_widget_frame();
void end_widget_frame();
const std::vector<DrawnWidget>& last_frame_widgets();

// The widget a driver asks for: an exact label, optionally within a panel scope, the n-th such
// entry in drawing order.
struct WidgetQuery {
  std::string label;
  std::string panel;  // empty: any
  size_t occurrence = 0;
};
bool widget_matches(const DrawnWidget& widget, const WidgetQuery& query);
// Scrolls the next frame's matching widget into the middle of its region; cleared once done.
void request_scroll_into_view(WidgetQuery query);

// Names the panel or window that the widgets drawn while it lives belong to.
class PanelScope {
 public:
  explicit PanelScope(std::string name);
  ~PanelScope();
  PanelScope(const PanelScope&) = delete;
  PanelScope& operator=(const PanelScope&) = delete;
};

// Adds the toolkit's last item to the record (the widgets do; so may drawing that calls the
// toolkit directly).
void record_item(WidgetKind kind, std::string_view label, std::string_view text = {}, bool enabled = true,
                 bool selected = false, std::string_view hover = {});

}  // namespace orv::desktop::gui
