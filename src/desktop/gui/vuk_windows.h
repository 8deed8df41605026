#pragma once
// The second asset on screen: the VUK pieces of the Address balances panel (Coin/Token tabs,
// price and infusion rows, the token's outside links, the two action menus) and the bodies of
// the "Infuse VUK into ORV" / "Melt ORV for VUK", "Convert VUK Coin to VUK Token" and
// "Buy VUK" windows. They edit the record's form fields and call the actions of
// app/vuk_forms.h; every check and all work happen there and in the workers.

#include <string>
#include <string_view>

#include "desktop/app/desktop_app.h"

namespace orv::desktop::gui {

struct Ui;

// ---- Address balances pieces (the action menus are the view's rows) --------------------
void draw_asset_balance_links(Ui& ui, DesktopApp& app);
void draw_vuk_coin_token_tabs(Ui& ui, DesktopApp& app);
void draw_vuk_token_heading(Ui& ui);
void draw_vuk_token_market_links(Ui& ui);
void draw_vuk_price_row(Ui& ui, const std::string& infusion);
void draw_melt_ratio_row(Ui& ui, bool orv_row, std::string_view unit, const std::string& infusion);

// ---- Windows ----------------------------------------------------------------------------
// The body of a second-asset window named by its open flag; false for the others.
// `close_requested` is set by the body's own Close and Cancel buttons.
bool draw_vuk_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested);

}  // namespace orv::desktop::gui
