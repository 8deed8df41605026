#pragma once
// The pools on the GUI thread: the one selected pool and its remembered id, the label of the
// pool mining choice, and the starts of the pool action workers, which all report through the
// one pool action channel and status row.

#include <string>
#include <string_view>

#include "desktop/app/desktop_app.h"
#include "desktop/app/protocol_spawns.h"

namespace orv::desktop {

// The row becomes the selected and managed pool, its name and commission the manage form's;
// an empty miner address takes the payout address, else the selected key's.
void select_pool_into_forms(DesktopApp& app, const PoolRow& row);
// A trimmed non-empty id becomes the remembered pool (settings marked changed) and, when
// listed, is selected into the forms; else only `selected_pool_id` takes it.
void select_pool_id(DesktopApp& app, std::string_view id);
// Keeps a listed selection; else selects the remembered pool when listed; else clears it.
void restore_last_pool_selection(DesktopApp& app);
// "Pool ({})" with the remembered pool's name or shortened id, or
// "Pool (select/join a pool first)".
std::string format_pool_mining_label(const DesktopApp& app);
// The pools window's opener on the left panel: opens it and fills the empty fields.
void open_pools_window(DesktopApp& app);
// The row is Submitting or Pending: the create form is read-only, the manage form locked.
bool pool_action_busy(const DesktopApp& app);
// "New pool action" / "Reset pool action".
void reset_pool_action(DesktopApp& app);

// The buttons' starts. Each refuses with the row Failed and the status bar's error line when
// it cannot start; otherwise the row is Submitting with the action's progress text.
void start_pool_create(DesktopApp& app, const ProtocolSpawns& spawns);
void start_pool_rename(DesktopApp& app, const ProtocolSpawns& spawns);
void start_pool_commission_decrease(DesktopApp& app, const ProtocolSpawns& spawns);
void start_pool_top_up(DesktopApp& app, const ProtocolSpawns& spawns);
void start_pool_join(DesktopApp& app, const PoolRow& row, const ProtocolSpawns& spawns);

}  // namespace orv::desktop
