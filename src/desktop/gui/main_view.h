#pragma once
// The drawing root of ORV-Rure: the screen the record calls for, laid out in its panels (the
// header, the status strip, the mining side, the wallet columns and the live chain data), each
// drawn from the view records the pure builders make of the record.

#include "desktop/app/desktop_app.h"

namespace orv::desktop::gui {

class Toolkit;

void gui_app_ui(Toolkit& toolkit, DesktopApp& app, Instant now);

}  // namespace orv::desktop::gui
