/*
 * Collects an entry for each widget reported during a frame and publishes the list when the frame
 * ends. All functions share one static state without locking, so they belong on one thread. A
 * frame runs from begin_widget_frame through the panel scopes and record_item calls to
 * end_widget_frame. A scroll request waits in the same state until a recorded widget matches it,
 * so it is served only while recording is on.
 */
#include "desktop/gui/widget_record.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <utility>

namespace orv::desktop::gui {
namespace {

struct RecordState {
  bool on = false;
  std::vector<DrawnWidget> drawing;
  std::vector<DrawnWidget> last;
  std::vector<std::string> panels;
  std::optional<WidgetQuery> scroll_request;
  // Matches for the scroll request met so far in this frame.
  size_t scroll_seen = 0;
};

RecordState& record_state() {
  static RecordState state;
  return state;
}

}  // namespace

// A pending scroll request is honoured by the widget it names.
void record_item(WidgetKind kind, std::string_view label, std::string_view text, bool enabled,
                 bool selected, std::string_view hover) {
  RecordState& state = record_state();
  if (!state.on) return;
  DrawnWidget w;
  w.kind = kind;
  w.label = std::string(label);
  w.text = std::string(text);
  w.hover = std::string(hover);
  w.panel = state.panels.empty() ? std::string() : state.panels.back();
  w.enabled = enabled;
  w.selected = selected;
  // Hover and rectangle describe the toolkit's last item, so record_item must run before another
  // item is submitted.
  w.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  w.rect = {min.x, min.y, max.x - min.x, max.y - min.y};
  const ImVec2 centre((min.x + max.x) / 2, (min.y + max.y) / 2);
  // Tests one pixel at the centre, so a widget showing just its edge counts as not visible.
  w.visible = ImGui::IsRectVisible(centre, ImVec2(centre.x + 1, centre.y + 1));
  if (state.scroll_request && widget_matches(w, *state.scroll_request)) {
    // With occurrence 1, the first match compares 0 and is passed over, and the second compares 1
    // and scrolls.
    if (state.scroll_seen++ == state.scroll_request->occurrence) {
      ImGui::ScrollToItem(ImGuiScrollFlags_KeepVisibleCenterY);
      state.scroll_request.reset();
    }
  }
  state.drawing.push_back(std::move(w));
}

std::string_view widget_kind_name(WidgetKind kind) {
  switch (kind) {
    case WidgetKind::kLabel: return "label";
    case WidgetKind::kButton: return "button";
    case WidgetKind::kSelectable: return "selectable";
    case WidgetKind::kCheckbox: return "checkbox";
    case WidgetKind::kCombo: return "combo";
    case WidgetKind::kComboItem: return "combo-item";
    case WidgetKind::kTextField: return "text-field";
    case WidgetKind::kSlider: return "slider";
    case WidgetKind::kLink: return "link";
    case WidgetKind::kHint: return "hint";
    case WidgetKind::kProgress: return "progress";
    case WidgetKind::kSection: return "section";
  }
  return "widget";
}

void set_widget_recording(bool on) { record_state().on = on; }
bool widget_recording() { return record_state().on; }

void begin_widget_frame() {
  RecordState& state = record_state();
  state.drawing.clear();
  state.panels.clear();
  state.scroll_seen = 0;
}

void end_widget_frame() {
  RecordState& state = record_state();
  // Swapping reuses both buffers. Entries read earlier through last_frame_widgets are replaced
  // here.
  state.last.swap(state.drawing);
  state.drawing.clear();
}

const std::vector<DrawnWidget>& last_frame_widgets() { return record_state().last; }

bool widget_matches(const DrawnWidget& widget, const WidgetQuery& query) {
  return widget.label == query.label && (query.panel.empty() || widget.panel == query.panel);
}

void request_scroll_into_view(WidgetQuery query) {
  record_state().scroll_request = std::move(query);
}

PanelScope::PanelScope(std::string name) { record_state().panels.push_back(std::move(name)); }
PanelScope::~PanelScope() {
  auto& panels = record_state().panels;
  // The list may already be empty if a new frame began while the scope was open.
  if (!panels.empty()) panels.pop_back();
}

}  // namespace orv::desktop::gui
