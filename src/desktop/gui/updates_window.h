#pragma once
// The Updates window: versions, update settings, the update address, the updater's status
// and its countdown, and the Check now / Install & restart / Later / Close row.

#include "desktop/app/desktop_app.h"

namespace orv::desktop::gui {

struct Ui;

// The body of the window named by its open flag: false for the others.
bool draw_updates_window_body(Ui& ui, DesktopApp& app, bool DesktopApp::*open, bool& close_requested);

}  // namespace orv::desktop::gui
