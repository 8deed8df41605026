#pragma once
// Records of the external chains, HTTPS helper and updater that the desktop core keeps or
// receives: Ethereum balances and wallet book, update outcomes, Matrixchain figures.

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/base/gui_types.h"
#include "util/result.h"

namespace orv::desktop {

// The 19 display texts of the Ethereum wallet view and one status text.
struct EthereumBalances {
  std::array<std::string, 19> texts;
  std::string status;
};
// The view before the first refresh: sixteen "-" and the three vault notes.
EthereumBalances initial_ethereum_balances();

struct EthTxBroadcast {
  std::vector<std::string> tx_hashes;
  std::string message;
  // Not empty: a later transaction of the same run failed after these went out.
  std::string error;
};
struct EthSendBroadcast : EthTxBroadcast {};
struct EthVaultBroadcast : EthTxBroadcast {};
using EthWorkerMsg = std::variant<EthereumBalances, EthSendBroadcast, EthVaultBroadcast, WorkerFailure>;

// One wallet of the book (see desktop/external/ethereum_wallet_book.h for the file).
struct EthereumWalletEntry {
  std::string address;
  // The key as 64 hexadecimal digits in memory; empty when the stored key could not be opened.
  std::string private_key_hex;
  std::string label;
  uint64_t created_unix = 0;
  // The key as it is stored (sealed), kept so that a key this user cannot open is written back
  // unchanged instead of being lost; empty until the entry is first saved.
  std::string stored_key;
};

// "data/ethereum-wallets.json".
struct EthereumWalletBook {
  std::vector<EthereumWalletEntry> wallets;
  uint64_t selected_index = 0;
  std::string rpc_url;
  uint64_t chain_id = 1;
};
// No wallets, selected index 0, the default public endpoint, chain id 1.
EthereumWalletBook default_ethereum_wallet_book();

struct UpdateUpToDate {
  std::string legacy_signature;
  std::string status;
};
struct UpdateReady {
  std::string version;
  std::string installer_path;
  std::string sha256;
  uint64_t size = 0;
  bool allow_unsigned = false;
  std::string legacy_signature;
  std::string status;
};
struct UpdateFailed {
  std::string error;
};
using UpdateCheckOutcome = std::variant<UpdateUpToDate, UpdateReady, UpdateFailed>;

// The second asset's token figures on Enjin Matrixchain.
struct MatrixchainFigures {
  std::array<std::string, 4> texts{"0 VUK", "105,000,000 VUK", "0 ENJ", "0 ENJ/VUK"};
  std::string error = "Matrixchain RPC not fetched yet";
  std::optional<Instant> fetched_at;
};

// The default update manifest and public Ethereum endpoint (build settings).
std::string_view default_update_manifest_url();
std::string_view default_ethereum_rpc_url();
// The installer addresses of earlier releases, replaced by the manifest when still set.
const std::array<std::string_view, 3>& legacy_installer_urls();

}  // namespace orv::desktop
