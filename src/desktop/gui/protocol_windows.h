#pragma once
// The protocol windows of the pools, names and the Library, and their left-panel pieces. The
// bodies edit the record's fields and call the actions of app/; the workers they start come
// from `spawns`.

#include "config/config.h"
#include "desktop/app/desktop_app.h"
#include "desktop/app/protocol_spawns.h"
#include "desktop/gui/widgets.h"
#include "util/result.h"

namespace orv::desktop::gui {

struct Ui;

// The shared pool action status row of the three pool windows.
void draw_pool_action_status(Ui& ui, DesktopApp& app);
// The left panel's pool block: heading, the Pools window opener and pool mining.
void draw_pools_left_block(Ui& ui, DesktopApp& app);
// The left panel's Library section.
void draw_library_entry(Ui& ui, DesktopApp& app, const ProtocolSpawns& spawns);

// The body of the window named by its open flag: false for the others. `close_requested` is
// set by the body's own Close and Cancel buttons.
bool draw_pool_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested,
                           const ProtocolSpawns& spawns);
bool draw_name_library_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested,
                                   const ProtocolSpawns& spawns);

// Shared by the protocol windows' drawing.
inline constexpr Rgba kProtocolAmber{255, 170, 90, 255};
void vertical_gap(float points);
LabelOptions small_text();
// The node configuration as the windows' previews read it, on the GUI thread.
Result<config::Config> window_node_config(const DesktopApp& app);

// "Refresh": a user-requested Sync/Repair, which reads the wallet snapshot again.
void request_protocol_sync_repair(DesktopApp& app);
// The process's own workers.
const ProtocolSpawns& protocol_spawns();

}  // namespace orv::desktop::gui
