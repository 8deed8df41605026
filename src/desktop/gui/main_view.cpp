/*
 * Draws one frame of the main window. It gathers the shared drawing context in a Ui, gives each
 * region of the layout a callback, and passes them to draw_frame_root with the screen that
 * choose_screen picks. Several callbacks build a view from the record, draw it, and then apply the
 * returned clicks to the record. They capture the locals here by reference, so they must not be
 * kept or run after gui_app_ui returns.
 */
#include "desktop/gui/main_view.h"

#include <imgui.h>

#include "desktop/app/frame_logic.h"
#include "desktop/app/frame_views.h"
#include "desktop/app/screen_rules.h"
#include "desktop/app/settings_panel.h"
#include "desktop/app/setup_wizard.h"
#include "desktop/app/sync_state.h"
#include "desktop/data/setup_config.h"
#include "desktop/gui/mining_panel.h"
#include "desktop/gui/panels.h"
#include "desktop/gui/protocol_windows.h"
#include "desktop/gui/screens.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {

void gui_app_ui(Toolkit& toolkit, DesktopApp& app, Instant now, FrameServices& services) {
  const bool dark = toolkit.dark_mode();
  Ui ui{toolkit, app.icon_textures, dark, app.online_texture, app.offline_texture};
  FrameDrawers drawers;
  drawers.loading = [&](Toolkit& tk, const Area& area) {
    PanelScope scope("loading");
    draw_loading_screen(tk, area, loading_view(app, now));
  };
  drawers.header = [&](Toolkit&, const Area& area) {
    PanelScope scope("header");
    const HeaderClicks clicks = draw_header_bar(ui, area, header_view(app, dark));
    if (clicks.updates) app.updates_window_open = true;
  };
  drawers.status_strip = [&](Toolkit& tk, const Area& area) {
    PanelScope scope("status strip");
    draw_status_strip(tk, area, status_strip_view(app, dark, now));
  };
  drawers.setup = [&](Toolkit&, const Area& area) {
    PanelScope scope("setup");
    const SetupClicks clicks = draw_setup_overlay(ui, area, setup_wizard_view(app.prefs));
    if (clicks.start) {
      // The actions borrow `services` and `now` by reference; they are built only on the frame of
      // the click and handed straight to press_start_setup.
      SetupActions actions;
      actions.write_config = write_setup_node_config;
      actions.start_snapshot_reader = [&](DesktopApp& a) { services.start_wallet_snapshot_reader(a, now); };
      actions.write_node_identity = [&](const DesktopApp& a) { services.write_node_identity_file(a); };
      press_start_setup(app, actions);
    }
    if (clicks.reset) press_reset_setup(app);
  };
  drawers.left_panel = [&](Toolkit&, const Area&) {
    PanelScope scope("left panel");
    SettingsPanelHooks hooks;
    hooks.start_snapshot_reader = [&](DesktopApp& a) { services.start_wallet_snapshot_reader(a, now); };
    hooks.update_autostart = [](DesktopApp& a, bool wanted) {
      update_system_autostart(a, wanted, system_autostart_ops());
    };
    draw_mining_controls(ui, app, now, services, hooks);
  };
  // The sync worker's flag is atomic and may change during the frame. Reading it once gives the
  // wallet area and the chain panel the same answer.
  const bool sync_running = sync_worker_flags().sync_worker_running.load();
  drawers.right_panel = [&](Toolkit&, const Area& area) { draw_wallet_area(ui, app, now, area, sync_running); };
  drawers.central = [&](Toolkit&, const Area&) { draw_live_chain_panel(ui, app, now, sync_running); };
  drawers.windows = [&](Toolkit&) {
    draw_main_windows(ui, app);
    // One popup for every QR button (payout address, address manager, balances).
    show_address_qr_popup(ui, app, now, app.prefs.payout_address);
  };
  PanelWidths widths;
  // Depends on which wallet columns are collapsed; the other widths keep the defaults of
  // PanelWidths.
  widths.right = wallet_panel_widths(app.balances_collapsed, app.activity_collapsed).panel;
  draw_frame_root(toolkit, choose_screen(app), widths, drawers);
}

}  // namespace orv::desktop::gui
