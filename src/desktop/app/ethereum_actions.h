#pragma once
// What the Ethereum wallet section, the Ethereum send window, the vault window and the balance
// rows do on the GUI thread: edit and save the wallet book, start the three Ethereum workers
// with copies of what they need, and apply their single answers in the frame steps.

#include <functional>
#include <string>

#include "desktop/app/desktop_app.h"
#include "desktop/external/ethereum_assets.h"
#include "desktop/external/ethereum_workers.h"

namespace orv::desktop {

// Starts `job` on a new unnamed thread; fails when no thread could be had.
using EthereumSpawn = std::function<Status(std::function<void()> job)>;
EthereumSpawn thread_ethereum_spawn();

// The twelve contract settings of the preferences, in their file order.
StableContractSettings stable_contract_settings(const GuiPrefs& prefs);

// The book to "data/ethereum-wallets.json": "Ethereum wallet book saved locally." in the
// section's status, or "Ethereum wallet save failed: {}" in the error notice.
void save_ethereum_wallets(DesktopApp& app);
// Create / Import of the wallet section; the pasted key is cleared on every outcome.
void create_ethereum_wallet(DesktopApp& app, const EthereumSpawn& spawn);
void import_ethereum_wallet(DesktopApp& app, const EthereumSpawn& spawn);
// A different wallet chosen: saved and refreshed. Choosing the selected one does nothing.
void select_ethereum_wallet(DesktopApp& app, uint64_t index, const EthereumSpawn& spawn);

// Nothing while one runs or without wallets.
void start_ethereum_balance_refresh(DesktopApp& app, const EthereumSpawn& spawn);
// A refresh is due: wallets exist, none runs, and 45 s have passed since the last success; after
// a failure not before its retry instant (45 s, doubling per further failure, at most 300 s).
bool ethereum_refresh_due(const DesktopApp& app, Instant now);
std::chrono::seconds ethereum_refresh_retry_delay(uint32_t failures);

// The send window for `asset`: state form, status and hashes cleared, a blank amount "0".
void open_ethereum_send_window(DesktopApp& app, EthereumAsset asset);
// Checks the form and starts the send worker, or fails with the form's text.
void submit_ethereum_send(DesktopApp& app, const EthereumSpawn& spawn);
// The rows a Submit would send, or the form's error text.
Result<std::vector<EthereumSendRow>> ethereum_send_rows_to_send(const DesktopApp& app);

// The vault window in melt or mint mode for the reference token of `asset`.
void open_vault_window(DesktopApp& app, bool melt, EthereumAsset asset);
void submit_vault(DesktopApp& app, const EthereumSpawn& spawn);
// The reference token of the vault window, and the own token of its family.
EthereumAsset vault_reference(const DesktopApp& app);
std::string vault_own_ticker(const DesktopApp& app);

}  // namespace orv::desktop
