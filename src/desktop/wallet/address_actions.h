#pragma once
// Adding an ORV key to the node's local wallet from the desktop program: a fresh random key
// (on a worker) or a pasted secret (on the GUI thread). Keys are always stored sealed, and the
// wallet file is changed under its lock from read to save, so that two changes at once (here,
// in orvd or in the embedded node) both survive.

#include <string>
#include <string_view>

#include "desktop/base/channel.h"
#include "desktop/base/gui_types.h"
#include "desktop/wallet/send_worker.h"
#include "util/result.h"

namespace orv::desktop {

inline constexpr std::string_view kCreatedKeyLabel = "gui-miner";
inline constexpr std::string_view kImportedKeyLabel = "imported-gui-key";

// The new key's address. Without the user's confirmation that keys may be kept in the local
// wallet (or the configuration's permission) nothing is made.
Result<std::string> create_gui_address(const NodeConfigSource& source, bool confirmed);
// The imported key's address; the label blank (after trimming) stores as "imported-gui-key".
Result<std::string> import_gui_key(const NodeConfigSource& source, std::string_view label,
                                   std::string_view secret_hex);

// Thread body: one address or one error text.
void run_create_address_worker(Sender<WorkerOutcome<std::string>> out, NodeConfigSource source, bool confirmed);

}  // namespace orv::desktop
