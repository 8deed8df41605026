/*
 * Seals secrets into printable text under one per-user key and opens them again. Sealing goes from
 * seal_bytes through the key file, which it may create, to encrypt; opening goes from unseal
 * through split_sealed and a key id check to decrypt, and never creates a key. Fixed-size secrets
 * and free-length texts share both paths and differ only in the leading tag and the length check.
 * No key is cached: each call finds the path and reads the file again. prepare_wallet_seal_key is
 * the check to run before adding secrets to a wallet.
 */
#include "wallet/secret_seal.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "records/hashing.h"
#include "util/environment.h"
#include "util/text.h"
#include "wallet/seal_key_file.h"

namespace orv::wallet {
namespace {

constexpr size_t kKeyIdSize = 8;
// 12 bytes is the default GCM nonce length in OpenSSL, which is why neither cipher function sets
// one. Another size here would need an explicit EVP_CTRL_GCM_SET_IVLEN call in both.
constexpr size_t kNonceSize = 12;
constexpr size_t kSecretSize = 32;
constexpr size_t kTagSize = 16;

using KeyId = std::array<uint8_t, kKeyIdSize>;

// Names the key a secret was sealed under, so that a wrong key file is told from damage.
KeyId key_id(const SealKey& key) {
  // Part of the hashed input, so changing this string changes every key id and makes unseal reject
  // all secrets sealed before.
  static constexpr std::string_view kDomain = "orvex-coin wallet seal key id";
  std::vector<uint8_t> input(kDomain.begin(), kDomain.end());
  input.insert(input.end(), key.bytes.begin(), key.bytes.end());
  chain::Hash32 digest = chain::sha256_once(input);
  // The input holds a full copy of the key, so it is wiped as soon as the digest exists.
  OPENSSL_cleanse(input.data(), input.size());
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

// The tag and key id are authenticated with the ciphertext.
std::string associated_data(std::string_view key_id_hex, std::string_view tag = kSealedSecretTag) {
  // The seal tag is bound in too, so a sealed secret relabelled as a sealed text, or the reverse,
  // fails authentication.
  return std::string(tag) + std::string(key_id_hex);
}

// Frees the context on every return path. The allocation may yield null, so users test ctx before
// the first call.
struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::string> encrypt(const SealKey& key, std::span<const uint8_t> secret,
                            const std::array<uint8_t, kNonceSize>& nonce, std::string_view aad,
                            std::array<uint8_t, kTagSize>& tag) {
  CipherContext c;
  // One spare byte keeps the buffer non-empty; only secret.size() bytes are encoded below, as GCM
  // output is as long as its input.
  std::vector<uint8_t> out(secret.size() + 1);
  int len = 0;
  int tail = 0;
  // The order is fixed: key and nonce, then the associated data (null output), then the secret,
  // and the tag only after the final step.
  bool ok =
      c.ctx != nullptr &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, out.data(), &len, secret.data(), static_cast<int>(secret.size())) ==
          1 &&
      EVP_EncryptFinal_ex(c.ctx, out.data() + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return Error("wallet secret sealing failed");
  }
  std::string hex = hex_encode(out.data(), secret.size());
  OPENSSL_cleanse(out.data(), out.size());
  return hex;
}

// Relies on split_sealed for a 12-byte nonce and a 16-byte tag; OpenSSL reads those lengths from
// the raw pointers without seeing the vector sizes.
Result<std::vector<uint8_t>> decrypt(const SealKey& key, const std::vector<uint8_t>& ciphertext,
                                     const std::vector<uint8_t>& nonce, std::string_view aad,
                                     std::vector<uint8_t>& tag) {
  CipherContext c;
  std::vector<uint8_t> out(ciphertext.size());
  int len = 0;
  int tail = 0;
  bool ready =
      c.ctx != nullptr &&
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const uint8_t*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, out.data(), &len, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  if (!ready) return Error("wallet secret unsealing failed");
  // The tag is compared only here. Until this succeeds, out holds unauthenticated plaintext, so it
  // is wiped rather than returned.
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + len, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return Error("sealed wallet secret is damaged: authentication failed");
  }
  return out;
}

struct SealedParts {
  std::vector<uint8_t> key_id;
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> ciphertext;
  std::vector<uint8_t> tag;
};

// `secret_size` 0: a sealed text of any non-empty length.
Result<SealedParts> split_sealed(std::string_view text, std::string_view seal_tag = kSealedSecretTag,
                                 size_t secret_size = kSecretSize) {
  const Error malformed("malformed sealed wallet secret");
  text = trim_white_space(text);
  if (text.substr(0, seal_tag.size()) != seal_tag) return malformed;
  text.remove_prefix(seal_tag.size());
  std::array<std::string_view, 4> fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The last field takes all that is left, so a surplus bar lands in the tag field and fails its
    // checks below.
    size_t bar = i + 1 < fields.size() ? text.find('|') : text.size();
    if (bar == std::string_view::npos) return malformed;
    fields[i] = text.substr(0, bar);
    // Skips the field and its bar. The last field has no bar after it, so the minimum keeps the
    // removal within the text.
    text.remove_prefix(std::min(text.size(), bar + 1));
  }
  // For a 32-byte secret these are 16, 24, 64 and 32 digits; with the 9-character tag and three
  // bars, a sealed secret is 148 characters long.
  const std::array<size_t, 4> digits = {2 * kKeyIdSize, 2 * kNonceSize, 2 * secret_size,
                                         2 * kTagSize};
  for (size_t i = 0; i < fields.size(); ++i) {
    const bool size_ok = digits[i] == 0 ? !fields[i].empty() : fields[i].size() == digits[i];
    if (!size_ok || !hex_decode(fields[i]).ok()) return malformed;
  }
  SealedParts parts;
  parts.key_id = *hex_decode(fields[0]);
  parts.nonce = *hex_decode(fields[1]);
  parts.ciphertext = *hex_decode(fields[2]);
  parts.tag = *hex_decode(fields[3]);
  return parts;
}

Result<std::vector<uint8_t>> unseal(std::string_view text, std::string_view seal_tag = kSealedSecretTag,
                                    size_t secret_size = kSecretSize) {
  ORV_ASSIGN_OR_RETURN(SealedParts parts, split_sealed(text, seal_tag, secret_size));
  ORV_ASSIGN_OR_RETURN(std::filesystem::path path, wallet_seal_key_path());
  ORV_ASSIGN_OR_RETURN(std::optional<SealKey> key, read_seal_key(path));
  if (!key)
    return Error(fmt::format(
        "wallet seal key {} is missing; sealed wallet secrets cannot be opened without it",
        path.string()));
  // Checked before decrypting, so that a foreign key file gets its own message instead of an
  // authentication failure.
  const KeyId id = key_id(*key);
  if (!std::equal(parts.key_id.begin(), parts.key_id.end(), id.begin(), id.end()))
    return Error(fmt::format("wallet secret was sealed under another wallet seal key than {}",
                             path.string()));
  return decrypt(*key, parts.ciphertext, parts.nonce,
                 associated_data(hex_encode(id.data(), id.size()), seal_tag), parts.tag);
}

Result<std::string> seal_bytes(std::span<const uint8_t> secret, std::string_view seal_tag) {
  ORV_ASSIGN_OR_RETURN(std::filesystem::path path, wallet_seal_key_path());
  ORV_ASSIGN_OR_RETURN(SealKey key, load_or_create_seal_key(path));
  // Drawn afresh for each call, because repeating a nonce under the same key breaks GCM. Sealing
  // one secret twice therefore gives two different texts.
  std::array<uint8_t, kNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    return Error("system random source failed");
  const KeyId id = key_id(key);
  const std::string id_hex = hex_encode(id.data(), id.size());
  std::array<uint8_t, kTagSize> tag{};
  ORV_ASSIGN_OR_RETURN(std::string ciphertext_hex,
                       encrypt(key, secret, nonce, associated_data(id_hex, seal_tag), tag));
  return fmt::format("{}{}|{}|{}|{}", seal_tag, id_hex, hex_encode(nonce.data(), nonce.size()),
                     ciphertext_hex, hex_encode(tag.data(), tag.size()));
}

}  // namespace

Result<std::filesystem::path> wallet_seal_key_path() {
  if (const std::shared_ptr<const Environment> env = environment();
      !env->wallet_seal_key_path.empty()) {
    return env->wallet_seal_key_path;
  }
  const std::filesystem::path leaf = std::filesystem::path("orvex-coin") / "wallet-seal.key";
  // A relative value such as "conf" is skipped and HOME is tried next, so the key's place does not
  // depend on the working directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
    return std::filesystem::path(xdg) / leaf;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".config" / leaf;
  return Error("cannot place the wallet seal key: neither XDG_CONFIG_HOME nor HOME is set");
}

// Cannot match a sealed text: the two tags differ at the eighth character, '1' against 'T'.
bool is_sealed_wallet_secret(std::string_view secret_key_hex) {
  return trim_white_space(secret_key_hex).substr(0, kSealedSecretTag.size()) == kSealedSecretTag;
}

Result<bool> prepare_wallet_seal_key(std::span<const std::string_view> secrets) {
  std::vector<std::string> ids;
  for (std::string_view text : secrets) {
    if (!is_sealed_wallet_secret(text)) continue;
    auto parts = split_sealed(text);
    if (!parts.ok()) continue;  // damaged text names no key; opening it reports that
    std::string id = hex_encode(parts->key_id.data(), parts->key_id.size());
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  ORV_ASSIGN_OR_RETURN(std::filesystem::path path, wallet_seal_key_path());
  // No readable sealed secret ties the wallet to a key, so any key will do. The result stays false
  // when the file already existed or another creator installed it first.
  if (ids.empty()) {
    bool created = false;
    ORV_ASSIGN_OR_RETURN(SealKey key, load_or_create_seal_key(path, &created));
    return created;
  }
  ORV_ASSIGN_OR_RETURN(std::optional<SealKey> key, read_seal_key(path));
  // Stays empty when the key file is missing; the collected ids have 16 digits, so an empty one
  // matches none and the call ends in the error.
  std::string held;
  if (key) {
    const KeyId id = key_id(*key);
    held = hex_encode(id.data(), id.size());
  }
  // A wallet already holding secrets of the key in the file gets no worse by one more.
  if (std::find(ids.begin(), ids.end(), held) != ids.end()) return false;
  {
    // With several ids, the message names the first one met in the wallet's order.
    const std::string& id = ids.front();
    return Error(fmt::format(
        "wallet secrets are sealed under wallet seal key id {}, which {} {}; restore that key "
        "file at {} (the user, HOME or machine the wallet was made under) before changing the "
        "wallet",
        id, path.string(), key ? fmt::format("does not hold (it holds key id {})", held)
                               : std::string("is missing"),
        path.string()));
  }
  return false;
}

Result<std::string> seal_wallet_secret(std::span<const uint8_t, 32> secret) {
  return seal_bytes(secret, kSealedSecretTag);
}

// The result is plaintext that the caller has to wipe. A sealed value gives exactly 32 bytes,
// while a plain one may have any length.
Result<std::vector<uint8_t>> wallet_secret_bytes(std::string_view secret_key_hex) {
  if (is_sealed_wallet_secret(secret_key_hex)) return unseal(secret_key_hex);
  return hex_decode(trim_white_space(secret_key_hex));
}

bool is_sealed_wallet_text(std::string_view text) {
  return trim_white_space(text).substr(0, kSealedTextTag.size()) == kSealedTextTag;
}

Result<std::string> seal_wallet_text(std::string_view plain) {
  // split_sealed rejects an empty ciphertext field, so a sealed empty text could never be opened
  // again.
  if (plain.empty()) return Error("an empty text is not sealed");
  return seal_bytes({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}, kSealedTextTag);
}

Result<std::string> open_sealed_wallet_text(std::string_view sealed) {
  // Size 0 lifts the fixed length: a 5-byte text has 10 ciphertext digits and is accepted.
  ORV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, unseal(sealed, kSealedTextTag, 0));
  std::string text(bytes.begin(), bytes.end());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return text;
}

}  // namespace orv::wallet
