#pragma once
// The left panel: the Mining controls with their sections.

#include "desktop/app/desktop_app.h"
#include "desktop/app/frame_logic.h"
#include "desktop/gui/panels.h"

namespace orv::desktop::gui {

struct Ui;

void draw_mining_controls(Ui& ui, DesktopApp& app, Instant now, FrameServices& services,
                          const SettingsPanelHooks& settings_hooks);

}  // namespace orv::desktop::gui
