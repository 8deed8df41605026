/*
 * Carries an update from the check to the restart, with the application record as the shared
 * state. spawn_update_check hands a request to a worker thread and keeps the receiving end in
 * update_rx; apply_update_outcome polls it and stores the answer. run_update_schedule, called
 * repeatedly, ends overdue checks, starts automatic ones and installs when a countdown is over.
 * Here update_state is 1 while checking, 2 when an update is staged, 3 while installing, 4 after a
 * failure and 5 when up to date.
 */
#include "desktop/app/update_steps.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/app/create_app.h"
#include "desktop/app/mining_control.h"
#include "desktop/base/app_paths.h"
#include "desktop/base/formatters.h"
#include "desktop/updater/install_script.h"
#include "desktop/updater/release_signature.h"
#include "desktop/updater/staging.h"
#include "desktop/updater/update_check.h"
#include "desktop/updater/update_rules.h"
#include "platform/autostart.h"
#include "platform/child_process.h"
#include "platform/file_ops.h"
#include "platform/thread.h"
#include "storage/state_file.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

namespace up = updater;

// Dropping the receiver means that an answer sent later by this worker is never applied. The
// manual flag is cleared too, so a caller that needs it must read it first, and update_state is
// left for the caller to set.
void end_check(DesktopApp& a) {
  a.update_check_running = false;
  a.update_check_manual = false;
  a.update_check_started_at.reset();
  a.update_rx.reset();
}

bool is_lower_hex_digest(std::string_view text) {
  // A SHA-256 digest has 32 bytes and so 64 hex characters. The caller lowers the text beforehand,
  // because verify_copy compares the digests character by character.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (hex_digit_value(static_cast<unsigned char>(c)) < 0) return false;
  }
  return true;
}

std::filesystem::path updater_dir() { return resolve_app_path(std::filesystem::path("data/updater")); }

// The signature file and the copy go first, so that the directory is empty when its turn comes.
// The copy must sit in a directory of its own, as its parent is removed with it. Failures are
// ignored, since the caller is already reporting another error.
void remove_private_copy(const std::filesystem::path& copy) {
  (void)platform::file_ops().remove(up::signature_path_of(copy));
  (void)platform::file_ops().remove(copy);
  (void)platform::file_ops().remove(copy.parent_path());
}

// Size, digest, version and signer of the private copy, against what the check staged.
Status verify_copy(const DesktopApp& a, const std::filesystem::path& copy, std::string_view digest) {
  // The size comes first because it costs little: a file of the wrong size is turned down before
  // all of it is hashed.
  ORV_TRY(up::check_staged_size(copy, a.update_size, up::kMaxInstallerBytes));
  ORV_ASSIGN_OR_RETURN(std::string found, up::sha256_file_hex(copy));
  if (found != digest) {
    return Error(fmt::format("staged installer changed after verification: got SHA256 {}, expected {}", found, digest));
  }
  const std::string key = up::pinned_publisher_key();
  ORV_ASSIGN_OR_RETURN(up::InstallerSignatureInfo info, up::check_installer_signature(copy, key));
  // An empty version is refused by itself and never reaches the comparison. The version must equal
  // the one the check reported; a newer one fails as well.
  if (info.version.empty() || up::compare_versions(info.version, a.update_version) != 0) {
    return Error(fmt::format("staged installer version changed: got '{}', expected '{}'", info.version, a.update_version));
  }
  // Whether an unsigned installer may pass was settled by the check's answer and is only handed on
  // here.
  return up::check_installer_signer(info.signature_status, info.signer, up::expected_installer_signer(key),
                                    a.update_allow_unsigned);
}

// Copies first and verifies the copy, so the bytes that were checked are the ones handed to the
// install script; a later change to the staged file has no effect on them. A copy that fails is
// removed here, while one that passes is the caller's to remove.
Result<std::filesystem::path> verified_private_copy(const DesktopApp& a) {
  const std::filesystem::path staged(std::string(trim_white_space(a.update_installer_path)));
  if (!platform::file_ops().stat(staged).ok()) {
    return Error(fmt::format("downloaded installer not found: {}", staged.string()));
  }
  const std::string digest = ascii_lower(trim_white_space(a.update_sha256));
  // Size 0 means that no check has filled in the staged file's data, so there is nothing to verify
  // against.
  if (!is_lower_hex_digest(digest) || a.update_size == 0) {
    return Error("staged installer verification metadata is missing; run Check now again");
  }
  ORV_ASSIGN_OR_RETURN(std::filesystem::path copy, up::copy_into_private_dir(staged, updater_dir()));
  if (Status verified = verify_copy(a, copy, digest); !verified.ok()) {
    remove_private_copy(copy);
    return std::move(verified).error();
  }
  return copy;
}

}  // namespace

Status UpdateLauncher::start_check(up::UpdateCheckRequest request, Sender<UpdateCheckOutcome> sender) {
  // The lambda is mutable because it moves the sender and the request out of its captures, which a
  // thread body that runs once may do.
  return platform::spawn_background_thread(
      "orv-update-check", [sender = std::move(sender), request = std::move(request)]() mutable {
        up::run_update_check(std::move(sender), std::move(request));
      });
}

Result<std::filesystem::path> UpdateLauncher::current_executable() { return platform::current_executable_path(); }

Status UpdateLauncher::start_script(const std::filesystem::path& script, const std::vector<std::string>& args) {
  // The script's path is the first argument of the shell, which reads it as a file, so the script
  // needs no execute permission.
  std::vector<std::string> argv{script.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ORV_ASSIGN_OR_RETURN(platform::ChildProcess child, platform::ChildProcess::spawn("/bin/sh", argv));
  (void)child.release();
  return {};
}

void UpdateLauncher::end_process() {
  // std::_Exit runs no destructors or atexit handlers and need not flush streams, so buffered
  // output is written out first. Whatever else must be kept has to be saved before this call.
  std::fflush(nullptr);
  std::_Exit(0);
}

UpdateLauncher& default_update_launcher() {
  static UpdateLauncher launcher;
  return launcher;
}

std::string official_update_origin() {
  Result<std::string> origin = up::parse_https_url(ORV_UPDATE_SERVER_BASE_URL, "Update server");
  return origin.ok() ? *origin : std::string();
}

void spawn_update_check(DesktopApp& a, bool manual, Instant now, UpdateLauncher& launcher) {
  if (a.update_check_running) {
    // One check runs at a time. A manual request during a check opens the window and shows the
    // elapsed time, such as 42s; an automatic one returns without a trace.
    if (manual) {
      a.updates_window_open = true;
      const uint64_t elapsed = a.update_check_started_at ? whole_seconds_since(*a.update_check_started_at, now) : 0;
      a.update_status = fmt::format("An update check is already running ({}s elapsed).", elapsed);
    }
    return;
  }
  default_update_urls(a);
  const GuiPrefs& p = a.prefs;
  // Returning here leaves last_update_check_at as it was, so once the settings allow it the
  // schedule can start a check on its next pass without a new wait.
  if (!manual && !(p.setup_complete && p.auto_check_updates && p.auto_download_updates)) return;
  const std::string url(trim_white_space(p.update_url));
  if (url.empty()) return;
  a.update_check_running = true;
  a.update_check_manual = manual;
  a.update_check_started_at = now;
  a.update_state = 1;
  a.update_status = fmt::format("Checking {} for ORV Rure updates...", url);
  auto [sender, receiver] = make_channel<UpdateCheckOutcome>();
  up::UpdateCheckRequest request{url, std::string(kAppVersion), official_update_origin(),
                                 up::pinned_publisher_key(), updater_dir()};
  Status started = launcher.start_check(std::move(request), std::move(sender));
  // Set even when the start failed, which makes the schedule wait a full interval of 60 seconds
  // before it tries again.
  a.last_update_check_at = now;
  if (started.ok()) {
    // The receiver is kept only for a worker that did start; otherwise it is dropped on return and
    // the record goes back to having no check running.
    a.update_rx.emplace(std::move(receiver));
    return;
  }
  end_check(a);
  a.update_state = 4;
  a.update_status = fmt::format("Could not start update worker: {}", started.error().full_text());
  a.updates_window_open = manual;
  a.status_text = a.update_status;
}

bool apply_update_outcome(DesktopApp& a, Instant now) {
  if (!a.update_rx) return false;
  std::optional<UpdateCheckOutcome> got;
  const PollState state = a.update_rx->try_recv(got);
  // No answer yet: the check stays marked as running, and its time-out is left to
  // run_update_schedule.
  if (state == PollState::kEmpty) return false;
  if (state == PollState::kDisconnected) {
    end_check(a);
    a.update_state = 4;
    a.update_status = "Update worker stopped before returning a result. Click Check now to retry.";
    a.error_notice = a.update_status;
    return true;
  }
  // Read before end_check, which clears the flag. It decides below whether a failed check opens
  // the window.
  const bool manual = a.update_check_manual;
  end_check(a);
  if (auto* current = std::get_if<UpdateUpToDate>(&*got)) {
    a.legacy_update_signature = current->legacy_signature;
    if (a.update_state != 2) {
      a.update_state = 5;
      a.update_status = current->status;
    }
  } else if (auto* failed = std::get_if<UpdateFailed>(&*got)) {
    a.update_state = 4;
    a.update_status = failed->error;
    a.error_notice = fmt::format("Update check failed: {}", failed->error);
    if (manual) a.updates_window_open = true;
  } else {
    UpdateReady& ready = std::get<UpdateReady>(*got);
    // The version, path, digest, size and unsigned permission belong together:
    // install_staged_update verifies the file against exactly these values, so they must all come
    // from the same answer.
    a.update_state = 2;
    a.update_version = ready.version;
    a.update_installer_path = ready.installer_path;
    a.update_sha256 = ready.sha256;
    a.update_size = ready.size;
    a.update_allow_unsigned = ready.allow_unsigned;
    a.legacy_update_signature = ready.legacy_signature;
    a.update_status = ready.status;
    a.updates_window_open = true;
    if (a.prefs.stop_miner_on_update_available && a.miner_run) {
      request_mining_stop(a, now);
      a.error_notice = fmt::format("ORV Rure {} is ready. Mining was stopped until you install the update.", ready.version);
    }
    a.status_text = fmt::format("Update {} ready. Install and restart from the Updates window.", ready.version);
    if (a.prefs.auto_install_updates) {
      // Only sets the due time, 15 seconds from now. The install itself is started by
      // run_update_schedule once that time is reached, which leaves room to postpone it.
      a.update_install_at = now + kAutoInstallDelay;
      a.update_status = fmt::format("{} Installing automatically in {} seconds unless you click Later.",
                                    a.update_status, kAutoInstallDelay.count());
    }
  }
  return true;
}

void show_install_failure(DesktopApp& a, const Error& error) {
  // Leaving state 2 and clearing the due time both keep the schedule from launching the same
  // failed install again on its next pass.
  a.update_state = 4;
  a.update_install_at.reset();
  a.update_status = fmt::format("Could not launch the verified update installer: {}", error.full_text());
  a.updates_window_open = true;
  a.error_notice = a.update_status;
}

void run_update_schedule(DesktopApp& a, Instant now, UpdateLauncher& launcher) {
  // The test for now not lying before the start keeps a negative difference out of the comparison.
  // The limit of 1200 seconds is the 20 minutes named in the message.
  if (a.update_check_running && a.update_check_started_at && now >= *a.update_check_started_at &&
      now - *a.update_check_started_at >= kUpdateCheckTimeout) {
    // The worker thread is not stopped by this; only its channel is dropped, so a late answer
    // cannot stage anything in the record.
    end_check(a);
    a.update_state = 4;
    a.update_status =
        "Update check timed out after 20 minutes. The staged file was not installed; click Check now to retry.";
    a.updates_window_open = true;
    a.error_notice = a.update_status;
  }
  // States 2 and 3 hold back the automatic check, so that it does not replace an update that is
  // staged or being installed.
  if (a.prefs.setup_complete && !a.update_check_running && a.update_state != 2 && a.update_state != 3 &&
      now >= a.last_update_check_at && now - a.last_update_check_at >= kAutoUpdateCheckInterval) {
    spawn_update_check(a, false, now, launcher);
  }
  // A successful install ends the process, so only a failure comes back here. Its state change and
  // cleared due time make this a single attempt.
  if (a.update_state == 2 && a.update_install_at && now >= *a.update_install_at) {
    if (Status installed = install_staged_update(a, launcher); !installed.ok()) {
      show_install_failure(a, installed.error());
    }
  }
}

namespace {

Status launch_install_script(DesktopApp& a, UpdateLauncher& launcher, const std::filesystem::path& copy) {
  Result<std::filesystem::path> exe = launcher.current_executable();
  if (!exe.ok()) return std::move(exe).error().context("current exe unavailable");
  if (!exe->has_parent_path() || exe->parent_path().empty()) return Error("missing current exe dir");
  platform::FileOps& ops = platform::file_ops();
  std::filesystem::path config = locate_config_file(std::filesystem::path(a.prefs.config_path));
  // The resolved path is used when the system can give one; otherwise the located path is kept, so
  // this step cannot fail the install.
  if (Result<std::filesystem::path> full = platform::weakly_canonical(ops, config); full.ok()) config = *full;
  up::InstallPaths paths;
  paths.archive = copy;
  paths.root = up::install_root_of(*exe);
  paths.result_file = resolve_app_path(std::filesystem::path(up::kInstallResultFile));
  paths.executable = *exe;
  paths.config = config;
  paths.flag_file = resolve_app_path(std::filesystem::path(up::kPostUpdateFlagFile));
  paths.version = a.update_version;
  paths.wait_for_pid = platform::current_process_id();
  const std::filesystem::path script = resolve_app_path(std::filesystem::path(up::kInstallScriptFile));
  // The directory must exist before the write, and the script must be complete before the shell
  // opens it. The atomic write keeps a half-written script from being run.
  ORV_TRY(ops.create_directories(script.parent_path()));
  ORV_TRY(storage::write_state_file_atomic(script, up::install_script_text()));
  if (Status started = launcher.start_script(script, up::install_script_arguments(paths)); !started.ok()) {
    return std::move(started).error().context("spawn updater launcher");
  }
  return {};
}

}  // namespace

Status install_staged_update(DesktopApp& a, UpdateLauncher& launcher) {
  // Verification comes before any change to the record, so a bad file leaves mining and the state
  // as they were.
  ORV_ASSIGN_OR_RETURN(std::filesystem::path copy, verified_private_copy(a));
  a.update_state = 3;
  a.update_status = fmt::format("Installing ORV Rure {} and restarting...", a.update_version);
  // Mining is stopped and the settings are saved before the launch, because end_process gives no
  // later chance. A failed save is ignored and does not hold up the install.
  request_mining_stop(a, Clock::now());
  (void)save_gui_settings(a);
  // Without a running script nothing else will use the copy, so it is removed. The state is still
  // 3 at this point; the caller moves it on with show_install_failure.
  if (Status launched = launch_install_script(a, launcher, copy); !launched.ok()) {
    remove_private_copy(copy);
    return launched;
  }
  launcher.end_process();
  // Reached only with a launcher whose end_process returns, as a replacement in tests can.
  return {};
}

UpdatesWindowView updates_window_view(const DesktopApp& a, Instant now) {
  UpdatesWindowView view;
  view.current_version = fmt::format("Current version: {}", kAppVersion);
  if (std::string_view staged = trim_white_space(a.update_version); !staged.empty()) {
    view.downloaded = fmt::format("Latest downloaded version: {}", staged);
  }
  if (a.update_install_at && a.update_state == 2) {
    // A due time already passed shows 0, as a negative count would turn into a huge unsigned
    // number. Fractions are cut off: 14.9 seconds left shows 14s.
    const uint64_t left = now >= *a.update_install_at
                              ? 0
                              : static_cast<uint64_t>(
                                    std::chrono::duration_cast<std::chrono::seconds>(*a.update_install_at - now).count());
    view.countdown = fmt::format("Automatic install countdown: {}s", left);
  }
  view.offer_install = a.update_state == 2;
  return view;
}

// The state stays 2, so the window goes on offering the install; only the due time that the
// schedule waits for is gone.
void postpone_update_install(DesktopApp& a) { a.update_install_at.reset(); }

void set_auto_install_updates(DesktopApp& a, bool on) {
  if (a.prefs.auto_install_updates == on) return;
  a.prefs.auto_install_updates = on;
  a.prefs_dirty = true;
  // Turning the box on starts no countdown for an update already staged, because the due time is
  // set only when an answer arrives.
  if (!on) a.update_install_at.reset();
}

void choose_update_restart_mode(DesktopApp& a, MiningModeChoice mode) {
  if (a.prefs.start_mining_after_update_restart_mode == mode) return;
  a.prefs.start_mining_after_update_restart_mode = mode;
  a.prefs_dirty = true;
}

}  // namespace orv::desktop
