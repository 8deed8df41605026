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
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/program_exit.h"
#include "desktop/data/embedded_node.h"
#include "desktop/gui/rure_app.h"
#include "desktop/gui/toolkit.h"
#include "util/text.h"

namespace desk = orv::desktop;
namespace gui = orv::desktop::gui;

namespace {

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

orv::Status run_gui(const RunOptions& run) {
  orv::Status screenshot_status;
  std::unique_ptr<gui::RureApp> rure;
  auto creator = [&](gui::Toolkit& toolkit) {
    gui::RureAppOptions options;
    options.args = run.args;
    options.snapshot_dump = run.snapshot_dump;
    options.snapshot_reader = run.snapshot_reader;
    rure = std::make_unique<gui::RureApp>(toolkit, options);
    gui::FrameHooks hooks = rure->hooks();
    hooks.logic = [logic = hooks.logic, &run, &screenshot_status](gui::Toolkit& toolkit) {
      if (g_stop_requested.load()) toolkit.request_close();
      logic(toolkit);
      capture_frame(toolkit, run, screenshot_status);
    };
    return hooks;
  };
  ORV_TRY(gui::run_window(gui::rure_window_options(), creator));
  rure.reset();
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
  desk::install_embedded_node_environment();
  const orv::Status result = run_gui(*run);
  if (!result.ok()) fmt::print(stderr, "Error: {}\n", result.error().full_text());
  return desk::finish_program(result.ok() ? 0 : 1);
}
