/*
 * Works out what the mining panel shows and what its inputs do, without drawing anything. The
 * display functions only read the app record and return text or small view values, so they can run
 * on every frame. The change handlers compare the old and new setting, mark the settings dirty and
 * pass a real change on to the plan code, which decides whether a restart follows. The benchmark
 * button checks its inputs and leaves the start itself to a callback.
 */
#include "desktop/app/mining_panel.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/base/formatters.h"
#include "desktop/mining/mining_header.h"
#include "records/address.h"
#include "util/text.h"

namespace orv::desktop {

std::optional<std::string> payout_format_hint(std::string_view prefix, std::string_view payout) {
  const std::string_view trimmed = trim_white_space(payout);
  // Without a prefix there is nothing to compare with, and an empty field is not yet a format
  // error.
  if (prefix.empty() || trimmed.empty()) return std::nullopt;
  const std::string lower = ascii_lower(trimmed);
  if (lower.starts_with("0x")) {
    return fmt::format(
        "Wrong payout address format: Ethereum 0x... addresses cannot receive ORV mining rewards. Create/import a "
        "ORV Chain wallet for the active network, then use its {}1... address here.",
        prefix);
  }
  // Tested before the name suffix, so "a/b.orv" still gets a hint.
  if (lower.find_first_of(":@/") != std::string::npos) {
    return fmt::format(
        "Wrong payout address format: use a {}1... address for the active ORV network or a .orv ONS name for "
        "mining payout.",
        prefix);
  }
  // Only the suffix is looked at; whether the name resolves is not checked here.
  if (lower.ends_with(".orv")) return std::nullopt;
  if (chain::parse_address_with_prefix(lower, prefix).ok()) return std::nullopt;
  return fmt::format(
      "Wrong payout address format: mining payout must be a {}1... address for the active ORV network or a .orv "
      "name.",
      prefix);
}

SoloButtonsView solo_buttons_view(const DesktopApp& app) {
  // Must come before the run: during a plan change the old run is still stopping while its restart
  // is queued, and both are set.
  if (app.pending_miner_restart) {
    const bool pool = std::holds_alternative<PoolIntent>(app.pending_miner_restart->intent);
    return {SoloButtons::kResumePending,
            pool ? "Pool mining is paused for Sync/Repair; the same Pool resume is pending. Stop mining cancels the "
                   "resume."
                 : "Solo mining is paused for Sync/Repair; its acknowledged resume is pending. Stop mining cancels "
                   "the resume."};
  }
  if (app.miner_run) {
    if (std::holds_alternative<SoloIntent>(app.miner_run->intent)) return {SoloButtons::kStop, ""};
    return {SoloButtons::kPoolRunning, "Solo mining is disabled while pool mining is running."};
  }
  return {SoloButtons::kStart, ""};
}

MiningHeaderDot mining_header_dot(const DesktopApp& app) {
  MiningHeaderDot dot;
  // The running intent wins over the planned one, so the letter stays while a stopped controller
  // finishes, although the plan is already cleared.
  const std::optional<MiningIntent>& plan =
      app.miner_run ? std::optional<MiningIntent>(app.miner_run->intent) : app.mining_plan;
  dot.letter = !plan ? "-" : std::holds_alternative<SoloIntent>(*plan) ? "S" : "P";
  // Negative rates count as 0 so that one device cannot cancel the other. Rates of 0.3 and 0.3 add
  // up to 0.6 and count as hashing; 0.2 and 0.3 do not.
  dot.hashing = app.miner_run && !app.miner_run->stop_requested &&
                std::max(app.cpu_hash_rate, 0.0) + std::max(app.gpu_hash_rate, 0.0) > 0.5;
  return dot;
}

PoolBlockLines pool_block_lines(const DesktopApp& app) {
  PoolBlockLines lines;
  const std::string_view id = trim_white_space(app.selected_pool_id);
  const PoolRow* selected = nullptr;
  for (const PoolRow& row : app.snapshot.pool_rows) {
    // A blank selection never matches, not even a row with an empty id. A pool missing from the
    // snapshot is shown as not selected.
    if (!id.empty() && row.pool_id == id) selected = &row;
  }
  lines.selected = selected ? fmt::format("Selected: {} ({})", selected->name, shorten_middle(selected->pool_id))
                            : "No pool selected yet. Open Browse pools and choose Mine/Join first.";
  // The missing key comes first, since choosing a pool would not help without one.
  if (app.snapshot.wallet_key_count == 0) {
    lines.note =
        "Pool mining needs a local wallet key so ORV Rure can sign share proofs. Pool creation also needs spendable "
        "ORV.";
  } else if (!selected) {
    lines.note =
        "Start pool mining stays disabled until you choose a pool. ORV Rure will not auto-select Genesis or the first "
        "pool.";
  }
  return lines;
}

std::string cpu_plan_preview(uint8_t cpu_percent, uint64_t worker_override, uint32_t logical_processors) {
  // A processor count of 0 is treated as 1, in the plan and in the text.
  const uint32_t n = std::max<uint32_t>(logical_processors, 1);
  const CpuWorkerPlan plan = plan_cpu_workers(cpu_percent, n, worker_override);
  return fmt::format("Plan: {} worker(s) on {} logical CPU(s), {}% duty", plan.workers, n, plan.duty_percent);
}

std::optional<std::string> run_payout_note(const DesktopApp& app) {
  if (!app.miner_run) return std::nullopt;
  const MiningIntent& intent = app.miner_run->intent;
  const std::string& payout =
      std::holds_alternative<SoloIntent>(intent) ? std::get<SoloIntent>(intent).payout : std::get<PoolIntent>(intent).payout;
  // The start trimmed the run's payout, so the setting is trimmed too; otherwise stray spaces
  // would look like a different address.
  if (payout == trim_white_space(app.prefs.payout_address)) return std::nullopt;
  return fmt::format("Payout for this run: {}. Stop and Start to use a different destination.", payout);
}

void settings_pair_changed(DesktopApp& app, std::pair<uint64_t, uint64_t> before, std::pair<uint64_t, uint64_t> after,
                           Instant now) {
  if (before == after) return;
  // The values are compared one by one: (50, 80) to (40, 90) withdraws the confirmation because
  // the second grew, while (50, 80) to (40, 80) keeps it. This must precede the plan change, which
  // reads the confirmation.
  if (after.first > before.first || after.second > before.second) app.prefs.high_power_confirmed = false;
  app.prefs_dirty = true;
  apply_mining_plan_change(app, now);
}

void gpu_selector_changed(DesktopApp& app, std::string_view before, Instant now) {
  // Blank, "all" and " all " give the same plan, so switching between them restarts nothing.
  if (plan_gpu_selector(before) == plan_gpu_selector(app.prefs.gpu_device_selector)) return;
  app.prefs_dirty = true;
  apply_mining_plan_change(app, now);
}

bool gpu_rescan_due(const DesktopApp& app, Instant now) {
  // The start counts as a scan: loading the OpenCL runtime waits until the program settled.
  const Instant last = std::max(app.gpu_scan_at, app.started_at);
  // Exactly 15 s is not enough; the gap must be longer.
  return app.opencl_gpu_names.empty() && now - last > std::chrono::seconds(15);
}

void press_run_benchmark(DesktopApp& app, const BenchmarkStart& start) {
  if (app.benchmark_running) return;
  const std::string payout(trim_white_space(app.prefs.payout_address));
  if (payout.empty()) {
    app.error_notice = "Set a payout address before benchmarking.";
    return;
  }
  // A setting of 0 runs for 1 second and 90 for 30.
  start(app, app.prefs.config_path, payout, std::clamp<uint64_t>(app.prefs.benchmark_seconds, 1, 30));
}

}  // namespace orv::desktop
