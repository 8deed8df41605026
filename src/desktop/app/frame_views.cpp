/*
 * Builds the records that the loading, header and status strip drawers read. Each function takes
 * the application record as const and returns a new record by value, so filling a view changes no
 * state. Functions that depend on time receive the instant from their caller. Optional icons and
 * notices keep their default values when absent, and a drawer must allow for that.
 */
#include "desktop/app/frame_views.h"

#include <fmt/format.h>

#include "desktop/app/catch_up.h"
#include "desktop/app/desktop_app.h"
#include "desktop/app/explorer_links.h"
#include "desktop/base/formatters.h"
#include "desktop/app/screen_rules.h"
#include "desktop/app/widget_rules.h"
#include "util/text.h"

namespace orv::desktop {

LoadingView loading_view(const DesktopApp& app, Instant now) {
  // One set of figures feeds both the texts and the bar's ratio, so the percentage and the bar
  // describe the same instant.
  const CatchUpFigures figures = catch_up_figures(app, now);
  LoadingScreenTexts texts = loading_screen_texts(app, figures);
  LoadingView view;
  view.title = std::string(kAppName);
  view.version = std::string(kAppVersion);
  view.status_line = std::move(texts.status_line);
  view.ratio = figures.ratio;
  view.percent = std::move(texts.percent);
  view.catch_up_line = std::move(texts.catch_up_line);
  view.logo = app.orv_logo_texture;
  view.banner = app.opening_banner_texture;
  return view;
}

HeaderView header_view(const DesktopApp& app, bool dark_mode) {
  HeaderView view;
  view.title = std::string(kAppName);
  view.version_line = header_version_line(app.snapshot.network, app.snapshot.tip_height);
  view.build_line = std::string(header_layout::kBuildLine);
  const MiningChip chip = mining_chip(app);
  view.chip_text = std::string(chip.text);
  view.chip_colour = chip.colour;
  UpdatesButton updates = updates_button(app.update_state, app.update_version);
  view.updates_text = std::move(updates.text);
  // Moving the text out above leaves `updates.icon` untouched. Without an icon, the handle and the
  // cache name both keep their defaults.
  if (updates.icon) {
    view.updates_icon = lookup_icon_texture(app.icon_textures, *updates.icon, dark_mode);
    view.updates_icon_name = std::string(*updates.icon);
  }
  view.explorer_url = explorer_hash_route("");
  view.explorer_hover = std::string(kExplorerMainPageHover);
  view.explorer_icon = lookup_icon_texture(app.icon_textures, "orv-explorer", dark_mode);
  view.logo = app.orv_logo_texture;
  return view;
}

StatusStripView status_strip_view(const DesktopApp& app, bool dark_mode, Instant now) {
  StatusStripView view;
  view.mining_icon = status_mining_icon(app, dark_mode, now).texture;
  view.busy = status_strip_busy(app, now);
  view.status_text = app.status_text;
  view.success_notice = app.success_notice;
  view.error_notice = app.error_notice;
  // The colour is worked out from the notice text, so it means something only while `error_notice`
  // is set.
  if (app.error_notice) view.error_colour = error_notice_colour(*app.error_notice);
  view.log_lines = status_log_lines(app);
  return view;
}

}  // namespace orv::desktop
