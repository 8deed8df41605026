// The "Pools", "Create pool" and "Manage pool" windows, the left panel's pool block and the
// shared pool action status row. They edit the record's form fields and call the pool
// actions; every decision sits in app/pool_actions and screens/pool_rules.

#include <imgui.h>

#include <fmt/format.h>

#include "desktop/app/mining_control.h"
#include "desktop/app/pool_actions.h"
#include "desktop/base/formatters.h"
#include "desktop/data/node_config.h"
#include "desktop/gui/draw_helpers.h"
#include "desktop/gui/protocol_windows.h"
#include "desktop/gui/widgets.h"
#include "desktop/screens/pool_rules.h"
#include "util/text.h"

namespace orv::desktop::gui {
namespace {

// Draws the pool windows from the wallet snapshot and starts a pool action when one of their
// buttons is clicked. All of these windows share one action state: it locks the create and manage
// forms while an action is under way, and the same status row shows it in each window. Choosing a
// pool in the table copies it into the forms before mining starts or the manage window opens.
// Activation height, wallet keys and running mining decide which buttons are enabled, and the
// conditions are worked out again in every frame.
constexpr Rgba kAmber = kProtocolAmber;
constexpr Rgba kGreen{66, 220, 120, 255};
constexpr Rgba kLightRed{255, 105, 105, 255};

void gap(float points) { vertical_gap(points); }
Result<config::Config> node_config(const DesktopApp& app) { return window_node_config(app); }

// Compares the snapshot's tip with its activation height on each call, so the buttons unlock in
// the first frame drawn from a snapshot that has reached that height.
bool active(const DesktopApp& app) { return pools_active(app.snapshot.tip_height, app.snapshot.pools_activation_height); }

// Either a plan or a run counts as mining, so a start stays blocked while just one of the two is
// present.
bool mining_running(const DesktopApp& app) { return app.mining_plan.has_value() || app.miner_run.has_value(); }

// Gives an empty string both when nothing is mined and when the plan is not a pool plan. Callers
// must test for empty before comparing, or a blank id could pass for a match.
std::string mined_pool_id(const DesktopApp& app) {
  if (!app.mining_plan) return {};
  const auto* pool = std::get_if<PoolIntent>(&*app.mining_plan);
  return pool ? pool->pool_id : std::string();
}

// The one way into pool mining from these windows, used by the table rows and the left panel's
// button.
void start_pool_mining(DesktopApp& app, const std::string& pool_id) {
  start_pool_mining_for_selected_pool(app, pool_id, Clock::now(), default_mining_control_services());
}

// The slot control: a whole number within the configured capacity, in capacity steps.
void slot_count_drag_value(Ui& ui, std::string_view id, bool enabled, uint32_t& slots, const SlotControl& control) {
  // The drag control works on 64 bits, so the count is widened first. It is written back only
  // after a change, and through `clamp_slot_count`, so an edited value comes from the control's
  // rules and an untouched one is left alone.
  uint64_t value = slots;
  ImGui::BeginDisabled(!enabled);
  if (drag_value(ui, id, value, control.min, control.max, static_cast<float>(control.step), 120))
    slots = clamp_slot_count(static_cast<int64_t>(value), control);
  ImGui::EndDisabled();
}

// A configuration that fails to load gives the default pool settings, so the slot controls have
// bounds in either case.
config::PoolsSettings pools_settings(const Result<config::Config>& config) {
  return config.ok() ? config->pools : config::default_pools_settings();
}

// ---- Pools window ----------------------------------------------------------------------

constexpr float kColumnWidths[9] = {210, 132, 92, 78, 78, 116, 152, 92, 154};
// Titles, widths and the cell numbers in `pool_table` go together by position; a new column has to
// be added to all three and to the loop over the headings.
constexpr const char* kColumnTitles[9] = {"Pool", "ID", "Commission", "Miners", "Shares", "You", "Manager", "Paid",
                                          "Actions"};

// An empty item of the column's width opens the group, so the group is at least that wide. In the
// 92 wide column a text of 60 still takes 92, which keeps the columns in line, while one of 130
// widens the group and moves the rest of its row to the right.
void cell(int column, const std::function<void()>& draw) {
  if (column > 0) ImGui::SameLine();
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(kColumnWidths[column], 0));
  draw();
  ImGui::EndGroup();
}

void pool_row_actions(Ui& ui, DesktopApp& app, const PoolRow& row, bool mined, const ProtocolSpawns& spawns) {
  explorer_path_link_button(ui, "pool", row.pool_id, "Open pool in ORV Explorer");
  ImGui::SameLine();
  const std::string last(trim_white_space(app.prefs.last_pool_id));
  // Only the row of the pool being mined offers "Stop"; the other rows show "Mine", which running
  // mining disables.
  if (mined) {
    if (icon_text_button(ui, "stop-mining", "Stop").clicked) request_mining_stop(app, Clock::now());
  } else {
    // The fourth argument tells the rule whether mining is running. The Join entry in the menu
    // below passes false there, so running mining does not stand in the way of joining.
    const bool enabled = pool_row_mine_enabled(row, active(app), app.snapshot.wallet_key_count, mining_running(app), last);
    if (icon_text_button_enabled(ui, row.pool_id == last ? "start-mining" : "join-pool", enabled, "Mine").clicked &&
        enabled) {
      // The pool goes into the forms first, so that they already name this pool when mining
      // starts.
      select_pool_into_forms(app, row);
      start_pool_mining(app, row.pool_id);
    }
  }
  ImGui::SameLine();
  // The name holds the pool id, so each row has a menu of its own.
  const std::string popup = "pool-menu-" + row.pool_id;
  if (button(ui, "...").clicked) ImGui::OpenPopup(popup.c_str());
  if (ImGui::BeginPopup(popup.c_str())) {
    const bool join = pool_row_mine_enabled(row, active(app), app.snapshot.wallet_key_count, false, last);
    if (button(ui, "Join", join).clicked && join) {
      start_pool_join(app, row, spawns);
      ImGui::CloseCurrentPopup();
    }
    if (button(ui, "Manage", row.manager_is_local).clicked && row.manager_is_local) {
      // The forms are filled before the window opens, so its first frame already shows the pool of
      // this row.
      select_pool_into_forms(app, row);
      app.manage_pool_window_open = true;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

void pool_table(Ui& ui, DesktopApp& app, const std::vector<PoolRow>& rows, const ProtocolSpawns& spawns) {
  // Drawn before the scrolling child begins, so the headings stay in view while the rows move up
  // and down.
  for (int c = 0; c < 9; ++c) cell(c, [&] { weak_label(ui, kColumnTitles[c]); });
  gap(4);
  const std::string last(trim_white_space(app.prefs.last_pool_id));
  const std::string mined_id = mined_pool_id(app);
  // The column widths add up to 1104 before spacing, which is why the child may scroll sideways in
  // a narrower window. The height is fixed at 260, so the status row and buttons below do not move
  // with the number of pools.
  ImGui::BeginChild("##pool-table", ImVec2(0, 260), false, ImGuiWindowFlags_HorizontalScrollbar);
  for (const PoolRow& row : rows) {
    ImGui::PushID(row.pool_id.c_str());
    // The test for empty keeps rows unmarked when no pool is being mined.
    const bool mined = !mined_id.empty() && mined_id == row.pool_id;
    std::optional<Rgba> fill;
    // Being mined goes before being the last pool used, so a pool that is both gets the first
    // fill. Other rows are passed an empty optional.
    if (mined) {
      fill = Rgba{40, 92, 62, 150};
    } else if (!last.empty() && row.pool_id == last) {
      fill = Rgba{54, 70, 92, 115};
    }
    {
      // The frame lives in its own block, so it is finished before the row's id is popped and the
      // gap is added.
      FramedGroup frame(4, fill);
      cell(0, [&] { strong_label(ui, row.name); });
      cell(1, [&] { label(ui, shorten_middle(row.pool_id), label_style(TextStyle::kMonospace)); });
      cell(2, [&] { label(ui, commission_percent_text(row.commission_bps)); });
      cell(3, [&] { label(ui, fmt::format("{} / {}", row.window_miners, row.capacity_slots)); });
      cell(4, [&] { label(ui, u128_to_string(row.total_window_shares)); });
      cell(5, [&] { label(ui, pool_you_text(row, last)); });
      cell(6, [&] { label(ui, shorten_middle(row.manager_address), label_style(TextStyle::kMonospace)); });
      cell(7, [&] { label(ui, fmt::format("{} ORV", row.total_paid)); });
      cell(8, [&] { pool_row_actions(ui, app, row, mined, spawns); });
    }
    ImGui::PopID();
    gap(5);
  }
  ImGui::EndChild();
}

void pools_window(Ui& ui, DesktopApp& app, bool& close_requested, const ProtocolSpawns& spawns) {
  const WalletSnapshot& s = app.snapshot;
  const bool on = active(app);
  icon_text_row(ui, "pools", 20, "Browse / Join pools");
  ImGui::Separator();
  label(ui,
        fmt::format("Network: {} | height #{} | pools {} | {} pool(s)", s.network, s.tip_height,
                    on ? std::string("active") : fmt::format("activates at #{}", s.pools_activation_height),
                    s.pool_count),
        small_text());
  // Opens the window even before pools are active; the activation height is checked at that
  // window's own button.
  if (icon_text_button(ui, "create-pool", "Create pool").clicked) app.create_pool_window_open = true;
  ImGui::SameLine();
  explorer_path_link_button(ui, "pools", "", "Open pools in ORV Explorer");
  if (!on) {
    label(ui,
          fmt::format("Pools are not active yet on this chain. Create/join/manage actions unlock at block #{}.",
                      s.pools_activation_height),
          label_style(TextStyle::kPlain, kAmber, true));
  }
  label(ui,
        fmt::format("Protocol: pools.orv -> {}. Pool share window is fixed at 360 blocks; after switching pools, old "
                    "confirmed shares age out naturally before new rewards are fully weighted.",
                    s.pools_protocol_address),
        small_text());
  gap(8);
  label(ui, "Search");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(260);
  text_field(ui, "pool-search", app.pool_filter_text);
  ImGui::SameLine();
  checkbox(ui, "Open only", app.pool_filter_open_only);
  gap(6);
  // Built after the search fields are drawn, so typing filters the table in the same frame. The
  // result is a list of its own, apart from the snapshot's rows, and so it stays unchanged while a
  // row's buttons act on the record.
  const std::vector<PoolRow> rows = sort_and_filter_pools(s.pool_rows, app.pool_filter_text, app.pool_filter_open_only);
  if (rows.empty()) {
    label(ui, "No pools match the current filters yet.", small_text());
  } else {
    pool_table(ui, app, rows, spawns);
  }
  gap(10);
  draw_pool_action_status(ui, app);
  gap(8);
  // Asks for a sync repair and does not only redraw the list, which is rebuilt in every frame
  // anyway.
  if (button(ui, "Refresh").clicked) request_protocol_sync_repair(app);
  ImGui::SameLine();
  if (button(ui, "Close").clicked) close_requested = true;
}

// ---- Create pool -----------------------------------------------------------------------

void create_pool_window(Ui& ui, DesktopApp& app, bool& close_requested, const ProtocolSpawns& spawns) {
  // True for any pool action under way, not only a creation, because the windows share one action
  // state.
  const bool busy = pool_action_busy(app);
  icon_text_row(ui, "create-pool", 20, "Create deterministic non-custodial pool");
  label(ui,
        "Pool creation is a permanent on-chain action. The payment is non-refundable and split 50/50 between "
        "pools.orv and the miner who confirms the transaction.",
        small_text());
  label(ui, "Pool names are not unique. Users should verify the Pool ID. Commission can only decrease later; "
            "capacity can only increase.",
        small_text());
  gap(8);
  label(ui, "Pool names are not unique. The pool ID is the real identity. Emoji are allowed; invisible/control/bidi "
            "characters are rejected by the protocol.",
        small_text());
  // Decides whether the configuration is loaded in this frame. The test runs before the slot
  // control: if a drag moves 8 slots to 16, this frame still shows the cost for 8, and in the next
  // one 16 differs from the stored 8 and the line is worked out again.
  const bool recompute = app.create_pool_cost_text.empty() || app.create_pool_slots != app.create_pool_cost_slots;
  std::optional<Result<config::Config>> config;
  // Filled under the same condition that guards its use at the cost line below, which dereferences
  // it without another test.
  if (recompute) config = node_config(app);
  label(ui, "Name");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(260);
  text_field(ui, "create-pool-name", app.create_pool_name_input, {}, !busy);
  label(ui, "Commission bps");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(110);
  text_field(ui, "create-pool-commission", app.create_pool_commission_input, {}, !busy);
  ImGui::SameLine();
  label(ui, "500 = 5.00%, max 2000", small_text());
  label(ui, "Capacity slots");
  ImGui::SameLine();
  // The control's bounds are read with the cost line, not every frame.
  static SlotControl create_slots = slot_control(config::default_pools_settings(), false);
  // The bounds stay in a static between loads and begin with the default settings. A failed load
  // puts the defaults back, since `pools_settings` replaces the error.
  if (config) create_slots = slot_control(pools_settings(*config), false);
  slot_count_drag_value(ui, "create-pool-slots", !busy, app.create_pool_slots, create_slots);
  ImGui::SameLine();
  label(ui, "8-slot steps", small_text());
  label(ui, "Fee ORV");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(110);
  text_field(ui, "create-pool-fee", app.create_pool_fee_input, {}, !busy);
  if (recompute) {
    // Storing the count together with the text is what ends the recalculation; without it the
    // configuration would be loaded again in every frame. The cost line receives the whole Result,
    // not the settings with the defaults filled in.
    app.create_pool_cost_slots = app.create_pool_slots;
    app.create_pool_cost_text = create_cost_line(*config, app.create_pool_slots);
  }
  label(ui, app.create_pool_cost_text, small_text());
  label(ui, "Non-refundable split: 50% to pools.orv protocol address, 50% to the miner as block fee. Commission can "
            "only decrease later.",
        small_text());
  const bool keys = app.snapshot.wallet_key_count != 0;
  // Enabled only with a wallet key, no other action under way and pools active.
  if (icon_text_button_enabled(ui, "create-pool", keys && !busy && active(app), "Create pool").clicked &&
      !busy && active(app)) {
    start_pool_create(app, spawns);
  }
  // Gives the reason for a disabled button when the key is what is missing.
  if (!keys) {
    label(ui, "Create pool requires a local wallet key with spendable ORV.", label_style(TextStyle::kPlain, kAmber, true));
  }
  gap(8);
  draw_pool_action_status(ui, app);
  draw_close_button(ui, close_requested);
}

// ---- Manage pool -----------------------------------------------------------------------

void manage_pool_window(Ui& ui, DesktopApp& app, bool& close_requested, const ProtocolSpawns& spawns) {
  icon_text_row(ui, "pool-capacity", 20, "Manage your pool");
  wrapped_label(ui, "Manager actions are signed locally and confirmed on-chain. Rename is visible after confirmation. "
                    "Commission can only decrease; capacity top-up can only increase capacity.");
  wrapped_label(ui, "The PPLNS share window is fixed at 360 blocks. Miners who switch pools do not instantly transfer "
                    "old share weight; it ages out deterministically.");
  // Pointers to the snapshot's rows, gathered anew in each frame and not kept beyond it.
  std::vector<const PoolRow*> managed;
  for (const PoolRow& row : app.snapshot.pool_rows)
    if (row.manager_is_local) managed.push_back(&row);
  if (managed.empty()) {
    wrapped_label(ui, "No pool managed by a local wallet key was found. Import the manager key or create a pool "
                      "first.");
  } else {
    // The first managed pool is the default, and the loop replaces it when the chosen id is among
    // them.
    const PoolRow* shown = managed.front();
    for (const PoolRow* row : managed)
      if (row->pool_id == app.manage_pool_id) shown = row;
    // Fills the forms only while no pool has been chosen. Doing so in every frame would overwrite
    // what the user is typing.
    if (shown == managed.front() && app.manage_pool_id.empty()) select_pool_into_forms(app, *shown);
    // From here on the values come from a copy, so they hold for the rest of the frame whatever
    // the actions below do to the snapshot.
    const PoolRow pool = *shown;
    const bool locked = pool_action_busy(app);
    const bool on = active(app);
    label(ui, "Attached pool:");
    ImGui::SameLine();
    strong_label(ui, pool.name);
    ImGui::SameLine();
    label(ui, shorten_middle(pool.pool_id), label_style(TextStyle::kMonospace));
    ImGui::SameLine();
    explorer_path_link_button(ui, "pool", pool.pool_id, "Open managed pool in ORV Explorer");
    label(ui, fmt::format("Current: commission {} | capacity {} | active {} | open {}",
                          commission_percent_text(pool.commission_bps), pool.capacity_slots, pool.window_miners,
                          pool.open_slots));
    ImGui::Separator();
    strong_label(ui, "Edit pool name");
    ImGui::SetNextItemWidth(320);
    text_field(ui, "New pool name", app.manage_pool_name_input, {}, !locked);
    ImGui::SameLine();
    // A name of blanks only cannot be submitted. This button and the two others below share the
    // conditions that pools are active and no action is under way, and each adds a test of its own
    // input.
    const bool can_rename = on && !locked && !trim_white_space(app.manage_pool_name_input).empty();
    if (button(ui, "Submit rename", can_rename).clicked && can_rename) start_pool_rename(app, spawns);
    strong_label(ui, "Decrease commission");
    ImGui::SetNextItemWidth(110);
    text_field(ui, "New commission bps", app.manage_pool_commission_input, {}, !locked);
    ImGui::SameLine();
    // The text is passed as typed and judged against the pool's current commission, so the button
    // follows each keystroke.
    const bool can_lower =
        on && !locked && commission_decrease_allowed(app.manage_pool_commission_input, pool.commission_bps);
    if (button(ui, "Decrease commission", can_lower).clicked && can_lower) start_pool_commission_decrease(app, spawns);
    label(ui, "Commission cannot increase. The button is disabled unless the new bps is <= current bps.", small_text());
    strong_label(ui, "Pay extra for capacity increase");
    // Loaded whenever this part is drawn. The slot bounds, the cost line and the capacity limit
    // all use this one load and so agree with each other within the frame.
    const Result<config::Config> config = node_config(app);
    const config::PoolsSettings pools = pools_settings(config);
    // The flag true asks for the bounds of a top-up; the create window passes false. The control
    // comes before the cost line and the test below, so both use the value just dragged.
    slot_count_drag_value(ui, "Top-up slots", !locked, app.manage_pool_top_up_slots, slot_control(pools, true));
    label(ui, top_up_cost_line(config, app.manage_pool_top_up_slots), small_text());
    // Takes the present capacity, the extra slots and the configured maximum together, since a
    // count that the control accepts may still be too much for a pool that is already large.
    const bool can_top_up =
        on && !locked && top_up_allowed(pool.capacity_slots, app.manage_pool_top_up_slots, pools.max_capacity_slots);
    if (button(ui, "Pay capacity top-up", can_top_up).clicked && can_top_up) start_pool_top_up(app, spawns);
    label(ui, "Action fee ORV");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(120);
    text_field(ui, "manage-pool-fee", app.manage_pool_fee_input, {}, !locked);
  }
  gap(8);
  draw_pool_action_status(ui, app);
  draw_close_button(ui, close_requested);
}

}  // namespace

// One state serves every kind of pool action, so an action started in one window is reported in
// the others and in the same words. Only the confirmed and failed endings offer a reset; while a
// transaction is being submitted or is pending there is no button here.
void draw_pool_action_status(Ui& ui, DesktopApp& app) {
  switch (app.pool_action_state) {
    case kTxIdle:
      // A message may be present without an action under way; it is then drawn without icon or
      // spinner, and an empty one takes no room.
      if (!app.pool_action_status_text.empty()) wrapped_label(ui, app.pool_action_status_text);
      return;
    case kTxSubmitting:
      draw_spinner(7);
      ImGui::SameLine();
      wrapped_label(ui, app.pool_action_status_text);
      return;
    case kTxPending:
      draw_spinner(7);
      ImGui::SameLine();
      strong_label(ui, fmt::format("Pool {} pending", app.pool_action_kind));
      label(ui, app.pool_action_txid, label_style(TextStyle::kMonospace));
      ImGui::SameLine();
      explorer_path_link_button(ui, "tx", app.pool_action_txid, "Open pending pool transaction in ORV Explorer");
      wrapped_label(ui, app.pool_action_status_text);
      return;
    case kTxConfirmed:
      // The row is given an empty text and draws the icon, so that the word after it can have its
      // own colour.
      icon_text_row(ui, "success", 18, "");
      ImGui::SameLine();
      coloured_label(ui, "Confirmed", kGreen);
      label(ui, app.pool_action_txid, label_style(TextStyle::kMonospace));
      ImGui::SameLine();
      explorer_path_link_button(ui, "tx", app.pool_action_txid, "Open confirmed pool transaction in ORV Explorer");
      wrapped_label(ui, app.pool_action_status_text);
      if (button(ui, "New pool action").clicked) reset_pool_action(app);
      return;
    // Also takes any state not named above, so the user can always return from it with the reset
    // button.
    default:
      icon_text_row(ui, "failed", 18, "");
      ImGui::SameLine();
      coloured_label(ui, "Pool action failed", kLightRed);
      wrapped_label(ui, app.pool_action_status_text);
      if (button(ui, "Reset pool action").clicked) reset_pool_action(app);
      return;
  }
}

void draw_pools_left_block(Ui& ui, DesktopApp& app) {
  // Comes before the selection is read, so a pool restored here already counts for the button in
  // the same frame.
  restore_last_pool_selection(app);
  icon_text_row(ui, "pools", 18, "Pools");
  if (icon_text_button(ui, "pools", "Browse / Create / Manage pools").clicked) open_pools_window(app);
  const std::string selected(trim_white_space(app.selected_pool_id));
  // While a pool is mined the block ends with the stop button. With a plan that is not for a pool
  // the id is empty, so the start button is still drawn, but `mining_running` keeps it disabled.
  if (!mined_pool_id(app).empty()) {
    if (icon_text_button(ui, "stop-mining", "Stop pool mining").clicked) request_mining_stop(app, Clock::now());
    return;
  }
  bool listed = false;
  // The selection must be among the snapshot's pools. A blank selection matches no row, and a
  // remembered pool that the snapshot does not list leaves the button disabled.
  for (const PoolRow& row : app.snapshot.pool_rows) listed |= !selected.empty() && row.pool_id == selected;
  const bool enabled = active(app) && app.snapshot.wallet_key_count != 0 && listed && !mining_running(app);
  if (icon_text_button_enabled(ui, "start-mining", enabled, "Start pool mining").clicked && enabled)
    start_pool_mining(app, app.selected_pool_id);
}

// Finds the body by comparing the pointer to member with the three pool flags, without reading the
// flag itself. False means that none of them matched and nothing was drawn.
bool draw_pool_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested,
                           const ProtocolSpawns& spawns) {
  if (open == &DesktopApp::pools_window_open) {
    pools_window(ui, app, close_requested, spawns);
    return true;
  }
  if (open == &DesktopApp::create_pool_window_open) {
    create_pool_window(ui, app, close_requested, spawns);
    return true;
  }
  if (open == &DesktopApp::manage_pool_window_open) {
    manage_pool_window(ui, app, close_requested, spawns);
    return true;
  }
  return false;
}

}  // namespace orv::desktop::gui
