/*
 * Lays out and paints pieces that plain ImGui items do not offer, by measuring the cursor and the
 * free width and then drawing on the window's draw list. FramedGroup splits its work between
 * constructor and destructor, so the frame is painted only when the object's scope ends and the
 * content's height is known.
 */
#include "desktop/gui/draw_helpers.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "desktop/app/widget_rules.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {

FramedGroup::FramedGroup(float margin) : FramedGroup(margin, std::nullopt) {}

FramedGroup::FramedGroup(float margin, std::optional<Rgba> fill) : margin_(margin), fill_(fill) {
  // The fill is drawn once the frame's height is known, on a channel below the content.
  if (fill_) {
    // Content goes to channel 1 and the fill later to channel 0, so the fill lands underneath
    // although it is drawn last.
    ImGui::GetWindowDrawList()->ChannelsSplit(2);
    ImGui::GetWindowDrawList()->ChannelsSetCurrent(1);
  }
  const ImVec2 start = ImGui::GetCursorScreenPos();
  start_x_ = start.x;
  start_y_ = start.y;
  width_ = std::max(2 * margin, ImGui::GetContentRegionAvail().x);
  ImGui::BeginGroup();
  // ImGui adds ItemSpacing.y after the dummy, so it is shortened by that much: margin 10 with
  // spacing 4 gives a dummy of 6.
  ImGui::Dummy(ImVec2(0, margin - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Indent(margin);
  // Texts wrap inside the frame.
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + width_ - 2 * margin);
}

FramedGroup::~FramedGroup() {
  ImGui::PopTextWrapPos();
  ImGui::Unindent(margin_);
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + margin_;
  if (fill_) {
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->ChannelsSetCurrent(0);
    list->AddRectFilled(ImVec2(start_x_, start_y_), ImVec2(start_x_ + width_, bottom),
                        IM_COL32(fill_->r, fill_->g, fill_->b, fill_->a), 7);
    list->ChannelsMerge();
  }
  ImGui::GetWindowDrawList()->AddRect(ImVec2(start_x_, start_y_), ImVec2(start_x_ + width_, bottom),
                                      ImGui::GetColorU32(ImGuiCol_Border), 6);
  // Moves below the frame and claims its full width, so the next item starts under the border.
  ImGui::SetCursorScreenPos(ImVec2(start_x_, bottom));
  ImGui::Dummy(ImVec2(width_, 0));
}

void flow_same_line(float width, float spacing) {
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine(0, spacing);
  // With the edge at 400 and the cursor at 350, a width of 60 would reach 410, so the item drops
  // to a new line.
  if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
}

float text_width(std::string_view text) {
  const std::string shown(text);
  return ImGui::CalcTextSize(shown.c_str()).x;
}

void centred_icon_caption(Ui& ui, std::string_view icon, float icon_size, std::string_view caption) {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (TextureHandle texture = lookup_icon_texture(ui.icons, icon, ui.dark_mode)) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - icon_size) / 2));
    ImGui::Image(Toolkit::texture_id(*texture), ImVec2(icon_size, icon_size));
  }
  const std::string text(caption);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - ImGui::CalcTextSize(text.c_str()).x) / 2));
  label(ui, caption);
}

void draw_spinner(float radius) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float size = radius * 2 + 2;
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 centre(pos.x + size / 2, pos.y + size / 2);
  // Six radians a second is roughly one turn per second; the arc spans 4.7 of about 6.28 radians.
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  list->PathArcTo(centre, radius, start, start + 4.7f, 20);
  list->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.5f);
}

}  // namespace orv::desktop::gui
