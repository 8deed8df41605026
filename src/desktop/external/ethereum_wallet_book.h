#pragma once
// The Ethereum wallet book file "data/ethereum-wallets.json": its tolerant reader, its one
// written form and the sealing of the private keys at rest. Keys are stored under
// "private_key_hex" in the wallet's sealed form (wallet/secret_seal.h); a plain 64-digit key
// of an older file is read as it is and sealed when the book is next saved.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/external/external_types.h"
#include "util/result.h"

namespace orv::desktop {

inline constexpr std::string_view kEthereumWalletBookFile = "data/ethereum-wallets.json";
inline constexpr uint64_t kMaxEthereumWalletBookBytes = 4 * 1024 * 1024;

// Reads the text as stored: keys stay in their stored form (entry.stored_key holds a sealed
// key, entry.private_key_hex a plain one). An object or an array of up to four values; each
// entry an object with all four members or an array of exactly four. No normalisation.
Result<EthereumWalletBook> parse_ethereum_wallet_book(std::string_view text);

// The selected index held below the wallet count, a blank RPC URL replaced by the default and
// chain id 0 read as 1.
void normalize_ethereum_wallet_book(EthereumWalletBook& book);

// Opens every sealed key with the per-user seal. A key that cannot be opened leaves its entry
// without a usable key (private_key_hex empty) and keeps the stored text for the next save.
void open_ethereum_wallet_keys(EthereumWalletBook& book);

// The written form: two-space pretty JSON, every key as its stored (sealed) text. Entries
// whose key is not sealed yet must be sealed first (seal_ethereum_wallet_keys).
std::string serialize_ethereum_wallet_book(const EthereumWalletBook& book);

// Seals each key that has no stored form yet; nothing is changed when one fails.
Status seal_ethereum_wallet_keys(EthereumWalletBook& book);

struct EthereumWalletBookLoad {
  EthereumWalletBook book;
  // The error notice for the user: the file could not be read or parsed and was kept aside.
  std::optional<std::string> notice;
  // The unreadable file could not be moved aside: it must not be replaced by a save.
  bool save_blocked = false;
};

// A missing file gives the default book silently. A file that cannot be read or parsed is
// renamed to "<name>.corrupt-<unix time>" first (its keys may be the only copy) and the
// default book is used, with a notice.
EthereumWalletBookLoad load_ethereum_wallet_book_file(const std::filesystem::path& path);

// Seals what is not sealed yet and replaces the file atomically (parent directories created).
// A failed write is "write <path>" over the system's text.
Status write_ethereum_wallet_book_file(const std::filesystem::path& path, EthereumWalletBook& book);

// The entry at min(selected_index, count - 1); none without wallets.
const EthereumWalletEntry* selected_ethereum_wallet(const EthereumWalletBook& book);

// The message of a signing attempt with an entry whose stored key could not be opened.
inline constexpr std::string_view kEthereumKeyLockedText =
    "this Ethereum wallet's private key cannot be unlocked by this user on this computer";

}  // namespace orv::desktop
