#pragma once
// The rules of the Mining controls panel, apart from its drawing: what the solo buttons and
// the header show, the payout format hint, the plan preview, and what a changed setting, a
// rescan and the benchmark button do.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/desktop_app.h"
#include "desktop/app/mining_control.h"
#include "util/result.h"

namespace orv::desktop {

// The hint under the payout field, or none when its format is acceptable.
std::optional<std::string> payout_format_hint(std::string_view address_prefix, std::string_view payout);

enum class SoloButtons : uint8_t { kResumePending, kStop, kPoolRunning, kStart };
// The solo buttons' state, with the weak text that goes with it ("" for none).
struct SoloButtonsView {
  SoloButtons state = SoloButtons::kStart;
  std::string note;
};
SoloButtonsView solo_buttons_view(const DesktopApp& app);

// "-", "S" or "P", and whether the plan hashes (drawn green).
struct MiningHeaderDot {
  std::string letter;
  bool hashing = false;
};
MiningHeaderDot mining_header_dot(const DesktopApp& app);

// The pool block's selected-pool line and the note under the pool buttons ("" for none).
struct PoolBlockLines {
  std::string selected;
  std::string note;
};
PoolBlockLines pool_block_lines(const DesktopApp& app);

// "Plan: {} worker(s) on {} logical CPU(s), {}% duty".
std::string cpu_plan_preview(uint8_t cpu_percent, uint64_t worker_override, uint32_t logical_processors);

// The run's payout when it differs from the setting (the "Payout for this run" line).
std::optional<std::string> run_payout_note(const DesktopApp& app);

// After one pair of settings was drawn: a change marks the settings dirty and applies the
// plan change; a value that grew takes the high-power confirmation back first.
void settings_pair_changed(DesktopApp& app, std::pair<uint64_t, uint64_t> before,
                           std::pair<uint64_t, uint64_t> after, Instant now);
// The same for the GPU selector, compared as the plan takes it.
void gpu_selector_changed(DesktopApp& app, std::string_view before, Instant now);

// The automatic rescan of an empty list, at most every 15 s, the first 15 s after the start.
bool gpu_rescan_due(const DesktopApp& app, Instant now);

// "Run benchmark": nothing while one runs; a blank payout is refused; else a start.
using BenchmarkStart = std::function<void(DesktopApp&, std::string config_path, std::string payout, uint64_t)>;
void press_run_benchmark(DesktopApp& app, const BenchmarkStart& start);

}  // namespace orv::desktop
