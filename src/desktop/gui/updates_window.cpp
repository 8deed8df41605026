/*
 * Draws the body of the updater window, rebuilt every frame from the application state. A single
 * view taken at the start supplies the version lines, the countdown and the install offer, so
 * these agree within a frame. Checkboxes edit a local copy and hand a change to a setter, while
 * the URL is edited in place and marks the preferences dirty. The buttons don't close the window
 * themselves: they set close_requested for the caller to act on.
 */
#include "desktop/gui/updates_window.h"

#include <imgui.h>

#include "desktop/app/settings_panel.h"
#include "desktop/app/update_steps.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/widget_record.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

constexpr std::string_view kRestartModeNote =
    "This setting applies only to the automatic relaunch immediately after installing an update. ORV Rure "
    "first-run default is On + Pool if you have a selected/joined pool, otherwise Solo. After that, ORV Rure "
    "keeps your choice.";

// The checkbox works on a copy, so the preference changes only through set_bool_pref and only when
// the box reports a change. The member pointer lets one function serve several bool fields.
void pref_box(Ui& ui, DesktopApp& app, std::string_view text, bool GuiPrefs::*field) {
  bool value = app.prefs.*field;
  if (checkbox(ui, text, value)) set_bool_pref(app, field, value);
}

void draw_update_restart_mode_row(Ui& ui, DesktopApp& app) {
  ImGui::PushID("after_update_restart_mining_mode");
  label(ui, "Restart mining mode");
  ImGui::SameLine();
  const bool solo = app.prefs.start_mining_after_update_restart_mode == MiningModeChoice::Solo;
  // The width is that of the text because a Selectable of width 0 takes the rest of the line,
  // leaving no room for the pool choice beside it.
  if (ImGui::Selectable("Solo", solo, 0, ImVec2(text_width("Solo"), 0))) {
    choose_update_restart_mode(app, MiningModeChoice::Solo);
  }
  record_item(WidgetKind::kSelectable, "Solo", {}, true, solo);
  ImGui::SameLine();
  const std::string pool = start_mining_pool_choice_label(app);
  // Pool is highlighted for any mode other than Solo, so exactly one of the two choices looks
  // selected.
  if (ImGui::Selectable(pool.c_str(), !solo, 0, ImVec2(text_width(pool), 0))) {
    choose_update_restart_mode(app, MiningModeChoice::Pool);
  }
  record_item(WidgetKind::kSelectable, pool, {}, true, !solo);
  ImGui::PopID();
  wrapped_label(ui, kRestartModeNote);
}

void draw_update_action_buttons(Ui& ui, DesktopApp& app, bool& close_requested, const UpdatesWindowView& view) {
  if (icon_text_button(ui, "check-now", "Check now").clicked) spawn_update_check(app, true, Clock::now());
  if (view.offer_install) {
    ImGui::SameLine();
    if (icon_text_button(ui, "install-and-restart", "Install & restart").clicked) {
      if (Status installed = install_staged_update(app, default_update_launcher()); !installed.ok()) {
        show_install_failure(app, installed.error());
        // Copied after show_install_failure, so the general status line repeats whatever
        // update_status holds by then.
        app.status_text = app.update_status;
      }
    }
  }
  if (view.offer_install && app.update_state == 2) {
    ImGui::SameLine();
    if (button(ui, "Later").clicked) {
      postpone_update_install(app);
      close_requested = true;
    }
  }
  ImGui::SameLine();
  if (button(ui, "Close").clicked) {
    // Closing has the same effect as Later: the install is postponed, even when none is on offer.
    postpone_update_install(app);
    close_requested = true;
  }
}

void draw_updates_window(Ui& ui, DesktopApp& app, bool& close_requested) {
  const UpdatesWindowView view = updates_window_view(app, Clock::now());
  strong_label(ui, "ORV Rure updater");
  label(ui, view.current_version);
  if (view.downloaded) label(ui, *view.downloaded);
  ImGui::Spacing();
  pref_box(ui, app, "Auto check for updates", &GuiPrefs::auto_check_updates);
  pref_box(ui, app, "Auto download updates", &GuiPrefs::auto_download_updates);
  bool auto_install = app.prefs.auto_install_updates;
  if (checkbox(ui, "Auto install downloaded updates", auto_install)) set_auto_install_updates(app, auto_install);
  pref_box(ui, app, "Stop miner when update is ready", &GuiPrefs::stop_miner_on_update_available);
  pref_box(ui, app, "After update restart: start mining automatically", &GuiPrefs::start_mining_after_update_restart);
  draw_update_restart_mode_row(ui, app);
  ImGui::Spacing();
  label(ui, "Update URL");
  if (text_field(ui, "##update-url", app.prefs.update_url)) app.prefs_dirty = true;
  ImGui::Spacing();
  wrapped_label(ui, app.update_status);
  if (view.countdown) label(ui, *view.countdown);
  ImGui::Spacing();
  draw_update_action_buttons(ui, app, close_requested, view);
}

}  // namespace

bool draw_updates_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested) {
  // The member pointer identifies the window; on a mismatch nothing is drawn and close_requested
  // stays untouched.
  if (open != &DesktopApp::updates_window_open) return false;
  draw_updates_window(ui, app, close_requested);
  return true;
}

}  // namespace orv::desktop::gui
