#include "desktop/gui/main_view.h"

#include <imgui.h>

#include "desktop/app/frame_views.h"
#include "desktop/app/screen_rules.h"
#include "desktop/app/sync_state.h"
#include "desktop/gui/panels.h"
#include "desktop/gui/screens.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {

void gui_app_ui(Toolkit& toolkit, DesktopApp& app, Instant now) {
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
  drawers.setup = [&](Toolkit& tk, const Area& area) {
    PanelScope scope("setup");
    draw_setup_overlay(tk, area, setup_wizard_view(app));
  };
  const bool sync_running = sync_worker_flags().sync_worker_running.load();
  drawers.left_panel = [&](Toolkit&, const Area&) {
    PanelScope scope("left panel");
    draw_sync_repair_buttons(ui, app, now);
  };
  drawers.right_panel = [&](Toolkit&, const Area& area) { draw_wallet_area(ui, app, now, area, sync_running); };
  drawers.central = [&](Toolkit&, const Area&) { draw_live_chain_panel(ui, app, now, sync_running); };
  drawers.windows = [&](Toolkit&) { draw_main_windows(ui, app); };
  PanelWidths widths;
  widths.right = wallet_panel_widths(app.balances_collapsed, app.activity_collapsed).panel;
  draw_frame_root(toolkit, choose_screen(app), widths, drawers);
}

}  // namespace orv::desktop::gui
