#include "desktop/gui/screens.h"

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "desktop/gui/toolkit.h"

namespace orv::desktop::gui {
namespace {

constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
    ImGuiWindowFlags_NoFocusOnAppearing;

ImU32 colour(const Rgb& rgb) { return IM_COL32(rgb[0], rgb[1], rgb[2], 255); }
ImVec4 colour_vec(const Rgb& rgb) { return ImGui::ColorConvertU32ToFloat4(colour(rgb)); }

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

void centred_image(const Texture& texture, ImVec2 size) {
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
    ImGui::SetNextWindowSizeConstraints(ImVec2(area.width, 20), ImVec2(area.width, area.height));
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

}  // namespace

std::string loading_percent_text(float ratio) {
  const float clamped = std::clamp(std::isnan(ratio) ? 0.0f : ratio, 0.0f, 1.0f);
  return fmt::format("{}%", static_cast<int>(std::lround(clamped * 100.0f)));
}

void draw_frame_root(Toolkit& toolkit, Screen screen, const PanelWidths& widths,
                     const FrameDrawers& drawers) {
  const auto [width, height] = toolkit.window_size();
  const Area window{0, 0, width, height};
  if (screen == Screen::kLoading) {
    panel("##orv-loading", window, 8, false, false,
          [&](const Area& area) { call(drawers.loading, toolkit, area); });
    return;
  }
  const float top = panel("##orv-header", window, 14, true, false,
                          [&](const Area& area) { call(drawers.header, toolkit, area); });
  const float bottom = panel("##orv-status-strip", window, 12, true, true,
                             [&](const Area& area) { call(drawers.status_strip, toolkit, area); });
  const float middle = std::max(0.0f, height - top - bottom);
  if (screen == Screen::kSetupWizard) {
    panel("##orv-setup", Area{0, top, width, middle}, 16, false, false,
          [&](const Area& area) { call(drawers.setup, toolkit, area); });
    return;
  }
  // The side panels keep their widths while the window leaves room for them.
  const float left = std::clamp(widths.left, 96.0f, std::max(96.0f, width));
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
  space(std::max(24.0f, area.height * 0.06f));
  if (view.banner && view.banner->width() > 0 && view.banner->height() > 0) {
    const float scale = std::min(0.58f * area.width, 780.0f) / view.banner->width();
    centred_image(*view.banner,
                  ImVec2(view.banner->width() * scale, view.banner->height() * scale));
  } else {
    if (view.logo) {
      centred_image(*view.logo, ImVec2(118, 118));
      space(20);
    }
    centred_text(toolkit, 72, view.title);
  }
  space(12);
  centred_text(toolkit, 30, view.version);
  space(32);
  centred_text(toolkit, 17, view.status_line);
  space(28);

  const float bar_width = std::min(0.86f * area.width, 1500.0f);
  const float bar_height = 38;
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - bar_width) / 2));
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(bar_width, bar_height));
  const ImVec2 end(start.x + bar_width, start.y + bar_height);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddRect(start, end, ImGui::GetColorU32(ImGuiCol_Border), 6, 0, 2);
  const float ratio = std::clamp(std::isnan(view.ratio) ? 0.0f : view.ratio, 0.0f, 1.0f);
  const float filled = ratio * bar_width;
  if (filled > 8) {
    list->AddRectFilled(ImVec2(start.x + 4, start.y + 4),
                        ImVec2(start.x + std::max(4.0f, filled - 4), end.y - 4),
                        IM_COL32(255, 148, 20, 255), 4);
  }
  {
    FontScope font(toolkit, 30);
    const std::string percent = loading_percent_text(ratio);
    const ImVec2 size = ImGui::CalcTextSize(percent.c_str());
    list->AddText(ImVec2(start.x + (bar_width - size.x) / 2, start.y + (bar_height - size.y) / 2),
                  ImGui::GetColorU32(ImGuiCol_Text), percent.c_str());
  }
  space(10);
  centred_text(toolkit, 15, view.catch_up_line);
}

void draw_header_bar(Toolkit& toolkit, const Area& area, const HeaderView& view) {
  const ImVec2 row_start = ImGui::GetCursorPos();
  if (view.logo) {
    ImGui::Image(Toolkit::texture_id(*view.logo), ImVec2(54, 54));
  } else {
    // Without the logo: the coin's first letter on a disc, in the theme's colours.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(54, 54));
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImVec2 centre(pos.x + 27, pos.y + 27);
    list->AddCircleFilled(centre, 25, ImGui::GetColorU32(ImGuiCol_ButtonActive), 48);
    FontScope font(toolkit, 26);
    const ImVec2 size = ImGui::CalcTextSize("O");
    list->AddText(ImVec2(centre.x - size.x / 2, centre.y - size.y / 2),
                  ImGui::GetColorU32(ImGuiCol_Text), "O");
  }
  ImGui::SameLine(0, 12);
  ImGui::BeginGroup();
  {
    FontScope font(toolkit, 32);
    text(view.title);
  }
  space(10 - ImGui::GetStyle().ItemSpacing.y);
  {
    FontScope font(toolkit, 16);
    text(view.version_line);
  }
  text(view.build_line);
  ImGui::EndGroup();
  const float row_height = std::max(54.0f, ImGui::GetItemRectSize().y);

  // The rest of the row runs from the right edge leftwards: chip, updates, explorer link.
  const ImGuiStyle& style = ImGui::GetStyle();
  float chip_width = 0, chip_height = 0;
  {
    FontScope font(toolkit, 16);
    const ImVec2 size = ImGui::CalcTextSize(view.chip_text.c_str());
    chip_width = size.x;
    chip_height = size.y;
  }
  const float button_height = ImGui::GetFrameHeight();
  const float updates_width = ImGui::CalcTextSize(view.updates_button.c_str()).x + 2 * style.FramePadding.x;
  const float explorer_width = ImGui::CalcTextSize(view.explorer_button.c_str()).x + 2 * style.FramePadding.x;
  const float right_edge = ImGui::GetWindowContentRegionMax().x;
  const float chip_x = right_edge - chip_width;
  const float updates_x = chip_x - 12 - updates_width;
  const float explorer_x = updates_x - 8 - explorer_width;
  const float button_y = row_start.y + (row_height - button_height) / 2;

  ImGui::SetCursorPos(ImVec2(explorer_x, button_y));
  if (ImGui::Button(view.explorer_button.c_str()) && view.on_explorer) view.on_explorer();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", view.explorer_hover.c_str());
  ImGui::SetCursorPos(ImVec2(updates_x, button_y));
  if (ImGui::Button(view.updates_button.c_str()) && view.on_updates) view.on_updates();
  ImGui::SetCursorPos(ImVec2(chip_x, row_start.y + (row_height - chip_height) / 2));
  {
    FontScope font(toolkit, 16);
    ImGui::PushStyleColor(ImGuiCol_Text, colour_vec(view.chip_colour));
    text(view.chip_text);
    ImGui::PopStyleColor();
  }
  // Keeps the panel as high as the taller of the two sides.
  ImGui::SetCursorPos(ImVec2(row_start.x, row_start.y + row_height));
  ImGui::Dummy(ImVec2(0, 0));
  (void)area;
}

void draw_status_strip(Toolkit& toolkit, const Area& area, const StatusStripView& view) {
  (void)toolkit;
  (void)area;
  if (view.mining_icon) {
    ImGui::Image(Toolkit::texture_id(*view.mining_icon), ImVec2(40, 40));
    ImGui::SameLine(0, 6);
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
  for (size_t i = 0; i < view.panels.size(); ++i) {
    const SetupPanel& step = view.panels[i];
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
