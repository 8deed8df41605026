/*
 * Draws the payout address row and the sync and repair buttons below it. An edited address is
 * written to the node identity file at once, and both buttons start the same sync request.
 */
#include <imgui.h>

#include <algorithm>

#include "desktop/app/address_form.h"
#include "desktop/app/node_identity.h"
#include "desktop/app/sync_controls.h"
#include "desktop/gui/panels.h"
#include "desktop/gui/widgets.h"

namespace orv::desktop::gui {

void draw_sync_repair_buttons(Ui& ui, DesktopApp& app, Instant now) {
  // Leaves 48 for the QR button and the gap, but never goes below 80: 300 available gives 252, 100
  // gives 80.
  ImGui::SetNextItemWidth(std::max(80.0f, ImGui::GetContentRegionAvail().x - 48));
  if (text_field(ui, "Payout address", app.prefs.payout_address, "payout address")) {
    app.prefs_dirty = true;
    write_node_identity_file(app);
    // The next QR code is rendered from the new address.
    app.qr_payload_text.clear();
    app.qr_texture = {};
  }
  ImGui::SameLine();
  if (button(ui, "QR").hovered) hover_address_qr_button(app, app.prefs.payout_address, now);
  if (icon_text_button(ui, "sync", "Sync").clicked) request_sync_repair(app, now, default_sync_request_services());
  if (button(ui, "Repair from official seed", repair_available(app)).clicked) {
    request_sync_repair(app, now, default_sync_request_services());
  }
}

}  // namespace orv::desktop::gui
