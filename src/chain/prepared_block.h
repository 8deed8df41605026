#pragma once
// What the checks of a block compute from the block alone: its hash, its transactions' txids
// and their merkle root, and for each signed input the hash of the key in its script and the
// digest that key signs when the spent coin pays to that hash, with the entry of that check in
// a signature cache and whether the cache held it. A replay of a stored chain has
// these made beside it (the journal's decoders make one per block as they read it) and takes
// them instead of hashing on its own thread. The checks still decide as before: a digest
// assumed for a coin is taken only when the coin is the one assumed.

#include <cstddef>
#include <span>
#include <vector>

#include "chain/signature_cache.h"
#include "records/hashing.h"
#include "records/records.h"

namespace orv::chain {

struct PreparedInput {
  // The input described, inside the block it was made from.
  const TxIn* input = nullptr;
  // The script has the layout of a key and a signature; `key_hash` is hash160 of the key.
  bool has_key = false;
  Hash20 key_hash{};
  // The signature hash of the input when the coin it spends pays to `key_hash`.
  bool has_sighash = false;
  Hash32 sighash{};
  // The entry of the check of that digest in the cache the block was prepared with, and
  // whether the cache held it then.
  bool has_cache_key = false;
  SignatureCacheKey cache_key{};
  bool known = false;
  // The entry was made before the cache's entries were there: `known` says nothing, and the
  // check looks the entry up itself.
  bool lookup_pending = false;
};

struct PreparedBlock {
  Hash32 header_hash{};
  std::vector<Hash32> txids;
  Hash32 merkle_root{};
  // The inputs of every transaction after the coinbase, in block order.
  std::vector<PreparedInput> inputs;
  // The cache whose entries the inputs hold; null when none was given.
  const SignatureCache* cache = nullptr;
  // The answers of the block's checks that read nothing but its transactions: the first one
  // is not shaped as a coinbase; a later one is; two txids are equal.
  bool missing_coinbase = false;
  bool extra_coinbase = false;
  bool duplicate_txid = false;
};

// The inputs of a block's prepared form, looked up by the inputs themselves as the checks
// meet them (in block order; inputs checked out of order or not at all only cost a search).
class PreparedInputs {
 public:
  PreparedInputs() = default;
  explicit PreparedInputs(const PreparedBlock& block) : inputs_(block.inputs), cache_(block.cache) {}

  // What was prepared for `input`, or null.
  const PreparedInput* find(const TxIn& input);
  // The cache the entries were made for.
  const SignatureCache* cache() const { return cache_; }

 private:
  std::span<const PreparedInput> inputs_;
  const SignatureCache* cache_ = nullptr;
  size_t next_ = 0;
};

}  // namespace orv::chain
