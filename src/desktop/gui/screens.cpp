#include "desktop/gui/screens.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "desktop/app/catch_up.h"
#include "desktop/app/explorer_links.h"
#include "desktop/app/widget_rules.h"
#include "desktop/gui/toolkit.h"

namespace orv::desktop::gui {
namespace {

constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
    ImGuiWindowFlags_NoFocusOnAppearing;

namespace hl = header_layout;
namespace cl = catch_up_layout;

ImU32 colour(const Rgba& rgba) { return IM_COL32(rgba.r, rgba.g, rgba.b, rgba.a); }
ImVec4 colour_vec(const Rgba& rgba) { return ImGui::ColorConvertU32ToFloat4(colour(rgba)); }

// Text at a size the toolkit baked; the body font when none was.
class FontScope {
 public:
  FontScope(Toolkit& toolkit, float pixels) : font_(toolkit.font(pixels)) {
    if (font_ != nullptr) ImGui::PushFont(font_);
  }
  ~FontScope() {
    if (font_ != nullptr) ImGui::PopFont();
  }
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  ImFont* font_;
};

void text(std::string_view line) {
  ImGui::TextUnformatted(line.data(), line.data() + line.size());
}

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

void space(float height) { ImGui::Dummy(ImVec2(0, height)); }

// A fixed panel window covering `area` (or anchored at its bottom edge when `bottom` is set and
// its height follows its content); the drawer draws inside it.
template <typename Draw>
float panel(const char* id, const Area& area, float padding, bool auto_height, bool bottom,
            Draw&& draw) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGuiWindowFlags flags = kPanelFlags;
  if (auto_height) {
    flags |= ImGuiWindowFlags_AlwaysAutoResize;
    ImGui::SetNextWindowPos(ImVec2(area.x, bottom ? area.y + area.height : area.y),
                            ImGuiCond_Always, ImVec2(0, bottom ? 1.0f : 0.0f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(area.width, hl::kPanelMinHeight),
                                        ImVec2(area.width, area.height));
  } else {
    ImGui::SetNextWindowPos(ImVec2(area.x, area.y), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(area.width, area.height), ImGuiCond_Always);
  }
  float height = area.height;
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

void call(const std::function<void(Toolkit&, const Area&)>& drawer, Toolkit& toolkit,
          const Area& area) {
  if (drawer) drawer(toolkit, area);
}

void draw_spinner(float radius) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float size = radius * 2 + 2;
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 centre(pos.x + size / 2, pos.y + size / 2);
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  list->PathArcTo(centre, radius, start, start + 4.7f, 20);
  list->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.5f);
}

// The width of icon_text_button's button.
float icon_text_button_width(const TextureHandle& icon, const std::string& label) {
  const ImGuiStyle& style = ImGui::GetStyle();
  const float icon_part = icon ? kButtonIconSize + style.ItemInnerSpacing.x : 0;
  return icon_part + ImGui::CalcTextSize(label.c_str()).x + 2 * style.FramePadding.x;
}

// A button showing the icon followed by the text; a plain text button without the icon.
bool icon_text_button(const char* id, const TextureHandle& icon, const std::string& label) {
  if (!icon) return ImGui::Button(fmt::format("{}##{}", label, id).c_str());
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text_size = ImGui::CalcTextSize(label.c_str());
  const ImVec2 size(icon_text_button_width(icon, label), ImGui::GetFrameHeight());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool pressed = ImGui::Button(fmt::format("##{}", id).c_str(), size);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float icon_y = pos.y + (size.y - kButtonIconSize) / 2;
  const ImVec2 icon_min(pos.x + style.FramePadding.x, icon_y);
  list->AddImage(Toolkit::texture_id(*icon), icon_min,
                 ImVec2(icon_min.x + kButtonIconSize, icon_min.y + kButtonIconSize));
  list->AddText(ImVec2(icon_min.x + kButtonIconSize + style.ItemInnerSpacing.x,
                       pos.y + (size.y - text_size.y) / 2),
                ImGui::GetColorU32(ImGuiCol_Text), label.c_str());
  return pressed;
}

// The explorer's square link button: its icon, or the arrow glyph without it.
bool explorer_link_button(const TextureHandle& icon, const std::string& hover) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(kExplorerButtonPadding, kExplorerButtonPadding));
  const ImVec2 size(kExplorerButtonSize, kExplorerButtonSize);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const std::string label = icon ? "##orv-explorer" : std::string(kExplorerFallbackGlyph) + "##orv-explorer";
  const bool pressed = ImGui::Button(label.c_str(), size);
  if (icon) {
    const float inset = (kExplorerButtonSize - kExplorerIconSize) / 2;
    ImGui::GetWindowDrawList()->AddImageRounded(
        Toolkit::texture_id(*icon), ImVec2(pos.x + inset, pos.y + inset),
        ImVec2(pos.x + inset + kExplorerIconSize, pos.y + inset + kExplorerIconSize), ImVec2(0, 0),
        ImVec2(1, 1), IM_COL32_WHITE, kExplorerIconRounding);
  }
  ImGui::PopStyleVar();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", hover.c_str());
  }
  return pressed;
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
  const float top = panel("##orv-header", window, hl::kHeaderMargin, true, false,
                          [&](const Area& area) { call(drawers.header, toolkit, area); });
  const float bottom = panel("##orv-status-strip", window, hl::kStatusStripMargin, true, true,
                             [&](const Area& area) { call(drawers.status_strip, toolkit, area); });
  const float middle = std::max(0.0f, height - top - bottom);
  if (screen == Screen::kSetup) {
    panel("##orv-setup", Area{0, top, width, middle}, 16, false, false,
          [&](const Area& area) { call(drawers.setup, toolkit, area); });
    return;
  }
  // The side panels keep their widths while the window leaves room for them.
  const float left =
      std::clamp(widths.left, hl::kLeftPanelMinWidth, std::max(hl::kLeftPanelMinWidth, width));
  const float right = std::clamp(widths.right, 0.0f, std::max(0.0f, width - left));
  panel("##orv-left", Area{0, top, left, middle}, 8, false, false,
        [&](const Area& area) { call(drawers.left_panel, toolkit, area); });
  panel("##orv-right", Area{width - right, top, right, middle}, 8, false, false,
        [&](const Area& area) { call(drawers.right_panel, toolkit, area); });
  panel("##orv-central", Area{left, top, std::max(0.0f, width - left - right), middle}, 8, false,
        false, [&](const Area& area) { call(drawers.central, toolkit, area); });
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
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(bar_width, cl::kBarHeight));
  const ImVec2 end(start.x + bar_width, start.y + cl::kBarHeight);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Border), 6, 0, 2);
  if (loading_bar_has_fill(view.ratio, bar_width)) {
    const float inset = cl::kBarFillInset;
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

HeaderClicks draw_header_bar(Toolkit& toolkit, const Area& area, const HeaderView& view) {
  (void)area;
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
  ImGui::BeginGroup();
  {
    FontScope font(toolkit, hl::kTitleText);
    text(view.title);
  }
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
  const float chip_x = right_edge - chip_size.x;
  const float updates_x = chip_x - hl::kSpaceAfterChip - updates_width;
  const float explorer_x = updates_x - hl::kSpaceAfterUpdates - kExplorerButtonSize;

  ImGui::SetCursorPos(ImVec2(explorer_x, row_start.y + (row_height - kExplorerButtonSize) / 2));
  clicks.explorer = explorer_link_button(view.explorer_icon, view.explorer_hover);
  ImGui::SetCursorPos(ImVec2(updates_x, row_start.y + (row_height - button_height) / 2));
  clicks.updates = icon_text_button("orv-updates", view.updates_icon, view.updates_text);
  ImGui::SetCursorPos(ImVec2(chip_x, row_start.y + (row_height - chip_size.y) / 2));
  {
    FontScope font(toolkit, hl::kChipText);
    ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(view.chip_colour));
    text(view.chip_text);
    ImGui::PopStyleColor();
  }
  // Keeps the panel as high as the taller of the two sides.
  ImGui::SetCursorPos(ImVec2(row_start.x, row_start.y + row_height));
  ImGui::Dummy(ImVec2(0, 0));
  return clicks;
}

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
}

void draw_setup_overlay(Toolkit& toolkit, const Area& area, const SetupWizardView& view) {
  {
    FontScope font(toolkit, 30);
    text(view.title);
  }
  if (!view.intro.empty()) {
    ImGui::PushTextWrapPos(0);
    text(view.intro);
    ImGui::PopTextWrapPos();
  }
  space(6);
  const ImGuiStyle& style = ImGui::GetStyle();
  const float line = ImGui::GetTextLineHeightWithSpacing();
  for (size_t i = 0; i < view.steps.size(); ++i) {
    const SetupStep& step = view.steps[i];
    float heading_height = 0;
    {
      FontScope font(toolkit, 17);
      heading_height = ImGui::GetTextLineHeightWithSpacing();
    }
    const float height = heading_height + line * static_cast<float>(step.lines.size()) +
                         2 * style.WindowPadding.y + style.ItemSpacing.y;
    ImGui::PushID(static_cast<int>(i));
    ImGui::BeginChild("##setup-step", ImVec2(std::min(area.width - 32, 860.0f), height), true,
                      ImGuiWindowFlags_NoScrollbar);
    {
      FontScope font(toolkit, 17);
      text(step.heading);
    }
    for (const auto& entry : step.lines) {
      ImGui::TextDisabled("%s", entry.c_str());
    }
    ImGui::EndChild();
    ImGui::PopID();
  }
}

}  // namespace orv::desktop::gui
