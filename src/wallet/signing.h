#pragma once
// Secret keys and the signing of wallet inputs. A secret exists in the clear only inside
// these calls: it is unsealed from the wallet key when an input is signed and wiped as soon
// as that input is done.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "records/hashing.h"
#include "records/records.h"
#include "util/result.h"
#include "wallet/selected_coin.h"
#include "wallet/wallet_file.h"

namespace orv::wallet {

// 32 bytes that form a valid secp256k1 secret key; wiped when it goes.
class SecretKey {
 public:
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&&) = delete;
  ~SecretKey();

  const std::array<uint8_t, 32>& bytes() const { return bytes_; }

  // Fails with "secret key must be 32 bytes" or "malformed or out-of-range secret key".
  static Result<SecretKey> from_bytes(std::span<const uint8_t> bytes);

 private:
  SecretKey() = default;
  std::array<uint8_t, 32> bytes_{};
};

// A wallet key's stored public key, compressed; "malformed public key" when it is not one.
Result<std::array<uint8_t, 33>> stored_public_key(const WalletKey& key);

// A plain secret: white space trimmed, hexadecimal (the decoder's texts), then from_bytes.
Result<SecretKey> parse_secret_key_hex(std::string_view text);
// The secret behind a wallet key's `secret_key_hex`, sealed or plain, checked as above.
Result<SecretKey> unseal_wallet_key_secret(const WalletKey& key);

// RFC 6979 deterministic ECDSA, low S, strict DER (at most 72 bytes).
std::vector<uint8_t> sign_digest_der(const SecretKey& secret, const chain::Hash32& digest);

// Signs input i with coin i's key (keys[coin.key_index]) over coin i's script. Each key's
// secret must give its stored public key ("wallet key secret does not match its public
// key"), which goes into the signature script. Inputs beyond the coins stay unsigned; a coin
// beyond the inputs fails with "sighash input index out of range".
Result<chain::Transaction> sign_transaction_inputs(chain::Transaction tx,
                                                   std::span<const SelectedCoin> coins,
                                                   std::span<const WalletKey> keys);

}  // namespace orv::wallet
