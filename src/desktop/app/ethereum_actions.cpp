/*
 * Edits the Ethereum wallet book and turns the send and vault forms into requests for background
 * workers. A worker start copies what the job needs into a request, stores the receiving end of a
 * new channel in DesktopApp, sets the in-progress state and only then hands the job to the
 * spawner. The job gets the request and the sender but no reference to DesktopApp; the frame steps
 * poll the channel and write the outcome back. Create, import and select change the book first,
 * then save it, then ask for a balance refresh of the wallet now selected.
 */
#include "desktop/app/ethereum_actions.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/app/periodic_services.h"
#include "desktop/base/app_paths.h"
#include "desktop/base/detached.h"
#include "desktop/base/formatters.h"
#include "desktop/external/ethereum_keys.h"
#include "desktop/external/ethereum_wallet_book.h"
#include "util/clock.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

using std::chrono::seconds;

constexpr seconds kEthereumRefreshEvery = kEthereumRefreshInterval;
constexpr seconds kEthereumRetryCeiling{300};

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The pasted key never outlives the click that used it.
void wipe(std::string& secret) {
  // Must come before clear(): afterwards the range is empty and the fill would overwrite nothing.
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

uint64_t unix_now() {
  const int64_t secs = wall_clock()->now_unix_secs();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // timestamp.
  return secs < 0 ? 0 : uint64_t(secs);
}

std::string wallet_label(const DesktopApp& app) {
  std::string label = trimmed(app.eth_wallet_label);
  return label.empty() ? "Ethereum wallet" : label;
}

// Changes the book in memory only, so the caller has to save it. The entry keeps its own hex copy
// of the key, which is why callers can zero the secret right afterwards.
void add_wallet(DesktopApp& app, const EthSecret& secret, const std::string& address) {
  EthereumWalletEntry entry;
  entry.address = address;
  entry.private_key_hex = hex_encode(secret.data(), secret.size());
  entry.label = wallet_label(app);
  entry.created_unix = unix_now();
  app.eth_book.wallets.push_back(std::move(entry));
  // The new wallet becomes the selected one, so the refresh its callers start next reads this
  // address. The size is at least 1 after the push, so the subtraction cannot wrap.
  app.eth_book.selected_index = app.eth_book.wallets.size() - 1;
}

// Goes from the reference asset to its family row, and from that row to the family's own asset,
// whose ticker is returned.
std::string ethereum_own_ticker(EthereumAsset reference) {
  return std::string(ethereum_asset_ticker(stable_family(ethereum_asset_family(reference)).own));
}

}  // namespace

EthereumSpawn thread_ethereum_spawn() {
  return [](std::function<void()> job) { return spawn_detached(std::move(job)); };
}

// Filled by position, in three groups of four: two reference overrides, then the own token and its
// vault. The order has to match the fields of StableContractSettings, as a swapped pair of the
// same type would still compile and put an address in the wrong role.
StableContractSettings stable_contract_settings(const GuiPrefs& p) {
  return {p.eth_usdt_contract_override, p.eth_usdc_contract_override, p.eth_usdv_token_contract,
          p.eth_usdv_vault_contract,    p.eth_eurc_contract_override, p.eth_eurs_contract_override,
          p.eth_eurv_token_contract,    p.eth_eurv_vault_contract,    p.eth_paxg_contract_override,
          p.eth_xaut_contract_override, p.eth_xauv_token_contract,    p.eth_xauv_vault_contract};
}

// ---- The wallet book ----------------------------------------------------------------------

void save_ethereum_wallets(DesktopApp& app) {
  const std::filesystem::path path = resolve_app_path(std::filesystem::path(kEthereumWalletBookFile));
  // Blocks every save through this function while the flag is set, so the unread file on disk is
  // not overwritten by the book in memory. Changes made meanwhile stay in memory only.
  if (app.eth_book_save_blocked) {
    app.error_notice = fmt::format(
        "Ethereum wallet save failed: {} could not be read at start and could not be kept aside; it is not "
        "replaced so that the wallets in it are not lost. Move it away and restart.",
        path.string());
    return;
  }
  Status saved = write_ethereum_wallet_book_file(path, app.eth_book);
  if (saved.ok()) {
    app.ethereum_wallet_status = "Ethereum wallet book saved locally.";
  } else {
    app.error_notice = fmt::format("Ethereum wallet save failed: {}", saved.error().full_text());
  }
}

void create_ethereum_wallet(DesktopApp& app, const EthereumSpawn& spawn) {
  Result<EthSecret> secret = generate_ethereum_secret();
  // When key generation failed, its error is passed on as the address result, so the single check
  // below covers both steps.
  Result<std::string> address = secret.ok() ? ethereum_address_from_secret(*secret) : Result<std::string>(secret.error());
  if (!address.ok()) {
    app.error_notice = "Ethereum wallet create failed: " + address.error().full_text();
    if (secret.ok()) secret->fill(0);
    return;
  }
  add_wallet(app, *secret, *address);
  secret->fill(0);
  save_ethereum_wallets(app);
  // Written after the save, which puts its own text into the same status field on success. A save
  // failure goes to error_notice instead and is not overwritten here.
  app.ethereum_wallet_status =
      fmt::format("Created Ethereum wallet {}. Back up the local wallet file before using real funds.", *address);
  start_ethereum_balance_refresh(app, spawn);
}

void import_ethereum_wallet(DesktopApp& app, const EthereumSpawn& spawn) {
  if (trim_white_space(app.eth_wallet_key_input).empty()) {
    // Input made only of white space is still wiped, since it counts as blank but is not an empty
    // string.
    wipe(app.eth_wallet_key_input);
    app.ethereum_wallet_status = "Paste an Ethereum private key first.";
    return;
  }
  Result<EthSecret> secret = parse_ethereum_private_key(app.eth_wallet_key_input);
  // Wiped straight after parsing and ahead of any branch, so a rejected key and a duplicate leave
  // the input as empty as a successful import does.
  wipe(app.eth_wallet_key_input);
  Result<std::string> address = secret.ok() ? ethereum_address_from_secret(*secret) : Result<std::string>(secret.error());
  if (!address.ok()) {
    if (secret.ok()) secret->fill(0);
    app.ethereum_wallet_status = "Import failed: " + address.error().full_text();
    return;
  }
  const std::string lower = ascii_lower(*address);
  // Compared in lower case because the letter case of a hex address carries only a checksum; two
  // spellings of one address must not become two wallets. A duplicate leaves the book and the
  // selection unchanged.
  const bool known = std::any_of(app.eth_book.wallets.begin(), app.eth_book.wallets.end(),
                                 [&](const EthereumWalletEntry& e) { return ascii_lower(e.address) == lower; });
  if (known) {
    secret->fill(0);
    app.ethereum_wallet_status = fmt::format("Ethereum wallet {} is already imported.", *address);
    return;
  }
  add_wallet(app, *secret, *address);
  secret->fill(0);
  save_ethereum_wallets(app);
  app.ethereum_wallet_status = fmt::format("Imported Ethereum wallet {}.", *address);
  start_ethereum_balance_refresh(app, spawn);
}

// If a refresh for the previous wallet is still running, the start at the end does nothing. Its
// balances are then dropped by apply_ethereum_balance_result, which compares the selected address
// with eth_refresh_address.
void select_ethereum_wallet(DesktopApp& app, uint64_t index, const EthereumSpawn& spawn) {
  if (index >= app.eth_book.wallets.size() || index == app.eth_book.selected_index) return;
  app.eth_book.selected_index = index;
  save_ethereum_wallets(app);
  start_ethereum_balance_refresh(app, spawn);
}

// ---- Balance refresh ----------------------------------------------------------------------

void start_ethereum_balance_refresh(DesktopApp& app, const EthereumSpawn& spawn) {
  // One refresh at a time: a second start would replace eth_balance_rx, and the first worker's
  // answer would be lost.
  if (app.eth_balance_refreshing) return;
  const EthereumWalletEntry* wallet = selected_ethereum_wallet(app.eth_book);
  if (!wallet) return;
  const StableContractSettings settings = stable_contract_settings(app.prefs);
  EthereumBalanceRequest request;
  request.rpc_url = trimmed(app.eth_book.rpc_url);
  request.address = wallet->address;
  // Each family takes four neighbouring slots, so row 1 fills 4 to 7: reference a, reference b,
  // own token, vault. A reference without a contract becomes an empty string rather than being
  // left out, which keeps the later slots in place.
  for (uint8_t row = 0; row < 3; ++row) {
    const StableFamily& f = stable_family(row);
    request.contracts[4 * row] = ethereum_asset_contract(settings, f.reference_a).value_or("");
    request.contracts[4 * row + 1] = ethereum_asset_contract(settings, f.reference_b).value_or("");
    request.contracts[4 * row + 2] = family_token_contract(settings, row);
    request.contracts[4 * row + 3] = family_vault_contract(settings, row);
  }
  auto [sender, receiver] = make_channel<EthWorkerMsg>();
  app.eth_balance_rx = std::move(receiver);
  app.eth_balance_refreshing = true;
  // Remembers whose balances were asked for, because the selection can change before the answer
  // arrives.
  app.eth_refresh_address = wallet->address;
  app.eth_balance_status = fmt::format("Refreshing Ethereum balances for {}", shorten_middle_trimmed(wallet->address));
  // The job moves its captures on to the worker, so it can be run only once; mutable is what
  // allows those moves.
  Status started = spawn([request = std::move(request), sender = std::move(sender)]() mutable {
    run_ethereum_balance_worker(std::move(request), std::move(sender));
  });
  if (!started.ok()) {
    // The channel has to go as well as the flag. Left in place with its sender gone, it would be
    // polled as disconnected and counted as a failed refresh.
    app.eth_balance_rx.reset();
    app.eth_balance_refreshing = false;
    app.eth_balance_status = "Ethereum balance refresh could not start: " + started.error().full_text();
  }
}

// With the 45 s interval, 1, 2, 3 and 4 failures in a row give 45, 90, 180 and 300 s; the last
// would be 360 s without the ceiling.
std::chrono::seconds ethereum_refresh_retry_delay(uint32_t failures) {
  if (failures == 0) return kEthereumRefreshEvery;
  // The limit of three doublings keeps the shift small however long the failures go on. The
  // subtraction cannot wrap, as zero has already returned.
  const uint32_t doublings = std::min<uint32_t>(failures - 1, 3);
  return std::min(kEthereumRefreshEvery * (1u << doublings), kEthereumRetryCeiling);
}

bool ethereum_refresh_due(const DesktopApp& app, Instant now) {
  if (app.eth_book.wallets.empty() || app.eth_balance_refreshing) return false;
  // A pending retry instant decides alone. If the last success was 100 s ago but the retry is 30 s
  // away, no refresh is due yet.
  if (app.eth_refresh_retry_at) return now >= *app.eth_refresh_retry_at;
  // Without a recorded success the refresh is due at once, which covers the first run and a result
  // dropped after a wallet change.
  return !app.eth_balances_refreshed_at || now - *app.eth_balances_refreshed_at >= kEthereumRefreshEvery;
}

// ---- Send window ------------------------------------------------------------------------

void open_ethereum_send_window(DesktopApp& app, EthereumAsset asset) {
  // Recipient, multi-send rows and gas price are left as they were; only the outcome of the
  // previous send is cleared.
  app.eth_send_window_open = true;
  app.eth_send_asset = asset;
  app.eth_send_state = kTxIdle;
  app.eth_send_status.clear();
  app.eth_send_tx_hashes.clear();
  if (trim_white_space(app.eth_send_amount).empty()) app.eth_send_amount = "0";
}

Result<std::vector<EthereumSendRow>> ethereum_send_rows_to_send(const DesktopApp& app) {
  std::vector<EthereumSendRow> rows;
  if (app.eth_send_multi) {
    for (size_t i = 0; i < app.eth_send_rows.size(); ++i) {
      EthereumSendRow row{trimmed(app.eth_send_rows[i][0]), trimmed(app.eth_send_rows[i][1])};
      // Blank rows are skipped, not rejected. drop_sent_multi_rows uses the same test to match
      // sent rows to form rows, so the two must stay in step.
      if (row.recipient.empty() && row.amount.empty()) continue;
      if (!is_ethereum_address(row.recipient) || row.amount.empty()) {
        // The number is the row's place in the form, blank rows included: with row 1 blank and row
        // 2 wrong, the text names row 2. The amount is only checked for being present.
        return Error(fmt::format("Invalid multi-send row {}. Use a valid 0x address and amount.", i + 1));
      }
      rows.push_back(std::move(row));
    }
    if (rows.empty()) return Error("Add at least one multi-send row.");
    // Checked after the blank rows are gone, so 40 form rows of which 30 are filled still pass.
    if (rows.size() > kMaxEthereumSendRows) return Error("Ethereum multi-send is capped at 32 separate transactions.");
    return rows;
  }
  EthereumSendRow row{trimmed(app.eth_send_recipient), trimmed(app.eth_send_amount)};
  if (!is_ethereum_address(row.recipient) || row.amount.empty()) {
    return Error("Valid 0x recipient and amount are required.");
  }
  rows.push_back(std::move(row));
  return rows;
}

void submit_ethereum_send(DesktopApp& app, const EthereumSpawn& spawn) {
  const auto fail = [&](std::string text) {
    app.eth_send_state = kTxFailed;
    app.eth_send_status = std::move(text);
  };
  const EthereumWalletEntry* wallet = selected_ethereum_wallet(app.eth_book);
  if (!wallet) return fail("Create/import an Ethereum wallet first.");
  Result<std::vector<EthereumSendRow>> rows = ethereum_send_rows_to_send(app);
  if (!rows.ok()) return fail(rows.error().full_text());
  const EthereumAsset asset = app.eth_send_asset;
  std::optional<std::string> contract = ethereum_asset_contract(stable_contract_settings(app.prefs), asset);
  // Plain ETH needs no token contract. For a token, a missing or malformed address stops the send
  // before any worker starts.
  if (asset != kAssetEth && (!contract || !is_ethereum_address(*contract))) {
    return fail(missing_token_contract_error(asset));
  }
  EthereumSendRequest request;
  request.rpc_url = trimmed(app.eth_book.rpc_url);
  // A full copy, key included, because the worker signs with it and the pointer into the book's
  // vector may dangle once that vector changes.
  request.wallet = *wallet;
  request.rows = std::move(rows).value();
  request.gas_price_text = trimmed(app.eth_send_gas_price);
  if (asset != kAssetEth) request.token_contract = std::move(contract);
  request.chain_id = app.eth_book.chain_id;
  request.asset = asset;
  const size_t count = request.rows.size();
  auto [sender, receiver] = make_channel<EthWorkerMsg>();
  app.eth_send_rx = std::move(receiver);
  app.eth_send_state = kTxSubmitting;
  app.eth_send_status =
      fmt::format("Signing and broadcasting {} {} transaction(s)...", count, ethereum_asset_ticker(asset));
  Status started = spawn([request = std::move(request), sender = std::move(sender)]() mutable {
    run_ethereum_send_worker(std::move(request), std::move(sender));
  });
  if (!started.ok()) {
    // Dropped so that the next frame step does not find a disconnected channel and replace this
    // failure text with its own.
    app.eth_send_rx.reset();
    fail("Could not start the Ethereum send: " + started.error().full_text());
  }
}

// ---- Vault window -----------------------------------------------------------------------

EthereumAsset vault_reference(const DesktopApp& app) { return reference_asset_of(app.vault_asset); }
std::string vault_own_ticker(const DesktopApp& app) { return ethereum_own_ticker(vault_reference(app)); }

void open_vault_window(DesktopApp& app, bool melt, EthereumAsset asset) {
  app.vault_window_open = true;
  app.vault_is_melt = melt;
  app.vault_asset = reference_asset_of(asset);
  app.vault_state = kTxIdle;
  app.vault_tx_hashes.clear();
  app.vault_status.clear();
  const EthereumWalletEntry* wallet = selected_ethereum_wallet(app.eth_book);
  // Only a blank receiver is filled with the selected wallet's address; one typed earlier survives
  // reopening the window.
  if (wallet && trim_white_space(app.vault_receiver).empty()) app.vault_receiver = wallet->address;
}

void submit_vault(DesktopApp& app, const EthereumSpawn& spawn) {
  const auto fail = [&](std::string text) {
    app.vault_state = kTxFailed;
    app.vault_status = std::move(text);
  };
  const EthereumAsset reference = vault_reference(app);
  const uint8_t row = ethereum_asset_family(reference);
  const std::string own = ethereum_own_ticker(reference);
  const EthereumWalletEntry* wallet = selected_ethereum_wallet(app.eth_book);
  if (!wallet) return fail("Create/import an Ethereum wallet first.");
  const StableContractSettings settings = stable_contract_settings(app.prefs);
  // Checks the own token and vault settings together before they are copied into the request
  // below. The same settings snapshot serves both the check and the request.
  if (!family_contracts_configured(settings, row)) {
    return fail(fmt::format("Paste valid {} token and ReserveVault contract addresses first.", own));
  }
  const std::string receiver = trimmed(app.vault_receiver);
  if (!is_ethereum_address(receiver)) return fail("Receiver must be a valid 0x Ethereum address.");
  std::optional<std::string> reference_contract = ethereum_asset_contract(settings, reference);
  if (!reference_contract) {
    return fail(fmt::format("Paste a valid {} token contract first.", ethereum_asset_ticker(reference)));
  }
  VaultRequest request;
  request.rpc_url = trimmed(app.eth_book.rpc_url);
  request.wallet = *wallet;
  request.own_token_contract = family_token_contract(settings, row);
  request.vault_contract = family_vault_contract(settings, row);
  request.reference_contract = *reference_contract;
  request.amount_text = trimmed(app.vault_amount);
  request.receiver_text = receiver;
  request.gas_price_text = trimmed(app.vault_gas_price);
  request.chain_id = app.eth_book.chain_id;
  request.melt = app.vault_is_melt;
  request.reference_asset = reference;
  // Named receiver_end because receiver already holds the address that gets the tokens.
  auto [sender, receiver_end] = make_channel<EthWorkerMsg>();
  app.eth_vault_rx = std::move(receiver_end);
  app.vault_state = kTxSubmitting;
  const std::string_view ref_ticker = ethereum_asset_ticker(reference);
  // Built before the request is moved into the job, since it reads amount_text. The amount is
  // counted in the token given up: the own token when melting, the reference token when minting.
  app.vault_status = app.vault_is_melt
                         ? fmt::format("Melting {} {} for {}...", request.amount_text, own, ref_ticker)
                         : fmt::format("Approving and minting {} {} into {}...", request.amount_text, ref_ticker, own);
  Status started = spawn([request = std::move(request), sender = std::move(sender)]() mutable {
    run_vault_mint_worker(std::move(request), std::move(sender));
  });
  if (!started.ok()) {
    app.eth_vault_rx.reset();
    fail("Could not start the vault operation: " + started.error().full_text());
  }
}

}  // namespace orv::desktop
