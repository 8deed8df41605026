#include "wallet/wallet_file.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/file_ops.h"
#include "platform/user_file_lock.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/atomic_file.h"
#include "storage/data_dir.h"
#include "storage/storage_counters.h"
#include "storage/storage_mutex.h"
#include "util/text.h"
#include "wallet/secret_seal.h"

namespace orv::wallet {
namespace {

Status create_data_dir(const storage::DataDirPaths& paths) {
  if (paths.data_dir.empty()) return {};
  return platform::file_ops().create_directories(paths.data_dir);
}

// The load itself; the caller holds the storage mutex.
Result<WalletFile> load_locked(const config::Config& config, const storage::DataDirPaths& paths) {
  ORV_TRY(create_data_dir(paths));
  // A file that cannot be read is never replaced: the error names it and says so.
  const auto unreadable = [&](Error error) {
    return std::move(error).context(fmt::format("cannot read the wallet file {}; it was left untouched",
                                                paths.wallet_json.string()));
  };
  const Result<bool> exists = platform::path_exists(platform::file_ops(), paths.wallet_json);
  if (!exists.ok()) return unreadable(exists.error());
  if (!*exists) {
    WalletFile fresh;
    fresh.version = 1;
    fresh.network = config.network.name;
    ORV_TRY(write_wallet_file(paths.wallet_json, fresh));
    return fresh;
  }
  Result<std::string> text =
      platform::file_ops().read_file(paths.wallet_json, storage::kMaxWalletFileBytes);
  if (!text.ok()) return unreadable(std::move(text).error());
  Result<WalletFile> parsed = read_wallet_file_json(*text);
  if (!parsed.ok()) {
    return std::move(parsed).error().context(fmt::format(
        "the wallet file {} is damaged; it was left untouched", paths.wallet_json.string()));
  }
  WalletFile wallet = std::move(parsed).value();
  if (wallet.network != config.network.name) return Error("wallet network mismatch");
  return wallet;
}

struct SecpContext {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  ~SecpContext() { secp256k1_context_destroy(ctx); }
};

// Wipes the secret whichever way key creation ends.
struct SecretBuffer {
  std::array<uint8_t, 32> bytes{};
  ~SecretBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The seal key for `wallet`, refused when it would mix key ids; names a new key file once.
Status prepare_seal_key(const WalletFile& wallet) {
  std::vector<std::string_view> secrets;
  for (const WalletKey& key : wallet.keys) secrets.push_back(key.secret_key_hex);
  ORV_ASSIGN_OR_RETURN(bool created, prepare_wallet_seal_key(secrets));
  if (created) {
    ORV_ASSIGN_OR_RETURN(std::filesystem::path path, wallet_seal_key_path());
    std::fprintf(stderr,
                 "created wallet seal key %s; back it up together with the wallet: its sealed "
                 "secrets cannot be opened without it\n",
                 path.c_str());
  }
  return {};
}

// Plain 64-digit secrets (from older files) are sealed on the way out, so that no file this
// writes holds one; other values are not secrets that could sign and go out as they are.
Result<std::optional<WalletFile>> sealed_for_disk(const WalletFile& wallet) {
  std::optional<WalletFile> copy;
  bool key_ready = false;
  for (size_t i = 0; i < wallet.keys.size(); ++i) {
    const std::string& text = wallet.keys[i].secret_key_hex;
    if (is_sealed_wallet_secret(text) || trim_white_space(text).size() != 64) continue;
    auto plain = hex_decode(trim_white_space(text));
    if (!plain.ok()) continue;
    if (!key_ready) {
      ORV_TRY(prepare_seal_key(wallet));
      key_ready = true;
    }
    SecretBuffer secret;
    std::copy(plain->begin(), plain->end(), secret.bytes.begin());
    OPENSSL_cleanse(plain->data(), plain->size());
    ORV_ASSIGN_OR_RETURN(std::string sealed, seal_wallet_secret(secret.bytes));
    if (!copy) copy = wallet;
    copy->keys[i].secret_key_hex = std::move(sealed);
  }
  return copy;
}

}  // namespace

Status write_wallet_file(const std::filesystem::path& path, const WalletFile& wallet) {
  ORV_ASSIGN_OR_RETURN(std::optional<WalletFile> resealed, sealed_for_disk(wallet));
  const std::string bytes = wallet_file_to_json(resealed ? *resealed : wallet);
  // Owner-only from its first byte, and flushed with its directory: an address a user was
  // shown must survive a power loss.
  ORV_ASSIGN_OR_RETURN(uint64_t written,
                       storage::write_file_atomic(path, storage::user_file_write_options(), bytes));
  storage::storage_counters().process_bytes_written.fetch_add(written, std::memory_order_relaxed);
  return {};
}

Result<WalletFile> load_wallet_file(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(storage::StorageGuard guard, storage::lock_storage_mutex());
  const auto paths = storage::data_dir_paths(config.node.data_dir);
  ORV_TRY(create_data_dir(paths));
  // A missing wallet is created here, which must not replace one another process just saved.
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock file_lock, platform::lock_user_file(paths.wallet_json));
  return load_locked(config, paths);
}

Status save_wallet_file(const config::Config& config, const WalletFile& wallet) {
  ORV_ASSIGN_OR_RETURN(storage::StorageGuard guard, storage::lock_storage_mutex());
  const auto paths = storage::data_dir_paths(config.node.data_dir);
  ORV_TRY(create_data_dir(paths));
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock file_lock, platform::lock_user_file(paths.wallet_json));
  return write_wallet_file(paths.wallet_json, wallet);
}

Status update_wallet_file(const config::Config& config,
                          const std::function<Status(WalletFile&)>& change) {
  ORV_ASSIGN_OR_RETURN(storage::StorageGuard guard, storage::lock_storage_mutex());
  const auto paths = storage::data_dir_paths(config.node.data_dir);
  ORV_TRY(create_data_dir(paths));
  // Other processes change the same file: the lock spans load, change and save.
  ORV_ASSIGN_OR_RETURN(platform::UserFileLock file_lock, platform::lock_user_file(paths.wallet_json));
  ORV_ASSIGN_OR_RETURN(WalletFile wallet, load_locked(config, paths));
  ORV_TRY(change(wallet));
  return write_wallet_file(paths.wallet_json, wallet);
}

namespace {

// The key record of a valid secret: its address, compressed public key and sealed secret.
Result<WalletKey> key_of_secret(const SecpContext& secp, std::span<const uint8_t, 32> secret,
                                const config::Config& config, std::string_view label,
                                uint32_t created_height) {
  secp256k1_pubkey pubkey;
  if (secp256k1_ec_pubkey_create(secp.ctx, &pubkey, secret.data()) != 1)
    return Error("public key derivation failed");
  std::array<uint8_t, 33> compressed{};
  size_t compressed_size = compressed.size();
  secp256k1_ec_pubkey_serialize(secp.ctx, compressed.data(), &compressed_size, &pubkey,
                                SECP256K1_EC_COMPRESSED);

  WalletKey key;
  key.address = chain::address_to_string(
      chain::Address{config.network.address_prefix, chain::hash160(compressed)});
  key.public_key_hex = hex_encode(compressed.data(), compressed.size());
  ORV_ASSIGN_OR_RETURN(key.secret_key_hex, seal_wallet_secret(secret));
  key.label = std::string(label);
  key.created_height = created_height;
  return key;
}

}  // namespace

Result<WalletKey> create_wallet_key(WalletFile& wallet, const config::Config& config,
                                    std::string_view label, uint32_t created_height) {
  // The secret is sealed before it reaches any file, so creating a key asks no permission for
  // plaintext keys: no plaintext key is ever stored.
  ORV_TRY(prepare_seal_key(wallet));
  SecpContext secp;
  if (secp.ctx == nullptr) return Error("secp256k1 context creation failed");
  SecretBuffer secret;
  for (;;) {
    if (RAND_bytes(secret.bytes.data(), static_cast<int>(secret.bytes.size())) != 1)
      return Error("system random source failed");
    if (secp256k1_ec_seckey_verify(secp.ctx, secret.bytes.data()) == 1) break;
  }
  {
    // Blinds the key computation against side channels.
    SecretBuffer seed;
    if (RAND_bytes(seed.bytes.data(), static_cast<int>(seed.bytes.size())) != 1 ||
        secp256k1_context_randomize(secp.ctx, seed.bytes.data()) != 1)
      return Error("system random source failed");
  }
  ORV_ASSIGN_OR_RETURN(WalletKey key,
                       key_of_secret(secp, secret.bytes, config, label, created_height));
  wallet.keys.push_back(key);
  if (!wallet.default_index) wallet.default_index = 0;
  return key;
}

Result<WalletKey> import_wallet_key(WalletFile& wallet, const config::Config& config,
                                    std::span<const uint8_t, 32> secret, std::string_view label,
                                    uint32_t created_height) {
  SecpContext secp;
  if (secp.ctx == nullptr) return Error("secp256k1 context creation failed");
  if (secp256k1_ec_seckey_verify(secp.ctx, secret.data()) != 1)
    return Error("malformed or out-of-range secret key");
  ORV_TRY(prepare_seal_key(wallet));
  ORV_ASSIGN_OR_RETURN(WalletKey key, key_of_secret(secp, secret, config, label, created_height));
  for (const WalletKey& held : wallet.keys)
    if (held.address == key.address) return Error("wallet already contains this address");
  wallet.keys.push_back(key);
  if (!wallet.default_index) wallet.default_index = static_cast<uint32_t>(wallet.keys.size() - 1);
  return key;
}

}  // namespace orv::wallet
