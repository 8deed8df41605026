#pragma once
// The address manager's actions on the GUI thread: creating a local address on a worker,
// importing a pasted secret, and the import window's lifetime (its secret never outlives it).

#include <functional>

#include "desktop/app/desktop_app.h"
#include "desktop/wallet/address_actions.h"
#include "util/result.h"

namespace orv::desktop {

using AddressSpawn = std::function<Status(Sender<WorkerOutcome<std::string>>, NodeConfigSource, bool confirmed)>;
AddressSpawn thread_address_spawn();

// One worker at a time.
void start_create_address(DesktopApp& app, const AddressSpawn& spawn);
// After a key was added: it becomes the payout address (saved), the node identity file is
// rewritten and the wallet view re-read.
using AfterNewKey = std::function<void(DesktopApp&)>;
// "Import": needs the confirmation first; a success clears the secret from the field.
void import_private_key(DesktopApp& app, const AfterNewKey& after);
void open_import_key_window(DesktopApp& app);
// Closing the window clears the secret typed into it.
void close_import_key_window(DesktopApp& app);

}  // namespace orv::desktop
