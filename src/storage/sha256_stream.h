#pragma once
// SHA-256 over bytes that arrive in pieces: the state file is hashed while it is written or
// read, never held whole for it.

#include <optional>

#include "records/hashing.h"

namespace orv::storage {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // False once the library failed; later pieces are then ignored.
  bool update(chain::ByteSpan bytes);
  // The digest of every piece; nullopt when the library failed.
  std::optional<chain::Hash32> finish();

 private:
  void* context_;  // EVP_MD_CTX
  bool ok_;
};

}  // namespace orv::storage
