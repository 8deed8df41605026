#pragma once
// The ECDSA checks of a block's pool shares, started together on the block signature queue.
// A share's signature is not a script check: the miner's key signs the share's own signing
// hash, not an input's key a sighash, so the block's input batch does not cover it. These
// checks run beside that batch, and each share's rule reads its own outcome at the step where
// it would have verified it, so the first failing step of the first failing transaction stays
// the block's answer.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chain/signature_check_queue.h"
#include "records/records.h"

namespace orv::protocols {

class PoolShareSignatures {
 public:
  // Starts the signature check of every pool share among `txs` whose key and signature decode;
  // `txs` must outlive this.
  explicit PoolShareSignatures(std::span<const chain::Transaction> txs);
  PoolShareSignatures(const PoolShareSignatures&) = delete;
  PoolShareSignatures& operator=(const PoolShareSignatures&) = delete;

  // Whether the signature of `tx` (an element of the span) verified, waiting for the checks
  // to end; nothing when its check was not started, and the rule then verifies it itself.
  std::optional<bool> verified(const chain::Transaction& tx);

 private:
  struct Started {
    std::vector<uint8_t> public_key;
    std::vector<uint8_t> signature;
    size_t check = 0;  // its number in the batch
  };
  std::span<const chain::Transaction> txs_;
  std::vector<std::optional<Started>> started_;  // per transaction
  std::unique_ptr<chain::SignatureCheckBatch> batch_;
  bool settled_ = false;
};

}  // namespace orv::protocols
