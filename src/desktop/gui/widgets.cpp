/*
 * Draws the shared controls with Dear ImGui. A typical control submits one toolkit item, attaches
 * its hover text, records it through record_item and returns whether it was clicked and hovered.
 * Hover tests and the record read the toolkit's last item, so no other item may be submitted in
 * between; icons and text laid over a button go to the draw list for that reason. Controls with an
 * icon look up its texture by name and fall back to text when there is none. Fonts, colours and
 * padding pushed for a control are popped before it returns.
 */
#include "desktop/gui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "desktop/app/explorer_links.h"
#include "desktop/app/widget_rules.h"
#include "desktop/gui/toolkit.h"

namespace orv::desktop::gui {
namespace {

ImU32 colour(const Rgba& c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec4 colour_vec(const Rgba& c) { return ImGui::ColorConvertU32ToFloat4(colour(c)); }

// An id for the toolkit that keeps the text as shown: "text##id".
std::string widget_id(std::string_view text, std::string_view id) {
  // The toolkit shows the part before "##" and hashes the whole string. An empty id repeats the
  // text, so "Close" becomes "Close##Close". Two controls with the same text in one id scope would
  // clash, and the caller must separate them with PushID.
  return fmt::format("{}##{}", text, id.empty() ? text : id);
}

void record(WidgetKind kind, std::string_view label, std::string_view text = {}, bool enabled = true,
            bool selected = false, std::string_view hover = {}) {
  record_item(kind, label, text, enabled, selected, hover);
}

void attach_hover(std::string_view hover) {
  // The flag lets the hover text appear on disabled controls too, which the toolkit otherwise
  // treats as not hovered.
  if (!hover.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    // The view need not end in a null byte, so its length is passed along. The fixed format also
    // keeps a percent sign in the text from being read as a format.
    ImGui::SetTooltip("%.*s", static_cast<int>(hover.size()), hover.data());
  }
}

void draw_icon(const TextureHandle& icon, float width, float height) {
  // The handle is dereferenced, so callers test it first.
  ImGui::Image(Toolkit::texture_id(*icon), ImVec2(width, height));
}

TextureHandle icon_of(const Ui& ui, std::string_view name) {
  return lookup_icon_texture(ui.icons, name, ui.dark_mode);
}

// The width of a button showing an icon and a text.
float icon_button_width(const ImVec2& text_size, float icon_size) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // With an icon of 16, an inner gap of 4, text 50 wide and padding of 4, the button is 16 + 4 +
  // 50 + 8 = 78 wide. wrapped_actions in the wallet panels repeats this sum to decide where to
  // break a row.
  return icon_size + style.ItemInnerSpacing.x + text_size.x + 2 * style.FramePadding.x;
}

// A button with the icon followed by the text, drawn over an empty button of that size.
bool icon_button(const TextureHandle& icon, std::string_view text, float icon_size, bool selected) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const std::string shown(text);
  const ImVec2 text_size = ImGui::CalcTextSize(shown.c_str());
  const ImVec2 size(icon_button_width(text_size, icon_size), ImGui::GetFrameHeight());
  // Taken before the button, because submitting an item moves the cursor and the icon and text are
  // placed from the button's corner.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // A selected button borrows the pressed colour as its resting colour. It is popped before the
  // icon and text are drawn.
  if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
  const bool pressed = ImGui::Button(fmt::format("##{}", shown).c_str(), size);
  if (selected) ImGui::PopStyleColor();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Half the spare height goes above the icon: a button 24 high with an icon of 16 puts it 4 down.
  const ImVec2 icon_min(pos.x + style.FramePadding.x, pos.y + (size.y - icon_size) / 2);
  list->AddImage(Toolkit::texture_id(*icon), icon_min, ImVec2(icon_min.x + icon_size, icon_min.y + icon_size));
  // GetColorU32 applies the style's alpha, so the text fades along with the button inside a
  // disabled block.
  list->AddText(ImVec2(icon_min.x + icon_size + style.ItemInnerSpacing.x, pos.y + (size.y - text_size.y) / 2),
                ImGui::GetColorU32(ImGuiCol_Text), shown.c_str());
  return pressed;
}

// Slants what the last draw calls added, the look of provisional cells.
class Slant {
 public:
  explicit Slant(bool on) : on_(on) {
    // Remembers how many vertices existed before the text. An index stays valid when the buffer
    // grows and moves, where a pointer would not.
    if (on_) start_ = ImGui::GetWindowDrawList()->VtxBuffer.Size;
  }
  ~Slant() {
    if (!on_) return;
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The baseline comes from the last item, so the object must be destroyed right after the text
    // it slants, with the same window current.
    const float bottom = ImGui::GetItemRectMax().y;
    for (int i = start_; i < list->VtxBuffer.Size; ++i) {
      // Moves a vertex right by 0.18 of its height above the bottom: 10 pixels up shifts by 1.8,
      // and the bottom edge stays put. Wrapped text leans as one block, so its upper lines shift
      // further.
      list->VtxBuffer[i].pos.x += (bottom - list->VtxBuffer[i].pos.y) * 0.18f;
    }
  }
  Slant(const Slant&) = delete;
  Slant& operator=(const Slant&) = delete;

 private:
  bool on_;
  int start_ = 0;
};

}  // namespace

FontScope::FontScope(Toolkit& toolkit, float pixels, bool monospace) {
  const Toolkit::SizedFont sized = monospace ? toolkit.monospace_font(pixels) : toolkit.font(pixels);
  // Without a font nothing is pushed, and pushed_ stays false so that the destructor does not pop
  // someone else's font.
  if (sized.font == nullptr) return;
  // The toolkit reads a font's scale only when the font becomes current.
  const float kept = sized.font->Scale;
  sized.font->Scale = sized.scale;
  ImGui::PushFont(sized.font);
  // The font object is shared, so its own scale is put back at once instead of being left for
  // other users of the font.
  sized.font->Scale = kept;
  pushed_ = true;
}

FontScope::~FontScope() {
  if (pushed_) ImGui::PopFont();
}

// ---- Labels ---------------------------------------------------------------------------

Response label(Ui& ui, std::string_view text, const LabelOptions& options) {
  // The optional lets the font be pushed conditionally and still stay in force until the label
  // returns, which covers drawing and hover alike.
  std::optional<FontScope> font;
  const bool monospace = options.style == TextStyle::kMonospace;
  if (options.size > 0 || monospace) {
    // Monospace without a size keeps the current size and changes just the typeface.
    const float size = options.size > 0 ? options.size : ImGui::GetFontSize();
    font.emplace(ui.toolkit, size, monospace);
  }
  std::optional<Rgba> colour_choice = options.colour;
  ImVec4 text_colour = ImGui::GetStyleColorVec4(ImGuiCol_Text);
  // An explicit colour wins over the style. Without one, weak and strong replace the text colour,
  // and the other styles keep it.
  if (colour_choice) {
    text_colour = colour_vec(*colour_choice);
  } else if (options.style == TextStyle::kWeak) {
    text_colour = ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  } else if (options.style == TextStyle::kStrong) {
    // The emphasised colour: the text colour at full strength, brighter than plain labels.
    text_colour = ui.dark_mode ? ImVec4(1, 1, 1, 1) : ImVec4(0, 0, 0, 1);
  }
  std::optional<FontScope> heading;
  // A heading with its own size was already handled by the first scope, so the two font scopes are
  // never open together.
  if (options.style == TextStyle::kHeading && options.size <= 0) heading.emplace(ui.toolkit, 18);
  ImGui::PushStyleColor(ImGuiCol_Text, text_colour);
  {
    // The braces end the slant directly after the text is submitted, while that text is still the
    // last item and its vertices are the newest.
    Slant slant(options.italic);
    if (options.wrap) ImGui::PushTextWrapPos(0);
    // Passing both ends means the view needs no null terminator, and a percent sign or "##" in the
    // text is shown as it is.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (options.wrap) ImGui::PopTextWrapPos();
  }
  ImGui::PopStyleColor();
  attach_hover(options.hover);
  record(WidgetKind::kLabel, text, {}, true, false, options.hover);
  // Labels never report a click, only hover.
  return {false, ImGui::IsItemHovered()};
}

namespace {
}  // namespace

LabelOptions label_style(TextStyle style, std::optional<Rgba> colour, bool wrap) {
  LabelOptions options;
  options.style = style;
  options.colour = colour;
  options.wrap = wrap;
  return options;
}

Response weak_label(Ui& ui, std::string_view text) { return label(ui, text, label_style(TextStyle::kWeak)); }
Response strong_label(Ui& ui, std::string_view text) { return label(ui, text, label_style(TextStyle::kStrong)); }
Response coloured_label(Ui& ui, std::string_view text, Rgba c) {
  LabelOptions options;
  options.colour = c;
  return label(ui, text, options);
}
Response wrapped_label(Ui& ui, std::string_view text) {
  LabelOptions options;
  options.wrap = true;
  return label(ui, text, options);
}

// ---- The icon family ------------------------------------------------------------------

void icon_label_info_row(Ui& ui, std::string_view icon, std::string_view caption,
                         std::string_view value, std::string_view hover) {
  // Fills one row of a two-column table: icon, caption and hint on the left, the value on the
  // right. The caller must have begun the table already.
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  if (TextureHandle texture = icon_of(ui, icon)) {
    draw_icon(texture, kInfoRowIconSize, kInfoRowIconSize);
    ImGui::SameLine();
  }
  weak_label(ui, caption);
  ImGui::SameLine();
  info_icon_tooltip(ui, hover);
  ImGui::TableSetColumnIndex(1);
  strong_label(ui, value);
}

// A mark without a caption is recorded under its hover text, so that text is what a query has to
// name. If the texture is missing, a dimmed letter takes its place and the hover still works.
Response info_icon_tooltip(Ui& ui, std::string_view hover) {
  if (TextureHandle texture = icon_of(ui, "i")) {
    draw_icon(texture, kInfoHintIconSize, kInfoHintIconSize);
  } else {
    ImGui::TextDisabled("i");
  }
  attach_hover(hover);
  record(WidgetKind::kHint, hover, {}, true, false, hover);
  return {false, ImGui::IsItemHovered()};
}

void icon_text_row(Ui& ui, std::string_view icon, float icon_size, std::string_view text, float text_size) {
  if (TextureHandle texture = icon_of(ui, icon)) {
    std::optional<FontScope> font;
    // Opened here just to measure the line at the size the label will use. It ends with this
    // block, and label then opens its own.
    if (text_size > 0) font.emplace(ui.toolkit, text_size);
    // The icon sits on the text's middle.
    const float text_height = ImGui::GetTextLineHeight();
    // Whichever of icon and text is smaller gets centred on the other. Text 20 high with an icon
    // of 12 lowers the icon by 4.
    const float lift = std::max(0.0f, (text_height - icon_size) / 2);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + lift);
    draw_icon(texture, icon_size, icon_size);
    ImGui::SameLine();
    // SameLine returns to the icon's top, so the lift is taken off again to reach the top of the
    // row. An icon of 24 beside text 18 high has no lift, and the text drops by 3.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (icon_size - text_height) / 2) - lift);
  }
  LabelOptions options;
  options.size = text_size;
  label(ui, text, options);
}

void icon_heading_row(Ui& ui, std::string_view icon, std::string_view text) {
  icon_text_row(ui, icon, kHeadingIconSize, text);
}

void icon_label_row(Ui& ui, std::string_view icon, std::string_view text) {
  icon_text_row(ui, icon, kPanelTitleIconSize, text, 18);
}

// Draws the icon version when the texture exists and a plain text button otherwise. The record is
// the same for both, so a query does not depend on the icons being loaded.
Response icon_text_button_enabled(Ui& ui, std::string_view icon, bool enabled, std::string_view text) {
  ImGui::BeginDisabled(!enabled);
  bool pressed = false;
  if (TextureHandle texture = icon_of(ui, icon)) {
    pressed = icon_button(texture, text, kButtonIconSize, false);
  } else {
    pressed = ImGui::Button(widget_id(text, {}).c_str());
  }
  ImGui::EndDisabled();
  record(WidgetKind::kButton, text, {}, enabled);
  // The record tests hover with disabled items allowed, while this plain test reports false for a
  // disabled button.
  return {pressed && enabled, ImGui::IsItemHovered()};
}

Response icon_text_button(Ui& ui, std::string_view icon, std::string_view text) {
  return icon_text_button_enabled(ui, icon, true, text);
}

// Holds no state: the caller passes in whether it is selected and changes that itself after a
// click.
Response icon_selectable_button(Ui& ui, std::string_view icon, bool selected, std::string_view text) {
  bool pressed = false;
  if (TextureHandle texture = icon_of(ui, icon)) {
    pressed = icon_button(texture, text, kButtonIconSize, selected);
  } else {
    if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    pressed = ImGui::Button(widget_id(text, {}).c_str());
    if (selected) ImGui::PopStyleColor();
  }
  record(WidgetKind::kSelectable, text, {}, true, selected);
  return {pressed, ImGui::IsItemHovered()};
}

// The tile shows an icon without a caption, so the hover text also serves as the toolkit id and
// the recorded label. Without a texture, a text derived from the hover text is shown in a tile of
// the same minimum size.
Response large_icon_text_button(Ui& ui, std::string_view icon, bool enabled, std::string_view hover) {
  const ImVec2 min_size(kLargeButtonMinWidth, kLargeButtonMinHeight);
  ImGui::BeginDisabled(!enabled);
  bool pressed = false;
  const std::string id(hover);
  if (TextureHandle texture = icon_of(ui, icon)) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    pressed = ImGui::Button(fmt::format("##{}", id).c_str(), min_size);
    // Centres the icon: a tile 60 wide with an icon of 40 leaves 10 on either side.
    const ImVec2 at(pos.x + (min_size.x - kLargeButtonIconSize) / 2, pos.y + (min_size.y - kLargeButtonIconSize) / 2);
    ImGui::GetWindowDrawList()->AddImage(Toolkit::texture_id(*texture), at,
                                         ImVec2(at.x + kLargeButtonIconSize, at.y + kLargeButtonIconSize));
  } else {
    pressed = ImGui::Button(widget_id(large_button_fallback_text(hover), id).c_str(), min_size);
  }
  ImGui::EndDisabled();
  attach_hover(hover);
  record(WidgetKind::kButton, hover, {}, enabled, false, hover);
  return {pressed && enabled, ImGui::IsItemHovered()};
}

void draw_status_dot_icon(Ui& ui, bool active) {
  const StatusDot dot = status_dot(active, ui.online, ui.offline);
  if (dot.texture) {
    draw_icon(dot.texture, kStatusDotSize, kStatusDotSize);
    return;
  }
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Drawing a circle takes up no room in the layout. The dummy item reserves the same square the
  // texture would fill, so the text beside it does not move.
  ImGui::Dummy(ImVec2(kStatusDotSize, kStatusDotSize));
  ImGui::GetWindowDrawList()->AddCircleFilled(
      ImVec2(pos.x + kStatusDotSize / 2, pos.y + kStatusDotSize / 2), kStatusDotRadius, colour(dot.colour), 16);
}

void draw_success_status_row(Ui& ui) {
  if (TextureHandle texture = icon_of(ui, "success")) {
    draw_icon(texture, kStatusRowIconSize, kStatusRowIconSize);
    ImGui::SameLine();
  }
  coloured_label(ui, "Success", widget_colours::kSuccessLabel);
}

void draw_failed_status_row(Ui& ui) {
  if (TextureHandle texture = icon_of(ui, "failed")) {
    draw_icon(texture, kStatusRowIconSize, kStatusRowIconSize);
    ImGui::SameLine();
  }
  coloured_label(ui, "Failed", widget_colours::kFailedLabel);
}

void draw_close_button(Ui& ui, bool& close_requested) {
  if (button(ui, "Close").clicked) on_close_clicked(close_requested);
}

void draw_close_retry_buttons(Ui& ui, bool& close_requested, TxProgress& progress,
                              std::string& pending_txid, std::string& status_text) {
  if (button(ui, "Close").clicked) on_close_clicked(close_requested);
  ImGui::SameLine();
  if (button(ui, "Retry").clicked) on_retry_clicked(progress, pending_txid, status_text);
}

Response icon_link_row(Ui& ui, std::string_view icon, std::string_view fallback, std::string_view hover,
                       float size) {
  // The size argument goes through toggle_tile_size, and the button takes the resulting tile's
  // dimensions. A caller that centres the tile must start from the same size.
  const ToggleTileSize tile = toggle_tile_size(size);
  const std::string id(hover);
  bool pressed = false;
  if (TextureHandle texture = icon_of(ui, icon)) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    pressed = ImGui::Button(fmt::format("##{}", id).c_str(), ImVec2(tile.width, tile.height));
    const ImVec2 at(pos.x + (tile.width - tile.icon_width) / 2, pos.y + (tile.height - tile.icon_height) / 2);
    ImGui::GetWindowDrawList()->AddImage(Toolkit::texture_id(*texture), at,
                                         ImVec2(at.x + tile.icon_width, at.y + tile.icon_height));
  } else {
    // The narrow padding leaves more of the tile for the fallback text, and it is popped before
    // any other widget is drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 2));
    pressed = ImGui::Button(widget_id(fallback, id).c_str(), ImVec2(tile.width, tile.height));
    ImGui::PopStyleVar();
  }
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  attach_hover(hover);
  record(WidgetKind::kButton, hover, {}, true, false, hover);
  return {pressed, ImGui::IsItemHovered()};
}

// ---- Explorer links -------------------------------------------------------------------

Response explorer_link_button(Ui& ui, const std::string& url, std::string_view hover) {
  // Pushed and popped around this button only, so the style's padding is the same after it.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(kExplorerButtonPadding, kExplorerButtonPadding));
  const ImVec2 size(kExplorerButtonSize, kExplorerButtonSize);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const TextureHandle icon = icon_of(ui, "orv-explorer");
  // The id comes from the URL, so two links to the same page in one id scope clash even if their
  // hover texts differ.
  const std::string id = fmt::format("##orv-explorer-{}", url);
  // The joined fallback string is a temporary that lives until the end of this statement, so the
  // pointer stays valid for the call.
  const bool pressed = ImGui::Button(icon ? id.c_str() : (std::string(kExplorerFallbackGlyph) + id).c_str(), size);
  if (icon) {
    const float inset = (kExplorerButtonSize - kExplorerIconSize) / 2;
    ImGui::GetWindowDrawList()->AddImageRounded(
        Toolkit::texture_id(*icon), ImVec2(pos.x + inset, pos.y + inset),
        ImVec2(pos.x + inset + kExplorerIconSize, pos.y + inset + kExplorerIconSize), ImVec2(0, 0),
        ImVec2(1, 1), IM_COL32_WHITE, kExplorerIconRounding);
  }
  ImGui::PopStyleVar();
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  attach_hover(hover);
  // The link is recorded with its hover text as label and its URL as text, so a driver can check
  // the target without opening it.
  record(WidgetKind::kLink, hover, url, true, false, hover);
  // The button opens the page itself. A caller that also acted on the returned click would open it
  // twice.
  if (pressed) open_explorer_url(url);
  return {pressed, ImGui::IsItemHovered()};
}

Response explorer_path_link_button(Ui& ui, std::string_view kind, std::string_view identifier,
                                   std::string_view hover) {
  return explorer_link_button(ui, explorer_path_url(kind, identifier), hover);
}

// ---- Plain controls -------------------------------------------------------------------

Response button(Ui& ui, std::string_view text, bool enabled) {
  (void)ui;
  ImGui::BeginDisabled(!enabled);
  // The id is built from the text, so a button whose text changes becomes a different item to the
  // toolkit.
  const bool pressed = ImGui::Button(widget_id(text, {}).c_str());
  ImGui::EndDisabled();
  record(WidgetKind::kButton, text, {}, enabled);
  return {pressed && enabled, ImGui::IsItemHovered()};
}

// The caller owns the position in current, which is updated in place. The return value is true
// only when a different item was picked. An empty list draws and records nothing.
bool combo(Ui& ui, std::string_view id, size_t& current, const std::vector<std::string_view>& items,
           float width) {
  (void)ui;
  if (items.empty()) return false;
  // A position past the end falls back to the last item, so 5 in a list of three becomes 2. The
  // caller's variable is corrected even when nothing is clicked.
  current = std::min(current, items.size() - 1);
  const std::string shown(items[current]);
  const std::string name(id);
  if (width > 0) ImGui::SetNextItemWidth(width);
  bool changed = false;
  const bool open = ImGui::BeginCombo(fmt::format("##{}", name).c_str(), shown.c_str());
  // Recorded before the list's items are submitted, because each of those becomes the last item in
  // turn.
  record(WidgetKind::kCombo, id, shown);
  if (open) {
    // Items in the open list are recorded under a panel named after the combo's id, so a query for
    // one has to use that name and not the surrounding panel.
    PanelScope scope(name);
    for (size_t i = 0; i < items.size(); ++i) {
      const std::string item(items[i]);
      ImGui::PushID(static_cast<int>(i));
      if (ImGui::Selectable(item.c_str(), i == current)) {
        // Compared before current is overwritten, so picking the item already chosen counts as no
        // change.
        changed = i != current;
        current = i;
      }
      record(WidgetKind::kComboItem, item, {}, true, i == current);
      ImGui::PopID();
    }
    // The toolkit allows EndCombo only when BeginCombo returned true.
    ImGui::EndCombo();
  }
  return changed;
}

bool checkbox(Ui& ui, std::string_view text, bool& value) {
  (void)ui;
  // The toolkit writes the new value straight into the caller's variable, so the record below
  // already shows the state after a click.
  const bool changed = ImGui::Checkbox(widget_id(text, {}).c_str(), &value);
  record(WidgetKind::kCheckbox, text, value ? "on" : "off", true, value);
  return changed;
}

bool slider(Ui& ui, std::string_view id, float& value, float min, float max, float width) {
  (void)ui;
  if (width > 0) ImGui::SetNextItemWidth(width);
  // The format also sets the precision: the toolkit rounds an edited value to the two decimals
  // shown.
  const bool changed = ImGui::SliderFloat(fmt::format("##{}", id).c_str(), &value, min, max, "%.2f");
  record(WidgetKind::kSlider, id, fmt::format("{:.2f}", value));
  return changed;
}

bool drag_value(Ui& ui, std::string_view id, uint64_t& value, uint64_t min, uint64_t max, float speed, float width) {
  (void)ui;
  if (width > 0) ImGui::SetNextItemWidth(width);
  // The clamp flag applies the limits to numbers typed into the control as well as to dragging.
  const bool changed = ImGui::DragScalar(fmt::format("##{}", id).c_str(), ImGuiDataType_U64, &value, speed, &min,
                                         &max, "%llu", ImGuiSliderFlags_AlwaysClamp);
  record(WidgetKind::kSlider, id, fmt::format("{}", value));
  return changed;
}

bool text_field(Ui& ui, std::string_view id, std::string& text, std::string_view hint, bool enabled) {
  (void)ui;
  ImGui::BeginDisabled(!enabled);
  const std::string name = fmt::format("##{}", id);
  const std::string hint_text(hint);
  // This overload resizes the caller's string as the user types. It reports true on each edit, not
  // just when editing ends, so any checks behind it run on unfinished input.
  const bool changed = ImGui::InputTextWithHint(name.c_str(), hint_text.c_str(), &text);
  ImGui::EndDisabled();
  record(WidgetKind::kTextField, id, text, enabled);
  return changed;
}

bool text_area(Ui& ui, std::string_view id, std::string& text, float rows, bool enabled) {
  (void)ui;
  ImGui::BeginDisabled(!enabled);
  const std::string name = fmt::format("##{}", id);
  // A width of -1 stretches the box to one pixel short of the region's right edge. The height is
  // the rows plus padding above and below: 4 rows of 16 with padding of 3 give 70.
  const ImVec2 size(-1, ImGui::GetTextLineHeight() * rows + ImGui::GetStyle().FramePadding.y * 2);
  const bool changed = ImGui::InputTextMultiline(name.c_str(), &text, size);
  ImGui::EndDisabled();
  record(WidgetKind::kTextField, id, text, enabled);
  return changed;
}

bool section(Ui& ui, std::string_view title, bool& open) {
  (void)ui;
  // The caller's flag is imposed on every frame, so it overrides whatever the toolkit remembers
  // for this header. A click still flips the result returned below, and that is copied back into
  // the flag.
  ImGui::SetNextItemOpen(open, ImGuiCond_Always);
  const std::string text(title);
  const bool now_open = ImGui::CollapsingHeader(text.c_str());
  record(WidgetKind::kSection, title, now_open ? "open" : "closed");
  // True just for the frame in which the header was clicked. The caller draws the section's
  // content according to open.
  const bool toggled = now_open != open;
  open = now_open;
  return toggled;
}

void progress_bar(Ui& ui, float ratio, float width, std::string_view title) {
  (void)ui;
  const std::string text(title);
  // The drawn ratio is held between 0 and 1, while the record keeps the value as given: 1.2 shows
  // a full bar and is recorded as "1.200". A height of 0 selects the toolkit's default.
  ImGui::ProgressBar(std::clamp(ratio, 0.0f, 1.0f), ImVec2(width, 0), text.c_str());
  record(WidgetKind::kProgress, title, fmt::format("{:.3f}", ratio));
}

}  // namespace orv::desktop::gui
