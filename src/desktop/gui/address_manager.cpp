// The left panel's "Create / import address" section (one framed group per chain), the body of
// the "Import private key" window and the Address QR popup. They only draw the record and call
// the address actions; every check and all work happen there.

#include <imgui.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include "desktop/app/address_form.h"
#include "desktop/app/node_identity.h"
#include "desktop/app/worker_starts.h"
#include "desktop/base/formatters.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/ethereum_views.h"
#include "desktop/gui/panels.h"
#include "desktop/gui/qr.h"
#include "desktop/gui/toolkit.h"
#include "desktop/gui/widget_record.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {
namespace {

constexpr Rgba kEthereumWarning{255, 175, 75, 255};
constexpr Rgba kImportSucceeded{66, 220, 120, 255};
constexpr Rgba kImportFailed{255, 120, 120, 255};
constexpr float kGroupIconSize = 22;
constexpr float kQrImageSize = 220;

// Warning, success and failure texts can run long, so these options pair the colour with wrapping
// at the panel's edge.
LabelOptions wrapped_in(Rgba colour) {
  LabelOptions options;
  options.colour = colour;
  options.wrap = true;
  return options;
}

LabelOptions monospace() {
  LabelOptions options;
  options.style = TextStyle::kMonospace;
  return options;
}

// After a key was added or chosen: the node's identity names it and the views re-read the wallet.
void refresh_after_new_payout(DesktopApp& app) {
  // Handed to import_private_key as its callback. The snapshot reader gets a thread spawn, so the
  // wallet is re-read on a worker and not inside the drawing code.
  write_node_identity_file(app);
  start_wallet_snapshot_reader(app, Clock::now(), thread_reader_spawn());
}

void draw_orv_group_header(Ui& ui) { icon_text_row(ui, "orv", kGroupIconSize, "ORV Chain"); }

void draw_orv_address_actions(Ui& ui, DesktopApp& app) {
  // Read once, so the enabled state and the caption agree within a frame. While the flag is set, a
  // second click cannot start another creation from here.
  const bool busy = app.address_worker_running;
  if (icon_text_button_enabled(ui, "wallet-address", !busy, busy ? "Creating address..." : "Create ORV address")
          .clicked) {
    start_create_address(app, thread_address_spawn());
  }
  // The argument is the width the next button will need: its text plus 40 when it has an icon, or
  // plus 20 for the plain button below.
  flow_same_line(text_width("Import ORV private key") + 40);
  // Only opens the window. The key is typed and imported in draw_import_private_key_window.
  if (icon_text_button(ui, "import-private-key", "Import ORV private key").clicked) open_import_key_window(app);
  flow_same_line(text_width("Use ORV wallet default") + 20);
  // Passes write_node_identity_file alone as the callback, whereas an import passes
  // refresh_after_new_payout, which also starts the snapshot reader.
  if (button(ui, "Use ORV wallet default").clicked) use_wallet_default_address(app, write_node_identity_file);
}

void draw_orv_group(Ui& ui, DesktopApp& app) {
  // The frame lasts as long as this object, so it must be a named local declared before the
  // contents. An unnamed temporary would end before anything was drawn.
  FramedGroup frame(10);
  draw_orv_group_header(ui);
  wrapped_label(ui, "Native ORV wallet/address. Local private keys are stored in wallet.json for v1 Rure wallet mode.");
  // The checkbox edits the preference in place, and its result says whether it changed. Any code
  // that alters a preference must also set prefs_dirty.
  if (checkbox(ui, "Keep keys locally (I accept the risk)",
               app.prefs.confirm_plaintext_wallet_risk)) {
    app.prefs_dirty = true;
  }
  draw_orv_address_actions(ui, app);
  // The count comes from the last wallet snapshot and not from the wallet itself, so the hint
  // stays until a newer snapshot reports a key.
  if (app.snapshot.wallet_key_count == 0) {
    wrapped_label(ui, "Send/Register actions appear in Address balances after this Rure has a local ORV wallet key. "
                      "Receivers only need a public address.");
  }
}

void draw_ethereum_group(Ui& ui, DesktopApp& app) {
  FramedGroup frame(10);
  icon_text_row(ui, "eth", kGroupIconSize, "Ethereum");
  ImGui::SameLine();
  label(ui, "Ethereum wallet and stablecoin contracts");
  label(ui, "Create/import an Ethereum wallet for ETH and supported stablecoin transfers. Stablecoin mint/redeem uses "
            "Ethereum contracts; ORV bridge mint/burn remains disabled until the bridge is live.",
        label_style(TextStyle::kWeak, std::nullopt, true));
  label(ui, "Security: imported Ethereum private keys are stored locally in ORV Rure's data folder. Back them up and "
            "protect this PC before using real funds.",
        wrapped_in(kEthereumWarning));
  // Drawn while the frame object is still alive, so the wallet controls sit inside the same
  // Ethereum frame.
  draw_ethereum_wallet_group(ui, app);
}

void draw_enjin_group_header(Ui& ui) { icon_text_row(ui, "enj", kGroupIconSize, "Enjin Matrixchain"); }

void draw_enjin_wallet_actions(Ui& ui) {
  // These three buttons are passed false for enabled and their results are dropped, so they hold
  // their place in the layout without starting an action.
  icon_text_button_enabled(ui, "wallet-address", false, "Create Enjin wallet");
  flow_same_line(text_width("Import Enjin wallet") + 40);
  icon_text_button_enabled(ui, "import-private-key", false, "Import Enjin wallet");
  flow_same_line(text_width("Link VUK Token wallet") + 40);
  icon_text_button_enabled(ui, "vuk-token", false, "Link VUK Token wallet");
}

void draw_enjin_group(Ui& ui) {
  FramedGroup frame(10);
  draw_enjin_group_header(ui);
  wrapped_label(ui, "Future wallet support for VUK Token / Enjin Matrixchain bridge flows. Disabled until the bridge "
                    "is live.");
  draw_enjin_wallet_actions(ui);
}

}  // namespace

// Draws the three chain groups from top to bottom. The Enjin group is not given the application
// record, because it neither reads nor changes any of it.
void draw_address_manager(Ui& ui, DesktopApp& app) {
  PanelScope scope("Create / import address");
  icon_text_row(ui, "wallet-address", kGroupIconSize, "Create / import address");
  wrapped_label(ui, "Manage addresses by chain. ORV Chain wallet actions are live; Ethereum and Enjin wallet support "
                    "is shown as roadmap UI for future bridge/smart-contract flows.");
  draw_orv_group(ui, app);
  draw_ethereum_group(ui, app);
  draw_enjin_group(ui);
}

// Draws the body only. Close just raises the caller's flag, which leaves the decision to shut the
// window, and the clearing of the typed key, to the window loop in draw_main_windows.
void draw_import_private_key_window(Ui& ui, DesktopApp& app, bool& close_requested) {
  icon_heading_row(ui, "import-private-key", "Import private key");
  wrapped_label(ui, "Paste a 32-byte private key as 64 hexadecimal digits. It is stored sealed in the local wallet.");
  label(ui, "Label");
  ImGui::SetNextItemWidth(300);
  text_field(ui, "Label", app.import_key_label);
  label(ui, "secret_key_hex");
  ImGui::SetNextItemWidth(500);
  // Its characters stay hidden and out of the drawn-widget record.
  ImGui::InputText("##secret_key_hex", &app.import_key_text, ImGuiInputTextFlags_Password);
  // The field above is a raw ImGui call, so it is recorded by hand. The record gets one asterisk
  // per byte typed: a text of 64 digits becomes 64 asterisks, which shows the length but not the
  // key.
  record_item(WidgetKind::kTextField, "secret_key_hex", std::string(app.import_key_text.size(), '*'));
  wrapped_label(ui, "Do not import keys you use anywhere else. Back up wallet.json before relying on this key.");
  // The button stays enabled whatever has been typed, since nothing in this window judges the
  // text. The outcome is shown through the status fields read below.
  if (icon_text_button_enabled(ui, "import-private-key", true, "Import").clicked)
    import_private_key(app, refresh_after_new_payout);
  ImGui::SameLine();
  if (button(ui, "Close").clicked) close_requested = true;
  // An empty status means there is nothing to report, so no line is drawn. The success flag picks
  // only the colour.
  if (!app.import_key_status.empty()) {
    label(ui, app.import_key_status,
          wrapped_in(app.import_key_succeeded ? kImportSucceeded : kImportFailed));
  }
}

// The handle must not be null, because it is dereferenced at once; show_address_qr_popup returns
// before this call when there is no texture. The full address goes into the record, while the
// visible label is shortened.
void draw_address_qr_body(Ui& ui, const TextureHandle& qr, std::string_view address) {
  ImGui::Image(Toolkit::texture_id(*qr), ImVec2(kQrImageSize, kQrImageSize));
  // The driver reads back what the picture encodes.
  record_item(WidgetKind::kLabel, "address-qr", address);
  label(ui, shorten_middle(address), monospace());
  weak_label(ui, "QR encodes this public address only. Never share private keys.");
}

// Called each frame. The popup exists only while address_qr_popup_text yields an address, so an
// early return here is what makes it disappear.
void show_address_qr_popup(Ui& ui, DesktopApp& app, Instant now, std::string_view default_address) {
  const std::optional<std::string> text = address_qr_popup_text(app, now, default_address);
  if (!text) return;
  TextureHandle qr = render_qr_texture(app, ui.toolkit.uploader(), *text);
  if (!qr) return;
  // Beside the pointer, never under it: the button below must stay hovered to keep the popup.
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  // Must come before Begin to affect this window. kCond_Appearing places it once, when it shows
  // up, so it does not follow the pointer: with the mouse at (100, 200) it opens at (118, 218) and
  // stays there.
  ImGui::SetNextWindowPos(ImVec2(mouse.x + 18, mouse.y + 18), ImGuiCond_Appearing);
  PanelScope scope("Address QR");
  // NoFocusOnAppearing leaves the keyboard focus where it was, and NoSavedSettings keeps the
  // popup's position out of ImGui's settings file.
  if (ImGui::Begin("Address QR", nullptr,
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse |
                       ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoSavedSettings)) {
    record_item(WidgetKind::kLabel, "Address QR");
    draw_address_qr_body(ui, qr, *text);
  }
  // ImGui needs End after every Begin, even one that returned false, so it stays outside the if.
  ImGui::End();
}

}  // namespace orv::desktop::gui
