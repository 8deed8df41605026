#pragma once
// A stop of the running mining plan asked for by the user or the updater.

#include "desktop/app/desktop_app.h"

namespace orv::desktop {

// Sets the plan's stop flag and forgets the plan, its restart and its resume.
void request_mining_stop(DesktopApp& app);

}  // namespace orv::desktop
