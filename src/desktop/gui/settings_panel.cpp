// The body of the left panel's "Settings" section: every control bound to its setting, the
// rules (what marks the settings for saving, what acts at once) in app/settings_panel.h.

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/app/settings_panel.h"
#include "desktop/app/widget_rules.h"
#include "desktop/gui/panels.h"
#include "desktop/gui/screens.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

// The left panel can be narrow: a control follows its label on the same line only while both
// fit, and then takes the rest of the line.
constexpr float kLeastFieldWidth = 120;

// Call this straight after the label, because it measures the last item drawn. The space used is
// the label's right edge plus the gap SameLine would add. With a gap of 10 and a content edge at
// 300, a label ending at 150 leaves 140, enough for a 120 wide field; one ending at 180 leaves
// 110, so the field starts a new line.
void same_line_if_room(float following) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // Item rectangles are in screen coordinates and the content region is relative to the window, so
  // the window position is taken off first.
  const float used = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + style.ItemSpacing.x;
  if (ImGui::GetWindowContentRegionMax().x - used >= following) ImGui::SameLine();
}

// A tiny negative width makes ImGui stretch the next item, and that one alone, to the right edge.
void fill_line() { ImGui::SetNextItemWidth(-FLT_MIN); }

void draw_config_path_row(Ui& ui, DesktopApp& app, const SettingsPanelHooks& hooks) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // The field is drawn before the button, so the button's width has to be worked out ahead from
  // its text and the padding on both sides.
  const float reload = ImGui::CalcTextSize("Reload").x + 2 * style.FramePadding.x;
  const float avail = ImGui::GetContentRegionAvail().x;
  // With a 60 wide button and a gap of 10, 190 available leaves exactly 120 and keeps one line;
  // 189 gives the field a full line and puts the button below.
  const bool one_line = avail - reload - style.ItemSpacing.x >= kLeastFieldWidth;
  ImGui::SetNextItemWidth(one_line ? avail - reload - style.ItemSpacing.x : -FLT_MIN);
  if (text_field(ui, "Config file path", app.prefs.config_path)) app.prefs_dirty = true;
  if (one_line) ImGui::SameLine();
  if (button(ui, "Reload").clicked && hooks.start_snapshot_reader) hooks.start_snapshot_reader(app);
}

void draw_theme_choices(Ui& ui, DesktopApp& app) {
  const std::vector<std::string_view> names{theme_name(kThemeChoices[0]), theme_name(kThemeChoices[1]),
                                            theme_name(kThemeChoices[2])};
  // The search stops at the last index without comparing it, so a theme that matches no choice
  // shows as the last one and the index stays in range.
  size_t current = 0;
  while (current + 1 < kThemeChoices.size() && kThemeChoices[current] != app.prefs.theme) ++current;
  label(ui, "Theme");
  same_line_if_room(kLeastFieldWidth);
  fill_line();
  if (combo(ui, "Theme", current, names)) choose_theme(app, kThemeChoices[current]);
}

void draw_language_choice_row(Ui& ui, DesktopApp& app, const InterfaceLanguageRow& row) {
  // A row whose flag has no texture starts directly with its text.
  if (TextureHandle flag = lookup_icon_texture(ui.icons, row.flag_icon, ui.dark_mode)) {
    ImGui::Image(Toolkit::texture_id(*flag), ImVec2(16, 16));
    ImGui::SameLine();
  }
  const std::string text = interface_language_label(row.language);
  // Taken before the click is handled, so the record below describes the row as it was drawn.
  const bool selected = app.prefs.language == row.language;
  if (ImGui::Selectable(text.c_str(), selected)) choose_language(app, row.language);
  record_item(WidgetKind::kComboItem, text, {}, true, selected);
}

void draw_language_choices(Ui& ui, DesktopApp& app) {
  const std::string shown = interface_language_label(app.prefs.language);
  label(ui, "Language");
  same_line_if_room(kLeastFieldWidth);
  fill_line();
  // The ## prefix hides the text but still gives the combo its ID; the visible label is drawn
  // separately.
  const bool open = ImGui::BeginCombo("##Language", shown.c_str());
  // Recorded before the early return, so that a closed list is recorded too. EndCombo may only be
  // called when BeginCombo returned true.
  record_item(WidgetKind::kCombo, "Language", shown);
  if (!open) return;
  PanelScope scope("Language");
  for (const InterfaceLanguageRow& row : interface_languages()) {
    ImGui::PushID(static_cast<int>(row.language));
    draw_language_choice_row(ui, app, row);
    ImGui::PopID();
  }
  ImGui::EndCombo();
}

void draw_start_mining_mode_row(Ui& ui, DesktopApp& app) {
  label(ui, "Mode");
  ImGui::SameLine();
  // Both buttons are drawn from this one value, so exactly one is marked, and any mode other than
  // Solo shows as the pool choice.
  const bool solo = app.prefs.start_mining_on_open_mode == MiningModeChoice::Solo;
  if (ImGui::RadioButton("Solo", solo)) choose_start_mining_mode(app, MiningModeChoice::Solo);
  record_item(WidgetKind::kSelectable, "Solo", {}, true, solo);
  ImGui::SameLine();
  const std::string pool = start_mining_pool_choice_label(app);
  if (ImGui::RadioButton(pool.c_str(), !solo)) choose_start_mining_mode(app, MiningModeChoice::Pool);
  record_item(WidgetKind::kSelectable, pool, {}, true, !solo);
  wrapped_label(ui, kStartMiningModeLine);
}

// A check box bound to one boolean setting: a change marks the settings for saving.
void pref_checkbox(Ui& ui, DesktopApp& app, std::string_view text, bool GuiPrefs::*field) {
  // The check box edits a copy; the setting itself is changed through set_bool_pref.
  bool value = app.prefs.*field;
  if (checkbox(ui, text, value)) set_bool_pref(app, field, value);
}

void draw_sync_interval_row(Ui& ui, DesktopApp& app) {
  label(ui, "Sync interval seconds");
  same_line_if_room(80);
  fill_line();
  uint64_t secs = auto_sync_interval_secs(app.prefs);
  if (drag_value(ui, "Sync interval seconds", secs, kMinAutoSyncIntervalSecs, kMaxAutoSyncIntervalSecs, 0.25f)) {
    set_auto_sync_interval(app, secs);
  }
}

}  // namespace

void draw_settings_panel(Ui& ui, DesktopApp& app, const SettingsPanelHooks& hooks) {
  PanelScope scope("Settings");
  pin_settings_panel(app.prefs);
  icon_label_row(ui, "settings", "Settings");
  label(ui, "Config file");
  draw_config_path_row(ui, app, hooks);
  wrapped_label(ui, kSettingsChannelLine);
  draw_theme_choices(ui, app);
  draw_language_choices(ui, app);
  wrapped_label(ui, kSettingsLanguageLine);
  bool autostart = app.prefs.auto_start_windows;
  // The box is drawn even without a hook. A click then changes only the local copy, which is read
  // again from the settings on the next frame.
  if (checkbox(ui, "Auto start on Windows login", autostart) && hooks.update_autostart) {
    hooks.update_autostart(app, autostart);
  }
  pref_checkbox(ui, app, "Start mining when app opens", &GuiPrefs::start_mining_on_open);
  draw_start_mining_mode_row(ui, app);
  wrapped_label(ui, kSettingsIsolatedMiningLine);
  pref_checkbox(ui, app, "Sound when block is mined", &GuiPrefs::sound_enabled);
  pref_checkbox(ui, app, "Sound when network mines a block", &GuiPrefs::network_sound_enabled);
  pref_checkbox(ui, app, "Mining loop sound while hashing", &GuiPrefs::mining_loop_sound_enabled);
  pref_checkbox(ui, app, "Visual mined-block card", &GuiPrefs::visual_enabled);
  pref_checkbox(ui, app, "Auto sync wallet balances", &GuiPrefs::auto_sync_wallet_balances);
  // The interval and its note are shown only while automatic sync is on, so a control that must
  // always appear belongs above this return.
  if (!app.prefs.auto_sync_wallet_balances) return;
  draw_sync_interval_row(ui, app);
  wrapped_label(ui, kSettingsManualSyncLine);
}

}  // namespace orv::desktop::gui
