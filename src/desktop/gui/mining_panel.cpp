/*
 * Draws the left panel: mining controls, the library entry, and the address, benchmark and
 * settings sections. Each widget edits the record directly, and the functions of app/ are then
 * called to act on a click or on a changed value. Where a change matters, the old value is copied
 * before the widgets run and passed on afterwards together with the new one. The drawing order
 * counts, because later rows read what earlier rows have just changed in the same frame.
 */
#include "desktop/gui/mining_panel.h"

#include <imgui.h>

#include <fmt/format.h>

#include <thread>

#include "desktop/app/gpu_list.h"
#include "desktop/app/mining_control.h"
#include "desktop/app/mining_panel.h"
#include "desktop/app/protocol_spawns.h"
#include "desktop/gui/protocol_windows.h"
#include "desktop/gui/widgets.h"
#include "util/text.h"

namespace orv::desktop::gui {

namespace {

constexpr Rgba kHashingGreen{80, 230, 135, 255};
constexpr Rgba kHintRed{255, 95, 95, 255};
constexpr Rgba kWarningRed{255, 80, 80, 255};

// The arrow and the heading both toggle the block. Their clicks are collected and applied once at
// the end, so the arrow turns on the next frame while the body, which is drawn after this, already
// follows the new value.
void header(Ui& ui, DesktopApp& app) {
  bool toggle = button(ui, app.prefs.left_mining_controls_expanded ? "v" : ">").clicked;
  // Refers to the item submitted last, so it has to stay directly after the arrow button.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Expand/collapse Mining controls");
  ImGui::SameLine();
  icon_text_row(ui, "mining-controls", 16, "");
  ImGui::SameLine();
  // `|=` still evaluates the label when the arrow was clicked; a short-circuiting `||` would leave
  // the heading out of that frame.
  toggle |= label(ui, "Mining controls", label_style(TextStyle::kHeading)).clicked;
  ImGui::SameLine();
  const MiningHeaderDot dot = mining_header_dot(app);
  draw_status_dot_icon(ui, dot.hashing);
  ImGui::SameLine();
  LabelOptions letter = dot.hashing ? label_style(TextStyle::kStrong, kHashingGreen) : label_style(TextStyle::kWeak);
  letter.hover = "Mining status: green = actively hashing. S = solo mining, P = pool mining.";
  label(ui, dot.letter, letter);
  if (toggle) {
    app.prefs.left_mining_controls_expanded = !app.prefs.left_mining_controls_expanded;
    app.prefs_dirty = true;
  }
}

// solo_buttons_view decides the state and this only draws it. While a resume is pending or the
// pool is mining, the start button is drawn disabled and its click ignored, with a note giving the
// reason.
void solo_buttons(Ui& ui, DesktopApp& app, Instant now, FrameServices& services) {
  const SoloButtonsView view = solo_buttons_view(app);
  switch (view.state) {
    case SoloButtons::kResumePending:
      icon_text_button_enabled(ui, "start-mining", false, "Start solo mining");
      label(ui, view.note, label_style(TextStyle::kWeak, std::nullopt, true));
      if (icon_text_button(ui, "stop-mining", "Cancel mining resume").clicked) request_mining_stop(app, now);
      return;
    case SoloButtons::kStop:
      if (icon_text_button(ui, "stop-mining", "Stop mining").clicked) request_mining_stop(app, now);
      return;
    case SoloButtons::kPoolRunning:
      icon_text_button_enabled(ui, "start-mining", false, "Start solo mining");
      label(ui, view.note, label_style(TextStyle::kWeak, std::nullopt, true));
      return;
    case SoloButtons::kStart:
      if (icon_text_button(ui, "start-mining", "Start solo mining").clicked) {
        // The address is trimmed for this call only; the stored preference keeps what the user
        // typed.
        start_solo_mining(app, trim_white_space(app.prefs.payout_address), now, services.mining_control());
      }
      return;
  }
}

void weak_wrapped(Ui& ui, std::string_view text) { label(ui, text, label_style(TextStyle::kWeak, std::nullopt, true)); }

void payout_block(Ui& ui, DesktopApp& app, Instant now) {
  // The field itself carries the "Payout address" label.
  draw_sync_repair_buttons(ui, app, now);
  if (std::optional<std::string> hint = payout_format_hint(app.snapshot.address_prefix, app.prefs.payout_address)) {
    label(ui, *hint, label_style(TextStyle::kPlain, kHintRed, true));
  }
  // During the startup read an empty address is expected, so progress is shown and the "No payout
  // address" advice is held back by the else branch.
  if (app.snapshot_reading && app.startup_pending) {
    draw_catch_up_progress(ui, app, now, "Loading wallet, balances and chain tip", 0);
    weak_wrapped(ui,
                 "Balances may temporarily show 0 and payout address may be blank until the automatic background "
                 "sync/repair finishes. No manual Sync/Repair is needed unless this stays stuck.");
  } else if (app.prefs.payout_address.empty() && app.snapshot.default_address.empty()) {
    weak_wrapped(ui,
                 "No payout address is loaded yet. Create/import a wallet or paste any public orv1... / .orv address "
                 "before mining.");
  }
  if (std::optional<std::string> note = run_payout_note(app)) weak_wrapped(ui, *note);
  weak_wrapped(ui,
               "Pool mining is now the recommended default on mainnet. Solo mining is still available for advanced "
               "users, but pooled mining gives smaller miners smoother rewards.");
}

// A u8 percentage as slider and drag value over one field.
void percent_row(Ui& ui, std::string_view icon, std::string_view caption, uint8_t& value, uint64_t min) {
  icon_text_row(ui, icon, 16, caption);
  float f = value;
  // The slider works on a float copy, and the field is written only when it reports a change. The
  // value is clamped to what a uint8_t holds before the cast, which drops the fraction: 42.9
  // becomes 42.
  if (slider(ui, fmt::format("{} slider", caption), f, float(min), 100, 140)) {
    value = static_cast<uint8_t>(std::clamp(f, 0.0f, 255.0f));
  }
  ImGui::SameLine();
  // Read after the slider has written, so the number beside it shows the new percentage in the
  // same frame.
  uint64_t v = value;
  if (drag_value(ui, fmt::format("{} value", caption), v, min, 100, 0.25f, 60)) value = static_cast<uint8_t>(v);
  ImGui::SameLine();
  label(ui, "%");
}

// Percentage and override are compared as a pair for each device, so a change to either reaches
// settings_pair_changed. CPU power starts at 1 while GPU power may go down to 0.
void cpu_gpu_blocks(Ui& ui, DesktopApp& app, Instant now) {
  GuiPrefs& p = app.prefs;
  // Must be copied before the widgets run, since they overwrite these fields in place.
  const std::pair<uint64_t, uint64_t> cpu_before{p.cpu_percent, p.cpu_worker_override};
  percent_row(ui, "cpu", "CPU power %", p.cpu_percent, 1);
  label(ui, "CPU worker override");
  drag_value(ui, "CPU worker override value", p.cpu_worker_override, 0, 4096, 1, 80);
  if (p.cpu_worker_override == 0) {
    ImGui::SameLine();
    label(ui, "Auto");
  }
  label(ui,
        "0 = automatic; any positive value is the requested exact worker count. CPU power % still controls worker "
        "duty.",
        label_style(TextStyle::kWeak, std::nullopt, true));
  weak_label(ui, cpu_plan_preview(p.cpu_percent, p.cpu_worker_override, std::thread::hardware_concurrency()));
  settings_pair_changed(app, cpu_before, {p.cpu_percent, p.cpu_worker_override}, now);

  const std::pair<uint64_t, uint64_t> gpu_before{p.gpu_percent, p.gpu_work_items_override};
  percent_row(ui, "gpu", "GPU power %", p.gpu_percent, 0);
  label(ui, "GPU work-item override / device");
  // The upper limit is 4294967296. The 1 is widened first because shifting a 32-bit int by 32 is
  // undefined.
  drag_value(ui, "GPU work-item override value", p.gpu_work_items_override, 0, uint64_t(1) << 32, 4096, 120);
  label(ui,
        "0 = stable auto-tuning. A positive value controls total requested range sizing; HF128 splits oversized "
        "ranges into continuous watchdog-safe OpenCL dispatches without capping total work.",
        label_style(TextStyle::kWeak, std::nullopt, true));
  settings_pair_changed(app, gpu_before, {p.gpu_percent, p.gpu_work_items_override}, now);
}

void high_power_warning(Ui& ui, DesktopApp& app) {
  if (!high_power_mining(app.prefs)) return;
  // A framed group that grows with its wrapped text: the fill goes on a channel behind it.
  constexpr float kMargin = 8;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The frame's size is known only after the text has wrapped, yet its fill must lie beneath. The
  // text goes to channel 1, the fill later to channel 0, and the merge puts them in that order.
  // The early return stands before the split, so each split gets its merge.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::Dummy(ImVec2(0, kMargin));
  ImGui::Indent(kMargin);
  ImGui::BeginGroup();
  // ImGui takes a position in the window, not a width, so the cursor's X is added. With 300
  // available the text wraps at 292; in a very narrow panel it keeps at least 40.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(40.0f, ImGui::GetContentRegionAvail().x - kMargin));
  label(ui,
        "HIGH-POWER / UNRESTRICTED MINING (85%+ OR ANY MANUAL OVERRIDE) CAN CAUSE EXTREME HEAT, FAN NOISE, BATTERY OR "
        "PSU STRESS, DRIVER CRASHES, SYSTEM INSTABILITY AND HARDWARE DAMAGE. MONITOR TEMPERATURES, POWER DELIVERY AND "
        "COOLING.",
        label_style(TextStyle::kStrong, kWarningRed, true));
  if (checkbox(ui, "I understand the hardware and stability risks and explicitly authorize unrestricted mining power",
               app.prefs.high_power_confirmed)) {
    app.prefs_dirty = true;
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGui::Unindent(kMargin);
  // Item rect calls now mean the whole group, so they must come before the next Dummy replaces it
  // as last item. A group from (20, 100) to (300, 180) gives a frame from (12, 92) to (308, 188).
  const ImVec2 min(ImGui::GetItemRectMin().x - kMargin, ImGui::GetItemRectMin().y - kMargin);
  const ImVec2 max(ImGui::GetItemRectMax().x + kMargin, ImGui::GetItemRectMax().y + kMargin);
  ImGui::Dummy(ImVec2(0, kMargin));
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(min, max, IM_COL32(64, 8, 8, 255));
  draw->AddRect(min, max, IM_COL32(255, 80, 80, 255), 0, 0, 1.5f);
  draw->ChannelsMerge();
}

// A due rescan comes first so that the list below is built from current names. The selector's old
// value is handed to gpu_selector_changed on each frame, after the combo had its chance to change
// it.
void gpu_device_row(Ui& ui, DesktopApp& app, Instant now) {
  if (gpu_rescan_due(app, now)) refresh_gpu_list(app, now);
  const std::string before = app.prefs.gpu_device_selector;
  label(ui, "GPU device");
  std::vector<std::string> stored{"all", "AllDetected"};
  // Entry 0 only displays the current selection and has no stored counterpart, so shown entry i
  // belongs to stored[i - 1]: 2 gives "AllDetected", 3 the first detected GPU. Additions to one
  // list need the matching addition to the other.
  std::vector<std::string> shown{gpu_selector_label(app),
                                 "All high-performance GPUs (default)", "All detected GPUs (experimental)"};
  for (const std::string& name : app.opencl_gpu_names) {
    stored.push_back(name);
    shown.push_back(name);
  }
  // These views point into the strings of `shown`, which must not change until the combo is drawn.
  std::vector<std::string_view> items(shown.begin(), shown.end());
  // Starts at 0 on every frame, so picking the heading entry leaves the preference alone.
  size_t current = 0;
  if (combo(ui, "GPU device", current, items, 260) && current > 0) app.prefs.gpu_device_selector = stored[current - 1];
  ImGui::SameLine();
  if (button(ui, "Rescan GPUs").clicked) refresh_gpu_list(app, now);
  gpu_selector_changed(app, before, now);
  if (app.opencl_gpu_names.empty()) {
    weak_wrapped(ui,
                 "No OpenCL GPU detected yet by the GUI scan. Mining can still try auto-detect at start; "
                 "install/update GPU drivers if this remains empty.");
  } else {
    weak_wrapped(ui, fmt::format("Detected {} OpenCL GPU device(s). Default All uses high-performance devices only; "
                                 "All detected GPUs is available for experimental hybrid/iGPU testing.",
                                 app.opencl_gpu_names.size()));
  }
  weak_wrapped(ui,
               "OpenCL GPU mining is available. HF128 separates stable batch tuning from real active/idle GPU duty: "
               "100% dispatches continuously, while lower values idle interruptibly in the requested ratio. Hybrid "
               "laptops default to the strongest GPU.");
}

void benchmark_section(Ui& ui, DesktopApp& app) {
  icon_label_row(ui, "benchmark", "Benchmark");
  drag_value(ui, "Benchmark seconds", app.prefs.benchmark_seconds, 1, 30, 1, 60);
  ImGui::SameLine();
  label(ui, "seconds");
  // While a benchmark runs only the caption changes; the button stays clickable and
  // press_run_benchmark receives the click.
  if (button(ui, app.benchmark_running ? "Benchmark running..." : "Run benchmark").clicked) {
    press_run_benchmark(app, start_mining_benchmark);
  }
  if (app.benchmark_result_text) label(ui, *app.benchmark_result_text);
}

}  // namespace

// Collapsing the header hides only the mining controls; the library entry and the three sections
// below remain.
void draw_mining_controls(Ui& ui, DesktopApp& app, Instant now, FrameServices& services,
                          const SettingsPanelHooks& settings_hooks) {
  header(ui, app);
  if (app.prefs.left_mining_controls_expanded) {
    solo_buttons(ui, app, now, services);
    payout_block(ui, app, now);
    ImGui::Separator();
    draw_pools_left_block(ui, app);
    // Built after the pool block, so a choice made there can already show in these lines.
    const PoolBlockLines pool_lines = pool_block_lines(app);
    weak_wrapped(ui, pool_lines.selected);
    if (!pool_lines.note.empty()) weak_wrapped(ui, pool_lines.note);
    ImGui::Separator();
    cpu_gpu_blocks(ui, app, now);
    // Comes after the power rows, so raising a value into the high-power range brings up the
    // warning in the same frame.
    high_power_warning(ui, app);
    gpu_device_row(ui, app, now);
  }
  draw_library_entry(ui, app, protocol_spawns());
  section(ui, "Create / import address", app.address_section_open);
  // The flag is tested after section() has had it, and a closed section's body is not drawn at
  // all.
  if (app.address_section_open) draw_address_manager(ui, app);
  section(ui, "Benchmark", app.benchmark_section_open);
  if (app.benchmark_section_open) benchmark_section(ui, app);
  section(ui, "Settings", app.settings_section_open);
  if (app.settings_section_open) draw_settings_panel(ui, app, settings_hooks);
}

}  // namespace orv::desktop::gui
