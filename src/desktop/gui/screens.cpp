/*
 * Draws the frame as fixed ImGui panels and fills the loading screen, header, status strip and
 * setup from the view values they are given. In draw_frame_root the header goes first, because its
 * height is an input to the layout, while the status strip is sized from the content it had a
 * frame earlier. Panels get their content from the callbacks in FrameDrawers. The header and setup
 * functions return the frame's clicks and leave acting on them to the caller.
 */
#include "desktop/gui/screens.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "desktop/gui/draw_helpers.h"
#include "desktop/app/catch_up.h"
#include "desktop/app/explorer_links.h"
#include "desktop/app/widget_rules.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

// NoDecoration includes NoScrollbar, which panel() takes out again for scrollable panels.
// NoBringToFrontOnFocus keeps a clicked panel from rising above floating windows.
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
    ImGuiWindowFlags_NoFocusOnAppearing;

namespace hl = header_layout;
namespace cl = catch_up_layout;

ImU32 colour(const Rgba& rgba) { return IM_COL32(rgba.r, rgba.g, rgba.b, rgba.a); }
ImVec4 colour_vec(const Rgba& rgba) { return ImGui::ColorConvertU32ToFloat4(colour(rgba)); }

void text(std::string_view line) {
  ImGui::TextUnformatted(line.data(), line.data() + line.size());
  record_item(WidgetKind::kLabel, line);
}

// The font is set before measuring, so the width is that of the text as drawn. A 300 wide line in
// 400 of room moves right by 50; a line wider than the room starts at the left and wraps at the
// window's edge.
void centred_text(Toolkit& toolkit, float pixels, std::string_view line) {
  FontScope font(toolkit, pixels);
  const float avail = ImGui::GetContentRegionAvail().x;
  const float width = ImGui::CalcTextSize(line.data(), line.data() + line.size()).x;
  if (width <= avail) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - width) / 2);
    text(line);
  } else {
    ImGui::PushTextWrapPos(0);
    text(line);
    ImGui::PopTextWrapPos();
  }
}

void centred_image(const GuiTexture& texture, ImVec2 size) {
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - size.x) / 2));
  ImGui::Image(Toolkit::texture_id(texture), size);
}

// ImGui adds its item spacing after the empty item too, so the gap grows by more than `height`.
void space(float height) { ImGui::Dummy(ImVec2(0, height)); }

// A fixed panel window covering `area` (or anchored at its bottom edge when `bottom` is set and
// its height follows its content); the drawer draws inside it.
template <typename Draw>
float panel(const char* id, const Area& area, float padding, bool auto_height, bool bottom,
            Draw&& draw, bool scrollable = false) {
  // Begin reads both style values, so they are pushed before it; PopStyleVar(2) after End balances
  // them on either path.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGuiWindowFlags flags = kPanelFlags;
  if (scrollable) flags &= ~ImGuiWindowFlags_NoScrollbar;
  if (auto_height) {
    flags |= ImGuiWindowFlags_AlwaysAutoResize;
    // The pivot (0, 1) ties the window's lower edge to the bottom of the area, so a growing panel
    // extends upwards.
    ImGui::SetNextWindowPos(ImVec2(area.x, bottom ? area.y + area.height : area.y),
                            ImGuiCond_Always, ImVec2(0, bottom ? 1.0f : 0.0f));
    // Equal smallest and largest widths fix the width, while the height follows the content
    // between kPanelMinHeight and the area's height.
    ImGui::SetNextWindowSizeConstraints(ImVec2(area.width, hl::kPanelMinHeight),
                                        ImVec2(area.width, area.height));
  } else {
    ImGui::SetNextWindowPos(ImVec2(area.x, area.y), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(area.width, area.height), ImGuiCond_Always);
  }
  float height = area.height;
  // Begin returns false when nothing of the window is visible, but End must still be called and
  // the caller still needs the height. For an auto-sized panel that height comes from the content
  // of the frame before.
  if (ImGui::Begin(id, nullptr, flags)) {
    height = ImGui::GetWindowHeight();
    const ImVec2 pos = ImGui::GetWindowPos();
    draw(Area{pos.x, pos.y, area.width, height});
  } else {
    height = ImGui::GetWindowHeight();
  }
  ImGui::End();
  ImGui::PopStyleVar(2);
  return height;
}

// panel() and natural_height must be given the same id, or the lookup finds no window and the
// layout is told 0 for the strip.
constexpr const char* kStatusStripId = "##orv-status-strip";

// The height a panel's content asked for in its last frame, with its margins (0 before).
float natural_height(const char* id, float padding) {
  const ImGuiWindow* window = ImGui::FindWindowByName(id);
  // ContentSizeIdeal leaves out the padding, so it is added for top and bottom: content of 40 with
  // a padding of 8 gives 56.
  return window == nullptr ? 0 : window->ContentSizeIdeal.y + 2 * padding;
}

void call(const std::function<void(Toolkit&, const Area&)>& drawer, Toolkit& toolkit,
          const Area& area) {
  if (drawer) drawer(toolkit, area);
}

// The width of icon_text_button's button.
float icon_text_button_width(const TextureHandle& icon, const std::string& label) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // The gap counts only with an icon. The text is measured in the current font, so call this under
  // the font the button is drawn with.
  const float icon_part = icon ? kButtonIconSize + style.ItemInnerSpacing.x : 0;
  return icon_part + ImGui::CalcTextSize(label.c_str()).x + 2 * style.FramePadding.x;
}

}  // namespace

void draw_frame_root(Toolkit& toolkit, Screen screen, const PanelWidths& widths,
                     const FrameDrawers& drawers) {
  const auto [width, height] = toolkit.window_size();
  const Area window{0, 0, width, height};
  if (screen == Screen::kLoading) {
    panel("##orv-loading", window, 8, false, false,
          [&](const Area& area) { call(drawers.loading, toolkit, area); });
    return;
  }
  // The header may take at most half of the window's height. Its measured height, not that limit,
  // goes into the layout as the top.
  const float top = panel("##orv-header", Area{0, 0, width, height / 2}, hl::kHeaderMargin, true, false,
                          [&](const Area& area) { call(drawers.header, toolkit, area); });
  // Before the strip has been drawn once its natural height is 0, so the layout gets the real
  // figure a frame later. Outside the main screen the right panel's width is passed as 0.
  const MainViewLayout layout =
      main_view_layout(width, height, top, natural_height(kStatusStripId, hl::kStatusStripMargin),
                       screen == Screen::kMain ? widths.right : 0);
  const auto area_of = [](const PanelRect& r) { return Area{r.x, r.y, r.width, r.height}; };
  // Its share of the window at most; what does not fit scrolls inside it.
  panel(kStatusStripId, area_of(layout.status_strip), hl::kStatusStripMargin, false, false,
        [&](const Area& area) { call(drawers.status_strip, toolkit, area); }, true);
  if (screen == Screen::kSetup) {
    const PanelRect& middle = layout.left;
    panel("##orv-setup", Area{0, middle.y, width, middle.height}, 16, false, false,
          [&](const Area& area) { call(drawers.setup, toolkit, area); });
    return;
  }
  // The settings section is longer than the window is high: it scrolls.
  panel("##orv-left", area_of(layout.left), 8, false, false,
        [&](const Area& area) { call(drawers.left_panel, toolkit, area); }, true);
  panel("##orv-right", area_of(layout.right), 8, false, false,
        [&](const Area& area) { call(drawers.right_panel, toolkit, area); });
  panel("##orv-central", area_of(layout.central), 8, false, false,
        [&](const Area& area) { call(drawers.central, toolkit, area); });
  // Runs outside the panels' Begin and End pairs, so the drawer can open windows of its own.
  if (drawers.windows) drawers.windows(toolkit);
}

void draw_loading_screen(Toolkit& toolkit, const Area& area, const LoadingView& view) {
  space(loading_top_space(area.height));
  if (view.banner) {
    const float scale = opening_banner_scale(area.width, static_cast<float>(view.banner->width));
    centred_image(*view.banner, ImVec2(view.banner->width * scale, view.banner->height * scale));
  } else {
    if (view.logo) {
      centred_image(*view.logo, ImVec2(cl::kLogoSize, cl::kLogoSize));
      space(cl::kSpaceAfterLogo);
    }
    centred_text(toolkit, cl::kAppNameText, view.title);
  }
  space(cl::kSpaceBeforeVersion);
  centred_text(toolkit, cl::kVersionText, view.version);
  space(cl::kSpaceAfterVersion);
  centred_text(toolkit, cl::kStatusText, view.status_line);
  space(cl::kSpaceBeforeBar);

  const float bar_width = loading_bar_width(area.width);
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - bar_width) / 2));
  // The draw list works in screen coordinates and reserves no room. The corner is read before
  // Dummy moves the cursor, and Dummy keeps the text below clear of the bar.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(bar_width, cl::kBarHeight));
  const ImVec2 end(start.x + bar_width, start.y + cl::kBarHeight);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Border), 6, 0, 2);
  if (loading_bar_has_fill(view.ratio, bar_width)) {
    const float inset = cl::kBarFillInset;
    // A ratio of 0.5 on a 400 wide bar gives 200, and the fill stops one inset short of that. The
    // max below keeps its right edge from falling left of its start when the ratio is tiny.
    const float filled = view.ratio * bar_width;
    list->AddRectFilled(ImVec2(start.x + inset, start.y + inset),
                        ImVec2(start.x + std::max(inset, filled - inset), end.y - inset),
                        colour(colours::kLoadingBarFill), 4);
  }
  {
    FontScope font(toolkit, cl::kPercentText);
    const ImVec2 size = ImGui::CalcTextSize(view.percent.c_str());
    list->AddText(ImVec2(start.x + (bar_width - size.x) / 2, start.y + (cl::kBarHeight - size.y) / 2),
                  ImGui::GetColorU32(ImGuiCol_Text), view.percent.c_str());
  }
  space(cl::kSpaceBeforeCatchUpLine);
  centred_text(toolkit, cl::kCatchUpLineText, view.catch_up_line);
}

HeaderClicks draw_header_bar(Ui& ui, const Area& area, const HeaderView& view) {
  (void)area;
  Toolkit& toolkit = ui.toolkit;
  HeaderClicks clicks;
  const ImVec2 row_start = ImGui::GetCursorPos();
  if (view.logo) {
    ImGui::Image(Toolkit::texture_id(*view.logo), ImVec2(hl::kLogoSize, hl::kLogoSize));
  } else {
    // Without the logo: the coin's first letter on a disc, in the theme's colours.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(hl::kLogoSize, hl::kLogoSize));
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 centre(pos.x + hl::kLogoSize / 2, pos.y + hl::kLogoSize / 2);
    list->AddCircleFilled(centre, hl::kLogoFallbackRadius, ImGui::GetColorU32(ImGuiCol_ButtonActive), 48);
    FontScope font(toolkit, hl::kLogoFallbackText);
    const ImVec2 size = ImGui::CalcTextSize("O");
    list->AddText(ImVec2(centre.x - size.x / 2, centre.y - size.y / 2),
                  ImGui::GetColorU32(ImGuiCol_Text), "O");
  }
  ImGui::SameLine(0, hl::kSpaceAfterLogo);
  // The group makes the text lines one item, so GetItemRectSize after EndGroup gives the height of
  // the whole column.
  ImGui::BeginGroup();
  {
    FontScope font(toolkit, hl::kTitleText);
    text(view.title);
  }
  // Item spacing comes both before and after the empty item; taking one off leaves
  // kSpaceAfterTitle plus one spacing. If the spacing were 4 and the constant 6, the gap would be
  // 4 + 2 + 4 = 10.
  space(hl::kSpaceAfterTitle - ImGui::GetStyle().ItemSpacing.y);
  {
    FontScope font(toolkit, hl::kVersionText);
    text(view.version_line);
  }
  text(view.build_line);
  ImGui::EndGroup();
  const float row_height = std::max(hl::kLogoSize, ImGui::GetItemRectSize().y);

  // The rest of the row runs from the right edge leftwards: chip, updates, explorer link.
  ImVec2 chip_size;
  {
    FontScope font(toolkit, hl::kChipText);
    chip_size = ImGui::CalcTextSize(view.chip_text.c_str());
  }
  const float button_height = ImGui::GetFrameHeight();
  const float updates_width = icon_text_button_width(view.updates_icon, view.updates_text);
  const float right_edge = ImGui::GetWindowContentRegionMax().x;
  // Positions are worked out from right to left, so the widths must be known before anything is
  // drawn. Say the edge is at 1000, the chip 80 wide, the updates button 100 and the gap 10: the
  // chip starts at 920 and the button at 810.
  const float chip_x = right_edge - chip_size.x;
  const float updates_x = chip_x - hl::kSpaceAfterChip - updates_width;
  const float explorer_x = updates_x - hl::kSpaceAfterUpdates - kExplorerButtonSize;

  ImGui::SetCursorPos(ImVec2(explorer_x, row_start.y + (row_height - kExplorerButtonSize) / 2));
  clicks.explorer = explorer_link_button(ui, view.explorer_url, view.explorer_hover).clicked;
  ImGui::SetCursorPos(ImVec2(updates_x, row_start.y + (row_height - button_height) / 2));
  clicks.updates = icon_text_button(ui, view.updates_icon_name, view.updates_text).clicked;
  ImGui::SetCursorPos(ImVec2(chip_x, row_start.y + (row_height - chip_size.y) / 2));
  {
    FontScope font(toolkit, hl::kChipText);
    ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(view.chip_colour));
    text(view.chip_text);
    ImGui::PopStyleColor();
  }
  // Keeps the panel as high as the taller of the two sides.
  ImGui::SetCursorPos(ImVec2(row_start.x, row_start.y + row_height));
  // Moving the cursor alone does not extend the window's content; submitting an item there does,
  // and the header's height feeds the layout.
  ImGui::Dummy(ImVec2(0, 0));
  return clicks;
}

// The status and the two notices follow each other with bars between them, and log lines go below
// a separator. What is drawn here sets the strip's natural height for the next frame.
void draw_status_strip(Toolkit& toolkit, const Area& area, const StatusStripView& view) {
  (void)toolkit;
  (void)area;
  if (view.mining_icon) {
    ImGui::Image(Toolkit::texture_id(*view.mining_icon),
                 ImVec2(hl::kMiningIconSize, hl::kMiningIconSize));
    ImGui::SameLine(0, hl::kSpaceAfterMiningIcon);
  }
  if (view.busy) {
    draw_spinner(8);
    ImGui::SameLine();
  }
  // Long lines wrap at the strip's edge; the strip scrolls once they pass its share.
  ImGui::PushTextWrapPos(0);
  ImGui::AlignTextToFramePadding();
  text(view.status_text);
  if (view.success_notice) {
    ImGui::SameLine();
    ImGui::TextDisabled("|");
    ImGui::SameLine();
    text(*view.success_notice);
  }
  if (view.error_notice) {
    ImGui::SameLine();
    ImGui::TextDisabled("|");
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(view.error_colour));
    text(*view.error_notice);
    ImGui::PopStyleColor();
  }
  if (!view.log_lines.empty()) {
    ImGui::Separator();
    for (const auto& line : view.log_lines) text(line);
  }
  ImGui::PopTextWrapPos();
}

SetupClicks draw_setup_overlay(Ui& ui, const Area& area, const SetupWizardView& view) {
  SetupClicks clicks;
  // The setup panel has no scrollbar of its own, so this child scrolls when the steps are taller
  // than it. EndChild must run whatever BeginChild returns.
  ImGui::BeginChild("##setup-scroll", ImVec2(0, 0), false);
  space(18);
  label(ui, view.title, LabelOptions{TextStyle::kStrong, std::nullopt, 34});
  label(ui, view.subtitle, LabelOptions{TextStyle::kWeak, std::nullopt, 15});
  ImGui::Separator();
  space(18);
  // One framed group in the theme's background colour and rounding, 18 points inside: the
  // content goes on the upper draw channel, its background below it once its height is known.
  const ImGuiStyle& style = ImGui::GetStyle();
  constexpr float kInner = 18;
  const float width = std::min(ImGui::GetContentRegionAvail().x, 900.0f);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->ChannelsSplit(2);
  list->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + kInner, origin.y + kInner));
  ImGui::BeginGroup();
  // The wrap position is a window coordinate, and the cursor already stands 18 inside. A 900 wide
  // group wraps its text after 864, leaving 18 free on the right.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * kInner);
  for (size_t i = 0; i < view.steps.size(); ++i) {
    const SetupWizardStep& step = view.steps[i];
    label(ui, step.heading, LabelOptions{TextStyle::kHeading});
    space(8);
    for (size_t k = 0; k < step.lines.size(); ++k) {
      // The second step's last two lines speak of the peer connections: a space before them.
      if (i == 1 && k == 2) space(8);
      label(ui, step.lines[k], LabelOptions{k == 0 && i != 1 ? TextStyle::kPlain : TextStyle::kWeak});
    }
    space(14);
  }
  ImGui::PopTextWrapPos();
  clicks.start = button(ui, "Start ORV Rure").clicked;
  ImGui::SameLine();
  clicks.reset = button(ui, "Reset setup").clicked;
  ImGui::EndGroup();
  // The group's rectangle ends at the buttons, so the lower margin is added here before the
  // background is sized.
  const float bottom = ImGui::GetItemRectMax().y + kInner;
  list->ChannelsSetCurrent(0);
  list->AddRectFilled(origin, ImVec2(origin.x + width, bottom), ImGui::GetColorU32(ImGuiCol_FrameBg),
                      style.FrameRounding);
  list->ChannelsMerge();
  // AddRectFilled takes no layout room. The empty item at the background's lower edge makes the
  // child's scroll range include the margin.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, bottom));
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::EndChild();
  return clicks;
}

}  // namespace orv::desktop::gui
