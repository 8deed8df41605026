// ORV-Rure: the desktop wallet and miner. Until the application record drives the screen
// choice, "--screen loading|setup|main" picks the screen; "--screenshot PATH" saves frame
// "--frames N" (default 3) as a PNG and ends the program ("--keep-open" keeps it running
// until the window is closed or the process is asked to stop).

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui/assets.h"
#include "desktop/gui/image.h"
#include "desktop/gui/screens.h"
#include "desktop/gui/toolkit.h"
#include "util/text.h"

namespace gui = orv::desktop::gui;

namespace {

constexpr std::string_view kAppName = "Orvex Coin Rure";
constexpr std::string_view kVersion = "v1.8.6";
// The font comes from Debian's fonts-dejavu-core; without it the toolkit's own font is used.
constexpr std::string_view kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::atomic<bool> g_stop_requested{false};

void request_stop(int) { g_stop_requested.store(true); }

struct RunOptions {
  gui::Screen screen = gui::Screen::kSetupWizard;
  std::optional<std::filesystem::path> screenshot;
  uint64_t frames = 3;
  bool keep_open = false;
};

orv::Result<RunOptions> parse_arguments(int argc, char** argv) {
  RunOptions options;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    auto value = [&]() -> orv::Result<std::string_view> {
      if (i + 1 >= args.size()) return orv::Error(fmt::format("{} needs a value", arg));
      return args[++i];
    };
    if (arg == "--screen") {
      ORV_ASSIGN_OR_RETURN(auto name, value());
      if (name == "loading") {
        options.screen = gui::Screen::kLoading;
      } else if (name == "setup") {
        options.screen = gui::Screen::kSetupWizard;
      } else if (name == "main") {
        options.screen = gui::Screen::kMain;
      } else {
        return orv::Error(fmt::format("unknown screen \"{}\" (loading, setup or main)", name));
      }
    } else if (arg == "--screenshot") {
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
    } else if (arg == "--keep-open") {
      options.keep_open = true;
    } else if (arg == "--config") {
      // The node configuration belongs to the application record; its value is skipped here.
      if (i + 1 < args.size()) ++i;
    }
  }
  return options;
}

std::filesystem::path layout_memory_path() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    return std::filesystem::path(config) / "orvex-coin" / "orv-rure-layout.ini";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path(home) / ".config" / "orvex-coin" / "orv-rure-layout.ini";
  }
  return {};
}

// What the screens show until the application record fills their views.
struct ShellApp {
  gui::DesktopImages images;
  gui::IconCache icons;
  gui::LoadingView loading;
  gui::HeaderView header;
  gui::StatusStripView status;
  gui::SetupWizardView setup;
};

std::unique_ptr<ShellApp> make_shell_app(gui::Toolkit& toolkit, const gui::AssetSearch& search,
                                         gui::Screen screen) {
  auto app = std::make_unique<ShellApp>();
  app->images = gui::load_desktop_images(toolkit.uploader(), search);
  app->icons = gui::load_icon_cache(toolkit.uploader(), search);

  app->loading.status_line =
      "Loading the local wallet and chain view; waiting for the first completed read.";
  app->loading.catch_up_line = "discovering official/peer tip";
  app->loading.version = std::string(kVersion);
  app->loading.logo = app->images.orv_logo;
  app->loading.banner = app->images.opening_banner;

  app->header.version_line = std::string(kVersion);
  app->header.chip_text = "IDLE";
  app->header.logo = app->images.orv_logo;

  app->status.status_text = screen == gui::Screen::kSetupWizard ? "Setup wizard ready." : "Ready.";

  app->setup.intro =
      "Choose the network, the wallet and how mining starts. Nothing reaches the network "
      "before the setup is complete.";
  app->setup.panels = {
      {"1. Network and node", {"Configuration file: config/mainnet.toml",
                               "The embedded node starts on mainnet and testnet only."}},
      {"2. Wallet", {"A local wallet is created in the node's data directory.",
                     "Its keys never leave this computer."}},
      {"3. Mining", {"Payout address: not set", "Start mining when the program opens: off"}},
  };
  return app;
}

orv::Status run_gui(const RunOptions& run) {
  const gui::AssetSearch search = gui::program_asset_search({});
  gui::WindowOptions options;
  options.app_name = std::string(kAppName);
  options.title = fmt::format("{} {}", kAppName, kVersion);
  if (auto logo = gui::read_asset_file("assets/orvex-coin-logo.png", search)) {
    options.icon = gui::decode_image(*logo);
  }
  options.memory_path = layout_memory_path();
  options.font_path = std::string(kFontPath);
  options.theme = gui::ThemePreference::kDark;

  orv::Status screenshot_status;
  auto creator = [&](gui::Toolkit& toolkit) {
    std::shared_ptr<ShellApp> app = make_shell_app(toolkit, search, run.screen);
    gui::FrameHooks hooks;
    hooks.logic = [&run, &screenshot_status](gui::Toolkit& toolkit) {
      if (g_stop_requested.load()) toolkit.request_close();
      if (!run.screenshot) return;
      if (toolkit.frame_number() < run.frames) {
        toolkit.request_repaint();
      } else if (toolkit.frame_number() == run.frames) {
        toolkit.request_screenshot(*run.screenshot, [&run, &screenshot_status,
                                                     &toolkit](const orv::Status& saved) {
          screenshot_status = saved;
          if (saved.ok()) {
            fmt::print("screenshot saved: {}\n", run.screenshot->string());
            std::fflush(stdout);
          }
          if (!saved.ok() || !run.keep_open) toolkit.request_close();
        });
      }
    };
    hooks.draw = [app, &run](gui::Toolkit& toolkit) {
      gui::FrameDrawers drawers;
      drawers.loading = [&](gui::Toolkit& tk, const gui::Area& area) {
        gui::draw_loading_screen(tk, area, app->loading);
      };
      drawers.header = [&](gui::Toolkit& tk, const gui::Area& area) {
        gui::draw_header_bar(tk, area, app->header);
      };
      drawers.status_strip = [&](gui::Toolkit& tk, const gui::Area& area) {
        gui::draw_status_strip(tk, area, app->status);
      };
      drawers.setup = [&](gui::Toolkit& tk, const gui::Area& area) {
        gui::draw_setup_overlay(tk, area, app->setup);
      };
      gui::draw_frame_root(toolkit, run.screen, gui::PanelWidths{}, drawers);
    };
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
