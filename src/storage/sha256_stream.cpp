/*
 * Runs one OpenSSL digest context from construction to finish(), with ok_ carrying any failure
 * forward so that later calls leave the context alone.
 */
#include "storage/sha256_stream.h"

#include <openssl/evp.h>

namespace orv::storage {

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()), ok_(context_ != nullptr) {
  if (ok_) ok_ = EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) == 1;
}

// Freeing null does nothing, so a failed allocation needs no check.
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

bool Sha256Stream::update(chain::ByteSpan bytes) {
  if (ok_)
    ok_ = EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) == 1;
  return ok_;
}

std::optional<chain::Hash32> Sha256Stream::finish() {
  chain::Hash32 hash;
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), hash.data(), &length) != 1 ||
      length != hash.size())
    return std::nullopt;
  // A finalized context takes no more input: later update() calls return false and a second
  // finish() gives nullopt.
  ok_ = false;
  return hash;
}

}  // namespace orv::storage
