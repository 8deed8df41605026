#pragma once
// The ORV-Rure application as the window hosts it: the record built by create_app with the
// window's services, the per-frame logic, the settings saves and the drawing root. The program
// itself and the test driver host the same object, so a driven window runs the program's own
// construction, frame logic and drawing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/desktop_app.h"
#include "desktop/gui/toolkit.h"

namespace orv::desktop::gui {

struct RureAppOptions {
  std::vector<std::string> args;  // the program arguments after its name
  // Each applied wallet view is written there as JSON (for tests that compare it with orvd).
  std::optional<std::filesystem::path> snapshot_dump;
  // False: no snapshot reader starts, so the loading screen stays.
  bool snapshot_reader = true;
};

// The window of ORV-Rure: title, class, icon, fonts, toolkit memory.
WindowOptions rure_window_options();

class RureApp {
 public:
  // Builds the record inside the open window (textures need its renderer).
  RureApp(Toolkit& toolkit, const RureAppOptions& options);
  ~RureApp();
  RureApp(const RureApp&) = delete;
  RureApp& operator=(const RureApp&) = delete;

  // The frame operations: logic (the frame table, memory and settings saves), draw, close.
  FrameHooks hooks();
  DesktopApp& app();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orv::desktop::gui
