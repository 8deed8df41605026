#pragma once
// The address manager's actions on the GUI thread: creating a local address on a worker,
// importing a pasted secret, the import window's lifetime (its secret never outlives it), the
// wallet default as payout address, and how long the Address QR popup stays.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
// "Use ORV wallet default": the snapshot's default address becomes the payout address (saved,
// then `after`), or the error notice says there is none yet.
void use_wallet_default_address(DesktopApp& app, const AfterNewKey& after);

// How long the Address QR popup outlives the last frame its button was hovered.
inline constexpr std::chrono::seconds kAddressQrLinger{1};
// A QR button hovered this frame: the popup shows `address` until a second from now.
void hover_address_qr_button(DesktopApp& app, std::string_view address, Instant now);
// The text the Address QR popup shows this frame (trimmed; `fallback` when the hovered text
// is blank), or nothing; a passed deadline clears the popup's state.
std::optional<std::string> address_qr_popup_text(DesktopApp& app, Instant now, std::string_view fallback);

}  // namespace orv::desktop
