#pragma once
// What the window shows each frame: the drawing root lays out the screen the application chose
// and calls one drawer per area; the drawers here draw the loading screen, the header, the
// status strip and the first-run setup from the view records the application fills. Drawing
// keeps no state: every frame is drawn from its inputs.

#include <functional>

#include "desktop/app/frame_views.h"
#include "desktop/app/screen_rules.h"
#include "desktop/app/setup_wizard.h"

namespace orv::desktop::gui {

class Toolkit;
struct Ui;

// A rectangle of the window in points.
struct Area {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

// One drawer per area; each draws into the toolkit region that is current when it is called,
// which covers `area`. An empty drawer leaves its area blank.
struct FrameDrawers {
  std::function<void(Toolkit&, const Area&)> loading;
  std::function<void(Toolkit&, const Area&)> header;
  std::function<void(Toolkit&, const Area&)> status_strip;
  std::function<void(Toolkit&, const Area&)> setup;
  std::function<void(Toolkit&, const Area&)> left_panel;
  std::function<void(Toolkit&, const Area&)> right_panel;
  std::function<void(Toolkit&, const Area&)> central;
  // The movable windows, drawn after the panels of the main view only.
  std::function<void(Toolkit&)> windows;
};

// Widths of the main view's side panels in points: the left panel's and the right (wallet
// columns) panel's, as the screen rules give them.
struct PanelWidths {
  float left = header_layout::kLeftPanelWidth;
  float right = 0;
};

// Lays the window out for `screen` and calls the drawers: the loading screen fills the window;
// otherwise the header spans the top and the status strip the bottom, and between them the
// setup fills the rest, or the left, right and central panels do, followed by the windows.
// None of the panels can be resized by the user.
void draw_frame_root(Toolkit& toolkit, Screen screen, const PanelWidths& widths,
                     const FrameDrawers& drawers);

// The start-up screen: banner (or logo and title), version, status line, the large progress
// bar with its percentage, and the catch-up line, in one centred column.
void draw_loading_screen(Toolkit& toolkit, const Area& area, const LoadingView& view);

// Which of the header's buttons were pressed this frame.
struct HeaderClicks {
  bool updates = false;
  bool explorer = false;
};
// The explorer link opens its page itself; the updates click is the caller's.
HeaderClicks draw_header_bar(Ui& ui, const Area& area, const HeaderView& view);

void draw_status_strip(Toolkit& toolkit, const Area& area, const StatusStripView& view);

// The first-run setup in a scroll area filling `area`: title, subtitle, then one framed group
// with the steps and the row of the two actions, whose clicks are the caller's.
struct SetupClicks {
  bool start = false;
  bool reset = false;
};
SetupClicks draw_setup_overlay(Ui& ui, const Area& area, const SetupWizardView& view);

}  // namespace orv::desktop::gui
