// ORV-Rure: the desktop wallet and miner. The window shows what the application record holds:
// the loading screen while the first local view is awaited, the first-run setup until it is
// complete, then the main view.
//
// For checks of the window: "--screenshot PATH" saves frame "--frames N" (default 3) as a PNG
// and ends the program ("--keep-open" keeps it running until the window is closed or the
// process is asked to stop). "--snapshot-dump PATH" writes each applied wallet view there as
// JSON, for tests that compare it with what the node reports; "--no-snapshot-reader" starts no
// reader, so that the loading screen stays for a check of its look.

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/app_paths.h"
#include "desktop/app/create_app.h"
#include "desktop/app/explorer_links.h"
#include "desktop/app/frame_logic.h"
#include "desktop/app/frame_views.h"
#include "desktop/app/screen_rules.h"
#include "desktop/app/settings_saver.h"
#include "desktop/app/worker_starts.h"
#include "desktop/gui/assets.h"
#include "desktop/gui/image.h"
#include "desktop/gui/screens.h"
#include "desktop/gui/toolkit.h"
#include "storage/atomic_file.h"
#include "util/text.h"
#include "util/warning.h"

namespace desk = orv::desktop;
namespace gui = orv::desktop::gui;

namespace {

// The font comes from Debian's fonts-dejavu-core; without it the toolkit's own font is used.
constexpr std::string_view kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::atomic<bool> g_stop_requested{false};

void request_stop(int) { g_stop_requested.store(true); }

struct RunOptions {
  std::vector<std::string> args;  // handed to the application record
  std::optional<std::filesystem::path> screenshot;
  uint64_t frames = 3;
  bool keep_open = false;
  std::optional<std::filesystem::path> snapshot_dump;
  bool snapshot_reader = true;
};

orv::Result<RunOptions> parse_arguments(int argc, char** argv) {
  RunOptions options;
  options.args.assign(argv + 1, argv + argc);
  const std::vector<std::string>& args = options.args;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto value = [&]() -> orv::Result<std::string_view> {
      if (i + 1 >= args.size()) return orv::Error(fmt::format("{} needs a value", arg));
      return std::string_view(args[++i]);
    };
    if (arg == "--screenshot") {
      ORV_ASSIGN_OR_RETURN(auto path, value());
      if (path.empty()) return orv::Error("--screenshot needs a file path");
      options.screenshot = std::filesystem::path(path);
    } else if (arg == "--frames") {
      ORV_ASSIGN_OR_RETURN(auto count, value());
      auto parsed = orv::parse_u64(count);
      if (!parsed.ok() || *parsed == 0) {
        return orv::Error(fmt::format("--frames needs a positive whole number, not \"{}\"", count));
      }
      options.frames = *parsed;
    } else if (arg == "--snapshot-dump") {
      ORV_ASSIGN_OR_RETURN(auto path, value());
      if (path.empty()) return orv::Error("--snapshot-dump needs a file path");
      options.snapshot_dump = std::filesystem::path(path);
    } else if (arg == "--no-snapshot-reader") {
      options.snapshot_reader = false;
    } else if (arg == "--keep-open") {
      options.keep_open = true;
    } else if (arg == "--config") {
      // The application record takes the value; it is no switch of the window's own.
      if (i + 1 < args.size()) ++i;
    }
  }
  return options;
}

// What the record's construction needs of the window: the toolkit's theme and textures. The
// workers of the later parts of the program stay the defaults, which start nothing.
class WindowServices : public desk::DesktopServices {
 public:
  WindowServices(gui::Toolkit& toolkit, bool snapshot_reader) : toolkit_(toolkit), snapshot_reader_(snapshot_reader) {}
  void apply_theme(desk::DesktopApp&, desk::GuiTheme theme) override { toolkit_.apply_theme(theme); }
  void load_look(desk::DesktopApp& app) override { gui::load_record_images(toolkit_.uploader(), app); }
  void start_wallet_snapshot_reader(desk::DesktopApp& app) override {
    if (snapshot_reader_) desk::start_wallet_snapshot_reader(app, desk::Clock::now(), desk::thread_reader_spawn());
  }

 private:
  gui::Toolkit& toolkit_;
  bool snapshot_reader_;
};

// The frame logic's services of the window: the program's own, and the test dump.
class WindowFrameServices : public desk::FrameServices {
 public:
  WindowFrameServices(std::optional<std::filesystem::path> dump, bool snapshot_reader)
      : dump_(std::move(dump)), snapshot_reader_(snapshot_reader) {}
  void start_wallet_snapshot_reader(desk::DesktopApp& app, desk::Instant now) override {
    if (snapshot_reader_) desk::FrameServices::start_wallet_snapshot_reader(app, now);
  }
  void snapshot_applied(const desk::DesktopApp& app) override {
    if (!dump_) return;
    orv::storage::AtomicWriteOptions options;
    auto written = orv::storage::write_file_atomic(*dump_, options, desk::wallet_snapshot_json(app.snapshot));
    if (!written.ok()) orv::warn(fmt::format("could not write the snapshot dump: {}", written.error().full_text()));
  }

 private:
  std::optional<std::filesystem::path> dump_;
  bool snapshot_reader_;
};

// A settings file that cannot be written is said once on standard error; the error line shows
// it while the saver keeps retrying.
void save_settings(desk::DesktopApp& app, desk::SettingsSaver& saver, bool closing) {
  if (saver.save(app, desk::Clock::now(), closing) && app.error_notice) orv::warn(*app.error_notice);
}

// The screenshot of the frame asked for, then the end of the run unless it stays open.
void capture_frame(gui::Toolkit& toolkit, const RunOptions& run, orv::Status& outcome) {
  if (!run.screenshot) return;
  if (toolkit.frame_number() < run.frames) {
    toolkit.request_repaint();
  } else if (toolkit.frame_number() == run.frames) {
    toolkit.request_screenshot(*run.screenshot, [&run, &outcome, &toolkit](const orv::Status& saved) {
      outcome = saved;
      if (saved.ok()) {
        fmt::print("screenshot saved: {}\n", run.screenshot->string());
        std::fflush(stdout);
      }
      if (!saved.ok() || !run.keep_open) toolkit.request_close();
    });
  }
}

void draw_app(gui::Toolkit& toolkit, desk::DesktopApp& app) {
  const desk::Instant now = desk::Clock::now();
  const bool dark = toolkit.dark_mode();
  gui::FrameDrawers drawers;
  drawers.loading = [&](gui::Toolkit& tk, const gui::Area& area) {
    gui::draw_loading_screen(tk, area, desk::loading_view(app, now));
  };
  drawers.header = [&](gui::Toolkit& tk, const gui::Area& area) {
    const desk::HeaderView view = desk::header_view(app, dark);
    const gui::HeaderClicks clicks = gui::draw_header_bar(tk, area, view);
    if (clicks.updates) app.updates_window_open = true;
    if (clicks.explorer) desk::open_explorer_url(view.explorer_url);
  };
  drawers.status_strip = [&](gui::Toolkit& tk, const gui::Area& area) {
    gui::draw_status_strip(tk, area, desk::status_strip_view(app, dark, now));
  };
  drawers.setup = [&](gui::Toolkit& tk, const gui::Area& area) {
    gui::draw_setup_overlay(tk, area, desk::setup_wizard_view(app));
  };
  gui::PanelWidths widths;
  widths.right = desk::wallet_panel_widths(app.balances_collapsed, app.activity_collapsed).panel;
  gui::draw_frame_root(toolkit, desk::choose_screen(app), widths, drawers);
}

orv::Status run_gui(const RunOptions& run) {
  gui::WindowOptions options;
  options.app_name = std::string(desk::kAppName);
  options.title = fmt::format("{} {}", desk::kAppName, desk::kAppVersion);
  if (auto logo = desk::read_asset_file("assets/orvex-coin-logo.png")) {
    options.icon = gui::decode_image(*logo);
  }
  options.memory_path = desk::toolkit_memory_path();
  options.font_path = std::string(kFontPath);

  orv::Status screenshot_status;
  auto creator = [&](gui::Toolkit& toolkit) {
    WindowServices services(toolkit, run.snapshot_reader);
    desk::CreateAppOptions create;
    create.args = run.args;
    auto app = std::make_shared<desk::DesktopApp>(desk::create_app(services, create));
    auto settings_saver = std::make_shared<desk::SettingsSaver>();
    auto frame_services = std::make_shared<WindowFrameServices>(run.snapshot_dump, run.snapshot_reader);
    gui::FrameHooks hooks;
    hooks.logic = [app, settings_saver, frame_services, &run, &screenshot_status](gui::Toolkit& toolkit) {
      if (g_stop_requested.load()) toolkit.request_close();
      const desk::Instant now = desk::Clock::now();
      desk::gui_app_logic(*app, *frame_services, now);
      if (desk::toolkit_memory_save_due(app->toolkit_memory_saved_at, now)) {
        toolkit.save_memory();
        app->toolkit_memory_saved_at = now;
      }
      save_settings(*app, *settings_saver, false);
      capture_frame(toolkit, run, screenshot_status);
    };
    hooks.draw = [app](gui::Toolkit& toolkit) { draw_app(toolkit, *app); };
    hooks.close = [app, settings_saver](gui::Toolkit&) { save_settings(*app, *settings_saver, true); };
    return hooks;
  };
  ORV_TRY(gui::run_window(options, creator));
  return screenshot_status;
}

}  // namespace

int main(int argc, char** argv) {
  auto run = parse_arguments(argc, argv);
  if (!run.ok()) {
    fmt::print(stderr, "Error: {}\n", run.error().full_text());
    return 1;
  }
  std::signal(SIGTERM, request_stop);
  std::signal(SIGINT, request_stop);
  const orv::Status result = run_gui(*run);
  if (!result.ok()) {
    fmt::print(stderr, "Error: {}\n", result.error().full_text());
    return 1;
  }
  return 0;
}
