#include "chain/block_preparation.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "chain/script.h"
#include "chain/transaction_rules.h"

namespace orv::chain {
namespace {

PreparedInput prepare_input(const Transaction& tx, size_t index, const SignatureCache* cache) {
  PreparedInput p;
  p.input = &tx.inputs[index];
  Result<SignatureScriptParts> parts = split_signature_script(tx.inputs[index].signature_script);
  if (!parts.ok()) return p;
  p.has_key = true;
  p.key_hash = hash160(parts->public_key);
  Result<Hash32> sighash = signature_hash(tx, index, p2pkh_script_bytes(p.key_hash));
  if (!sighash.ok()) return p;
  p.has_sighash = true;
  p.sighash = *sighash;
  if (cache != nullptr) {
    p.has_cache_key = true;
    p.cache_key = cache->key_of(parts->public_key, parts->signature, p.sighash);
  }
  return p;
}

}  // namespace

bool has_duplicate_txid(std::span<const Hash32> txids) {
  std::vector<Hash32> sorted(txids.begin(), txids.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

PreparedBlock prepare_block(const Block& block, const SignatureCache* cache, bool look_up) {
  PreparedBlock prepared;
  prepared.cache = cache;
  prepared.header_hash = block_header_hash(block.header);
  prepared.txids.reserve(block.transactions.size());
  size_t inputs = 0;
  for (const Transaction& tx : block.transactions) {
    prepared.txids.push_back(compute_txid(tx));
    inputs += tx.inputs.size();
  }
  prepared.merkle_root = compute_merkle_root(prepared.txids);
  if (!block.transactions.empty()) inputs -= block.transactions.front().inputs.size();
  prepared.inputs.reserve(inputs);
  for (size_t t = 1; t < block.transactions.size(); ++t) {
    const Transaction& tx = block.transactions[t];
    for (size_t i = 0; i < tx.inputs.size(); ++i) prepared.inputs.push_back(prepare_input(tx, i, cache));
  }
  if (cache != nullptr && !look_up) {
    for (PreparedInput& p : prepared.inputs) p.lookup_pending = p.has_cache_key;
  } else if (cache != nullptr) {
    // Looked up together: one lock of the cache shared with the other decoders per block.
    std::vector<SignatureCacheKey> keys;
    std::vector<PreparedInput*> keyed;
    keys.reserve(prepared.inputs.size());
    keyed.reserve(prepared.inputs.size());
    for (PreparedInput& p : prepared.inputs) {
      if (!p.has_cache_key) continue;
      keys.push_back(p.cache_key);
      keyed.push_back(&p);
    }
    const std::unique_ptr<bool[]> found = std::make_unique<bool[]>(keys.size());
    cache->contains_each(keys, {found.get(), keys.size()});
    for (size_t k = 0; k < keyed.size(); ++k) keyed[k]->known = found[k];
  }
  if (!block.transactions.empty()) {
    prepared.missing_coinbase = !is_coinbase_shaped(block.transactions.front());
    prepared.extra_coinbase = std::any_of(block.transactions.begin() + 1, block.transactions.end(),
                                          [](const Transaction& tx) { return is_coinbase_shaped(tx); });
  }
  prepared.duplicate_txid = has_duplicate_txid(prepared.txids);
  return prepared;
}

}  // namespace orv::chain
