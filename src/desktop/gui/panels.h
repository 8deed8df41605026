#pragma once
// The main view's panels, drawn from the view records of app/wallet_views.h and
// app/chain_views.h: the wallet area (Address balances and Address Activity with their
// toggles), the live chain data panel (facts, miner telemetry, peers and block stream, recent
// chain blocks, the mined-block card, feature status), the catch-up progress widget those
// panels show while they load, and the windows of the main view.

#include <cstdint>
#include <functional>
#include <string_view>

#include "desktop/app/desktop_app.h"

namespace orv::desktop::gui {

struct Ui;
struct Area;

// The catch-up picture under `title`; layout 2 joins its two lines into one.
void draw_catch_up_progress(Ui& ui, const DesktopApp& app, Instant now, std::string_view title, uint8_t layout);

// `sync_running`: the process-wide sync/repair flag, read once per frame.
void draw_wallet_area(Ui& ui, DesktopApp& app, Instant now, const Area& area, bool sync_running);
void draw_live_chain_panel(Ui& ui, DesktopApp& app, Instant now, bool sync_running);
// The payout address field with the "Sync" and "Repair from official seed" controls; a changed
// address is written for the node at once.
void draw_sync_repair_buttons(Ui& ui, DesktopApp& app, Instant now);
// What the Settings panel's two acting controls call.
struct SettingsPanelHooks {
  std::function<void(DesktopApp&)> start_snapshot_reader;
  std::function<void(DesktopApp&, bool wanted)> update_autostart;
};
// The body of the left panel's "Settings" section.
void draw_settings_panel(Ui& ui, DesktopApp& app, const SettingsPanelHooks& hooks);

// The left panel's "Create / import address" section.
void draw_address_manager(Ui& ui, DesktopApp& app);
// The "Import private key" window's body; "Close" sets `close_requested`.
void draw_import_private_key_window(Ui& ui, DesktopApp& app, bool& close_requested);
// The Address QR popup's body: the picture of `address` and its shortened text.
void draw_address_qr_body(Ui& ui, const TextureHandle& qr, std::string_view address);
// Once a frame: the "Address QR" popup while a QR button was hovered within the last second;
// `default_address` stands in for a blank hovered text.
void show_address_qr_popup(Ui& ui, DesktopApp& app, Instant now, std::string_view default_address);

// The open windows in their fixed order; a closed title-bar button clears the flag.
void draw_main_windows(Ui& ui, DesktopApp& app);
// The body of a wallet window (Send, Scan recipient QR) named by its open flag; false for the
// others. `close_requested` is set by the body's own Close and Cancel buttons.
bool draw_wallet_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested);

}  // namespace orv::desktop::gui
