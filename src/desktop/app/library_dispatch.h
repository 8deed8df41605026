#pragma once
// The Library on the GUI thread: starting the index loader under its rate rule, what the
// drawing root does with the request the window returned (refuse it while an action runs,
// load an Edit's target into the form on its first press, or publish it through a new
// worker), and the Create view's cached fee preview.

#include <functional>

#include "config/config.h"
#include "desktop/app/desktop_app.h"
#include "desktop/app/protocol_spawns.h"
#include "util/result.h"

namespace orv::desktop {

void start_library_index_loader(DesktopApp& app, Instant now, bool force, const ProtocolSpawns& spawns);

void dispatch_library_action(DesktopApp& app, const LibraryActionRequest& request, Instant now,
                             const ProtocolSpawns& spawns);

// The preview line for the form's texts; the configuration is read only when the key (path,
// title, category, body length and hash) changed.
const std::string& library_fee_preview(DesktopApp& app, const std::function<Result<config::Config>()>& load_config);

}  // namespace orv::desktop
