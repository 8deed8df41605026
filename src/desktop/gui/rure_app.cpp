#include "desktop/gui/rure_app.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "desktop/app/create_app.h"
#include "desktop/app/frame_logic.h"
#include "desktop/app/gpu_list.h"
#include "util/environment.h"
#include "desktop/app/settings_saver.h"
#include "desktop/app/worker_starts.h"
#include "desktop/base/app_paths.h"
#include "desktop/gui/assets.h"
#include "desktop/gui/image.h"
#include "desktop/gui/main_view.h"
#include "desktop/gui/sdl_sound.h"
#include "storage/atomic_file.h"
#include "util/warning.h"

namespace orv::desktop::gui {
namespace {

// Fonts from Debian: fonts-dejavu-core for the text (Latin, Greek, arrows, bullets) and the
// fixed-width hashes, fonts-wqy-microhei for the scripts DejaVu lacks (the Chinese, Japanese
// and Korean language names). A missing one is skipped; without the first the toolkit's own
// font is used.
constexpr std::string_view kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr std::string_view kMonospaceFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr std::string_view kFallbackFontPath = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// What the record's construction needs of the window: the toolkit's theme and textures. The
// workers of the later parts of the program stay the defaults, which start nothing.
class WindowServices : public DesktopServices {
 public:
  WindowServices(Toolkit& toolkit, bool snapshot_reader) : toolkit_(toolkit), snapshot_reader_(snapshot_reader) {}
  void apply_theme(DesktopApp&, GuiTheme theme) override { toolkit_.apply_theme(theme); }
  void load_look(DesktopApp& app) override { load_record_images(toolkit_.uploader(), app); }
  std::vector<std::string> list_opencl_gpus() override { return detected_opencl_gpus(); }
  void start_wallet_snapshot_reader(DesktopApp& app) override {
    if (snapshot_reader_) desktop::start_wallet_snapshot_reader(app, Clock::now(), thread_reader_spawn());
  }

 private:
  Toolkit& toolkit_;
  bool snapshot_reader_;
};

// The frame logic's services of the window: the program's own, and the test dump.
class WindowFrameServices : public FrameServices {
 public:
  WindowFrameServices(Toolkit& toolkit, std::optional<std::filesystem::path> dump, bool snapshot_reader)
      : toolkit_(toolkit), dump_(std::move(dump)), snapshot_reader_(snapshot_reader) {}
  void apply_theme(DesktopApp&, GuiTheme theme) override { toolkit_.apply_theme(theme); }
  void request_redraw_after(std::chrono::milliseconds delay) override { toolkit_.request_repaint_after(delay); }
  void start_wallet_snapshot_reader(DesktopApp& app, Instant now) override {
    if (snapshot_reader_) FrameServices::start_wallet_snapshot_reader(app, now);
  }
  void snapshot_applied(const DesktopApp& app) override {
    if (!dump_) return;
    storage::AtomicWriteOptions options;
    auto written = storage::write_file_atomic(*dump_, options, wallet_snapshot_json(app.snapshot));
    if (!written.ok()) warn(fmt::format("could not write the snapshot dump: {}", written.error().full_text()));
  }

 private:
  Toolkit& toolkit_;
  std::optional<std::filesystem::path> dump_;
  bool snapshot_reader_;
};

// A settings file that cannot be written is said once on standard error; the error line shows
// it while the saver keeps retrying.
void save_settings(DesktopApp& app, SettingsSaver& saver, bool closing) {
  if (saver.save(app, Clock::now(), closing) && app.error_notice) warn(*app.error_notice);
}

}  // namespace

struct RureApp::State {
  DesktopApp app;
  SettingsSaver saver;
  WindowFrameServices frame_services;
  State(Toolkit& toolkit, DesktopApp record, const RureAppOptions& options)
      : app(std::move(record)), frame_services(toolkit, options.snapshot_dump, options.snapshot_reader) {}
};

WindowOptions rure_window_options() {
  WindowOptions options;
  options.app_name = std::string(kAppName);
  options.title = fmt::format("{} {}", kAppName, kAppVersion);
  if (auto logo = read_asset_file("assets/orvex-coin-logo.png")) options.icon = decode_image(*logo);
  options.memory_path = toolkit_memory_path();
  options.font_path = std::filesystem::path(kFontPath);
  options.monospace_font_path = std::filesystem::path(kMonospaceFontPath);
  options.fallback_font_path = std::filesystem::path(kFallbackFontPath);
  return options;
}

RureApp::RureApp(Toolkit& toolkit, const RureAppOptions& options) {
  // Before construction, whose sound preparation opens the three files.
  install_sdl_sound_backend();
  WindowServices services(toolkit, options.snapshot_reader);
  CreateAppOptions create;
  create.args = options.args;
  state_ = std::make_shared<State>(toolkit, create_app(services, create), options);
}

RureApp::~RureApp() = default;

DesktopApp& RureApp::app() { return state_->app; }

FrameHooks RureApp::hooks() {
  FrameHooks hooks;
  std::shared_ptr<State> state = state_;
  hooks.logic = [state](Toolkit& toolkit) {
    const Instant now = Clock::now();
    gui_app_logic(state->app, state->frame_services, now);
    if (toolkit_memory_save_due(state->app.toolkit_memory_saved_at, now)) {
      toolkit.save_memory();
      state->app.toolkit_memory_saved_at = now;
    }
    save_settings(state->app, state->saver, false);
  };
  hooks.draw = [state](Toolkit& toolkit) { gui_app_ui(toolkit, state->app, Clock::now(), state->frame_services); };
  hooks.close = [state](Toolkit&) { save_settings(state->app, state->saver, true); };
  return hooks;
}

}  // namespace orv::desktop::gui
