#include "protocols/pools/pool_share_signatures.h"

#include "chain/signatures.h"
#include "chain/transaction_rules.h"
#include "protocols/pools/pool_share.h"
#include "util/text.h"

namespace orv::protocols {

PoolShareSignatures::PoolShareSignatures(std::span<const chain::Transaction> txs)
    : txs_(txs), started_(txs.size()) {
  struct Check {
    size_t tx = 0;
    chain::Hash32 signing{};
  };
  std::vector<Check> checks;
  for (size_t i = 1; i < txs.size(); ++i) {
    if (!chain::is_pool_share_transaction(txs[i])) continue;
    // The same decoding the share rule does before it verifies: a share that fails it never
    // reaches the signature, so its check is not started.
    const std::optional<PoolShare> share = decode_pool_share_marker(txs[i]);
    if (!share) continue;
    Result<std::vector<uint8_t>> key = hex_decode(share->public_key_hex);
    Result<std::vector<uint8_t>> signature = hex_decode(share->signature_hex);
    if (!key.ok() || !signature.ok() || !chain::compressed_public_key(*key)) continue;
    started_[i] = Started{std::move(key).value(), std::move(signature).value(), checks.size()};
    checks.push_back(Check{i, pool_share_signing_hash(share->pool_id, share->miner_address,
                                                      share->parent_height, share->parent_hash,
                                                      share->nonce)});
  }
  if (checks.empty()) return;
  batch_ = std::make_unique<chain::SignatureCheckBatch>(
      chain::signature_check_queue(), checks.size(), chain::SignatureCheckBatch::Outcomes::kEach);
  // started_ is not resized again, so the keys and signatures stay where the checks see them.
  for (const Check& check : checks) {
    const Started& s = *started_[check.tx];
    (void)batch_->add({s.public_key, s.signature, check.signing});
  }
}

std::optional<bool> PoolShareSignatures::verified(const chain::Transaction& tx) {
  if (txs_.empty() || &tx < txs_.data() || &tx >= txs_.data() + txs_.size()) return std::nullopt;
  const std::optional<Started>& started = started_[static_cast<size_t>(&tx - txs_.data())];
  if (!started) return std::nullopt;
  if (!settled_) {
    (void)batch_->settle();
    settled_ = true;
  }
  return batch_->passed(started->check);
}

}  // namespace orv::protocols
