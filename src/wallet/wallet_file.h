#pragma once
// The local wallet file "wallet.json": its records, loading, saving and key creation.
// Secrets are kept sealed at rest (wallet/secret_seal.h); plain 64-digit secrets still load.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "util/result.h"

namespace orv::wallet {

struct WalletKey {
  std::string address;
  std::string public_key_hex;
  // Sealed form, or a plain 64-digit secret of an older file.
  std::string secret_key_hex;
  std::string label;
  uint32_t created_height = 0;
  friend bool operator==(const WalletKey&, const WalletKey&) = default;
};

struct WalletFile {
  uint32_t version = 1;
  std::string network;
  std::vector<WalletKey> keys;
  // Position in `keys`; one at or past the end counts as none.
  std::optional<uint64_t> default_index;
  friend bool operator==(const WalletFile&, const WalletFile&) = default;
};

// The wallet of `node.data_dir`, created (empty) when missing. Holds the storage mutex and
// the wallet's cross-process file lock (platform/user_file_lock.h).
// Fails with "wallet network mismatch" when the file names another network.
Result<WalletFile> load_wallet_file(const config::Config& config);

// Replaces the wallet file with `wallet`, under the storage mutex and the file lock.
Status save_wallet_file(const config::Config& config, const WalletFile& wallet);

// Serialises `wallet` and replaces `path` atomically with an owner-only (0600) file. Takes no
// lock: callers hold the storage mutex.
Status write_wallet_file(const std::filesystem::path& path, const WalletFile& wallet);

// One whole load-change-save cycle under the storage mutex and the file lock, so that
// concurrent cycles in this or another process never lose each other's keys. Nothing is written when `change` fails.
// `change` must not take the storage mutex itself.
Status update_wallet_file(const config::Config& config,
                          const std::function<Status(WalletFile&)>& change);

// Makes a new key with its secret sealed, appends it to `wallet` (setting a missing default
// to 0) and returns a copy. Saves nothing.
Result<WalletKey> create_wallet_key(WalletFile& wallet, const config::Config& config,
                                    std::string_view label, uint32_t created_height);

// Appends the key of `secret` (sealed) to `wallet`: "malformed or out-of-range secret key" for
// bytes that are none, "wallet already contains this address" when it holds it; a missing
// default becomes the new key. Saves nothing.
Result<WalletKey> import_wallet_key(WalletFile& wallet, const config::Config& config,
                                    std::span<const uint8_t, 32> secret, std::string_view label,
                                    uint32_t created_height);

// The file's text in its pretty layout (no line break after the final brace).
std::string wallet_file_to_json(const WalletFile& wallet);

// Readers: objects or arrays of values in field order, white space around the top value only.
// Errors name the problem and end with " at line L column C".
Result<WalletFile> read_wallet_file_json(std::string_view text);
// A JSON list of keys.
Result<std::vector<WalletKey>> read_wallet_key_json(std::string_view text);

}  // namespace orv::wallet
