/*
 * Makes a throwaway key pair through OpenSSL when constructed, then hands out the public half and
 * signatures as hex text, the form in which the signature tests pass them on.
 */
#pragma once
// A fresh Ed25519 key of a test, signing release statements as the publisher would.

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/text.h"

namespace orv::desktop::updater {

class TestReleaseKey {
 public:
  TestReleaseKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    // Keygen fills a raw pointer that the caller owns, so it moves into key_ right after success.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1) {
      throw std::runtime_error("ed25519 keygen");
    }
    key_.reset(made);
  }
  std::string public_hex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return hex_encode(raw, len);
  }
  std::string sign_hex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    // The digest argument is null because Ed25519 hashes internally and signs the whole message in
    // one call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    return hex_encode(sig, len);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace orv::desktop::updater
