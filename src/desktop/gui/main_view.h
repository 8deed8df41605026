#pragma once
// The drawing root of ORV-Rure: the screen the record calls for, laid out in its panels (the
// header, the status strip, the mining side, the wallet columns and the live chain data), each
// drawn from the view records the pure builders make of the record.

#include "desktop/app/desktop_app.h"

namespace orv::desktop {
class FrameServices;
}

namespace orv::desktop::gui {

class Toolkit;

// `services`: what the setup's and the settings' actions start (the snapshot reader, the node
// identity file), the same the frame logic uses.
void gui_app_ui(Toolkit& toolkit, DesktopApp& app, Instant now, FrameServices& services);

}  // namespace orv::desktop::gui
