#pragma once
// Sealing of wallet secrets at rest: AES-256-GCM under a per-user key kept in an owner-only
// file outside the data directory, created on first use. A sealed secret is the text
// "ORVSEAL1|" + key id (16 hex digits) + "|" + nonce (24) + "|" + ciphertext (64) + "|" + tag
// (32), all lowercase hexadecimal, so it never looks like a plain 64-digit secret.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::wallet {

inline constexpr std::string_view kSealedSecretTag = "ORVSEAL1|";

// "$XDG_CONFIG_HOME/orvex-coin/wallet-seal.key" (an absolute XDG_CONFIG_HOME only), else
// "$HOME/.config/orvex-coin/wallet-seal.key", unless the environment (util/environment.h)
// names another path.
Result<std::filesystem::path> wallet_seal_key_path();

// True for text in the sealed form (white space around it aside); says nothing of validity.
bool is_sealed_wallet_secret(std::string_view secret_key_hex);

// Makes the key file ready for sealing more secrets beside `secrets` (a wallet's
// `secret_key_hex` values). When any of them is sealed, the key file must hold that key id:
// otherwise this is refused with the missing id and the path where its file is expected, and
// nothing is created, so that one wallet never mixes key ids. Only when none is sealed is a
// missing key file created. True when this call created it.
Result<bool> prepare_wallet_seal_key(std::span<const std::string_view> secrets);

// Seals 32 secret bytes, creating the per-user key on first use.
Result<std::string> seal_wallet_secret(std::span<const uint8_t, 32> secret);

// The plain bytes behind a `secret_key_hex`: a sealed value is opened with the per-user key,
// any other value is trimmed and hex-decoded (with the decoder's texts). The length is the
// caller's to check.
Result<std::vector<uint8_t>> wallet_secret_bytes(std::string_view secret_key_hex);

// Secret texts of any length (a Zoviz claim code, a claim payload) under the same per-user key:
// "ORVSEALT1|" + key id + "|" + nonce + "|" + ciphertext (two digits per byte) + "|" + tag.
inline constexpr std::string_view kSealedTextTag = "ORVSEALT1|";
bool is_sealed_wallet_text(std::string_view text);
// Refuses an empty text (there is nothing to hide, and the sealed form needs a ciphertext).
Result<std::string> seal_wallet_text(std::string_view plain);
Result<std::string> open_sealed_wallet_text(std::string_view sealed);

}  // namespace orv::wallet
