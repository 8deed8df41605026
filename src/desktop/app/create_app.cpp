/*
 * Builds the application record in one pass and hands it back ready for the first frame.
 * Preferences are loaded first because the theme, device listing, repairs and start-up choice all
 * read them; the wallet book, look, devices and clocks follow. Toolkit and worker work goes
 * through the services object, whose virtual defaults are also defined here. The start-up choice
 * comes near the end, since it depends on the repaired preferences. Two helpers serve later calls
 * as well: one writes dirty preferences, the other times the toolkit's periodic save.
 */
#include "desktop/app/create_app.h"

#include "desktop/base/app_paths.h"
#include "desktop/base/formatters.h"
#include "desktop/app/ethereum_actions.h"
#include "desktop/app/node_identity.h"
#include "desktop/app/sounds.h"
#include "desktop/app/sync_state.h"
#include "desktop/external/ethereum_wallet_book.h"
#include "desktop/gpu/opencl_api.h"
#include "platform/file_ops.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

using std::chrono::seconds;

// The updater's notes and the wallet book are small; a larger file is not one of them.
constexpr uint64_t kMaxSmallFileBytes = uint64_t{1} << 20;

bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Text made only of white space counts as blank, so a payout address or pool id of spaces is
// treated as not set.
bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// Every clock derives from the one `now` passed in, so a caller can fix the time. Back-dated
// fields read as if their last event lay that far in the past: last_update_check_at starts 60 s
// old, last_matrixchain_query_at 300 s old. Fields set to `now` start a full interval from zero.
void set_timers(DesktopApp& app, Instant now) {
  app.started_at = now;
  app.log_epoch = now;
  app.last_confirmation_refresh = instant_before(now, seconds(10));
  app.last_snapshot_at = instant_before(now, seconds(10));
  app.snapshot_applied_at = now;
  app.wallet_sync_started_at = instant_before(now, seconds(15));
  app.block_rate_sampled_at = now;
  app.local_height_changed_at = now;
  app.last_update_check_at = instant_before(now, seconds(60));
  app.last_catch_up_pulse_at = instant_before(now, seconds(60));
  app.last_matrixchain_query_at = instant_before(now, seconds(300));
  app.library_index_started_at = instant_before(now, seconds(60));
  app.gpu_scan_at = now;
  app.toolkit_memory_saved_at = now;
}

void repair_prefs(DesktopApp& app) {
  GuiPrefs& p = app.prefs;
  if (p.pace_to_target_spacing) {
    p.pace_to_target_spacing = false;
    app.prefs_dirty = true;
  }
  if (blank(p.gpu_device_selector)) p.gpu_device_selector = "All";
  default_update_urls(app);
  // Runs once per preferences record: the applied flag is stored with the preferences, so a later
  // choice by the user is not overwritten at the next start. A blank last pool id selects Solo,
  // any other selects Pool.
  if (!p.hf105_auto_restart_default_applied) {
    p.start_mining_after_update_restart = true;
    p.start_mining_after_update_restart_mode =
        blank(p.last_pool_id) ? MiningModeChoice::Solo : MiningModeChoice::Pool;
    p.hf105_auto_restart_default_applied = true;
    app.prefs_dirty = true;
  }
}

// Shows the text left in the result file once. The file is removed as soon as it has been read,
// even if it turns out blank; a missing or unreadable file changes nothing.
void take_install_result(DesktopApp& app) {
  auto path = resolve_app_path(std::filesystem::path("data/updater/install-result.txt"));
  auto text = platform::file_ops().read_file(path, kMaxSmallFileBytes);
  if (!text.ok()) return;
  (void)platform::file_ops().remove(path);
  if (auto t = trim_white_space(*text); !t.empty()) app.error_notice = std::string(t);
}

void choose_start_up(DesktopApp& app, DesktopServices& services) {
  const GuiPrefs& p = app.prefs;
  // Before setup is complete, neither mining nor the snapshot reader is started, and the pending
  // flag is cleared.
  if (!p.setup_complete) {
    app.startup_pending = false;
    app.status_text = "Setup wizard ready.";
    return;
  }
  // Mining on start needs a payout address in both branches below, whatever the preferences say.
  bool has_payout = !blank(p.payout_address);
  auto flag = resolve_app_path(std::filesystem::path("data/updater/hf99-post-update-restart.flag"));
  // The flag file's existence alone selects the post-update settings; removing it makes the next
  // start use the ordinary mining-on-open ones.
  if (platform::file_ops().stat(flag).ok()) {
    (void)platform::file_ops().remove(flag);
    app.startup_mining_mode = p.start_mining_after_update_restart_mode;
    app.startup_mining_pending = p.start_mining_after_update_restart && has_payout;
    app.status_text =
        app.startup_mining_pending
            ? "Startup: post-update restart detected; local wallet/blocks load first, then ORV "
              "Rure auto-mining policy applies."
            : "Startup: post-update restart detected; auto-mining after update is disabled.";
  } else {
    app.startup_mining_mode = p.start_mining_on_open_mode;
    app.startup_mining_pending = p.start_mining_on_open && has_payout;
    app.status_text =
        "Startup: loading local wallet/blocks first; network workers start after the first "
        "local view is visible...";
  }
  services.start_wallet_snapshot_reader(app);
}

}  // namespace

void DesktopServices::apply_theme(DesktopApp&, GuiTheme) {}
void DesktopServices::load_look(DesktopApp&) {}
// Unlike the empty defaults around it, this one launches a thread.
void DesktopServices::start_sound_preparation() { start_sound_thread(prepare_all_sounds); }
std::vector<std::string> DesktopServices::list_opencl_gpus() { return {}; }
std::vector<std::string> DesktopServices::list_cameras() { return {}; }
void DesktopServices::start_wallet_snapshot_reader(DesktopApp&) {}
void DesktopServices::start_ethereum_balance_refresh(DesktopApp& app) {
  // The qualification is needed: inside the class, the plain name would find this member instead
  // of the free function.
  desktop::start_ethereum_balance_refresh(app, thread_ethereum_spawn());
}

void default_update_urls(DesktopApp& app) {
  // This view points into the preference itself, so it must not be read after the assignment
  // below.
  std::string_view url = trim_white_space(app.prefs.update_url);
  bool outdated = url.empty() || url.find("/testnet/") != std::string_view::npos;
  for (std::string_view legacy : legacy_installer_urls()) outdated = outdated || ascii_iequals(url, legacy);
  if (outdated) {
    app.prefs.update_url = std::string(default_update_manifest_url());
    app.prefs_dirty = true;
  }
  if (app.prefs.pace_to_target_spacing) {
    app.prefs.pace_to_target_spacing = false;
    app.prefs_dirty = true;
  }
}

bool toolkit_memory_save_due(Instant last_saved, Instant now) {
  // The first test rejects a save time later than `now`. With the 30 s interval, a save at 100 s
  // is next due at 130 s, not at 129 s.
  return now >= last_saved && now - last_saved >= kToolkitAutoSaveInterval;
}

Status save_gui_settings(DesktopApp& app) {
  if (!app.prefs_dirty) return {};
  // A failed write returns here with the dirty flag still set, so a later call tries again.
  ORV_TRY(write_gui_prefs_file(resolve_app_path(std::filesystem::path(kGuiSettingsFile)), app.prefs));
  app.prefs_dirty = false;
  return {};
}

DesktopApp create_app(DesktopServices& services, const CreateAppOptions& options) {
  DesktopApp app;
  // 1-3: preferences, with the two values reset on every start and the command line's path.
  GuiPrefs defaults = default_gui_settings(options.args);
  app.prefs = load_gui_prefs_file(resolve_app_path(std::filesystem::path(kGuiSettingsFile)), defaults);
  app.prefs.high_power_confirmed = false;
  app.prefs.language = GuiLanguage::EnUs;
  if (auto path = config_path_from_args(options.args)) app.prefs.config_path = *path;
  // 4-7: the look and the sounds.
  services.apply_theme(app, app.prefs.theme);
  app.applied_theme = app.prefs.theme;
  services.start_sound_preparation();
  // 9: the Ethereum wallet book; an unreadable one is kept aside, never replaced.
  EthereumWalletBookLoad book =
      load_ethereum_wallet_book_file(resolve_app_path(std::filesystem::path(kEthereumWalletBookFile)));
  app.eth_book = std::move(book.book);
  app.eth_book_save_blocked = book.save_blocked;
  if (book.notice) app.error_notice = std::move(book.notice);
  // 10, 11, 14: images, animations, icons, banner.
  services.load_look(app);
  // 12: devices.
  set_opencl_cpu_devices_admitted(app.prefs.gpu_include_cpu_devices);
  // Listed only after the CPU-device preference has been applied just above.
  app.opencl_gpu_names = services.list_opencl_gpus();
  app.camera_names = services.list_cameras();
  // 15: clocks.
  set_timers(app, options.now);
  app.last_sync_observation_seq = last_observed_sync_height();
  // 16-18.
  repair_prefs(app);
  write_node_identity_file(app);
  take_install_result(app);
  // 19-20.
  choose_start_up(app, services);
  if (!app.eth_book.wallets.empty()) services.start_ethereum_balance_refresh(app);
  // The record cannot be copied and may be moved on return, so a service must not keep the address
  // of the `app` it was given.
  return app;
}

}  // namespace orv::desktop
