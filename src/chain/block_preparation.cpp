#include "chain/block_preparation.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "chain/block_input_checks.h"
#include "chain/script.h"
#include "chain/transaction_rules.h"
#include "records/sha256_lanes.h"

namespace orv::chain {
namespace {

// An input whose script splits into a key and a signature, while its hashes are made.
struct KeyedInput {
  PreparedInput* prepared;
  const Transaction* tx;
  size_t index;
  SignatureScriptParts parts;
};

// What a decoding thread hashes a piece's blocks with, kept from one piece to the next: a
// piece needs about a megabyte of it, which would otherwise be grown, copied and touched
// for the first time again for every piece.
struct Scratch {
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
  std::vector<Hash32> digests;
  std::vector<KeyedInput> keyed;

  // A thread keeps no more than this after a block of unusual size.
  static constexpr size_t kKeptBytes = size_t{8} << 20;
  void clear() {
    if (bytes.capacity() > kKeptBytes) bytes = {};
    bytes.clear();
    ends.clear();
    keyed.clear();
  }
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  scratch.clear();
  return scratch;
}

}  // namespace

bool has_duplicate_txid(std::span<const Hash32> txids) {
  std::vector<Hash32> sorted(txids.begin(), txids.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

PreparedBlock prepare_block(const Block& block, const SignatureCache* cache, bool look_up) {
  const Block* one = &block;
  return std::move(prepare_blocks({&one, 1}, cache, look_up).front());
}

std::vector<PreparedBlock> prepare_blocks(std::span<const Block* const> blocks,
                                          const SignatureCache* cache, bool look_up) {
  std::vector<PreparedBlock> prepared(blocks.size());
  Scratch& scratch = thread_scratch();
  std::vector<uint8_t>& bytes = scratch.bytes;
  std::vector<size_t>& ends = scratch.ends;
  std::vector<Hash32>& digests = scratch.digests;

  // The headers' hashes.
  for (const Block* block : blocks) {
    const BlockHeaderBytes header = serialize_block_header(block->header);
    bytes.insert(bytes.end(), header.begin(), header.end());
    ends.push_back(bytes.size());
  }
  digests.resize(ends.size());
  sha256_each_in(bytes, ends, digests, Sha256Rounds::kTwice);
  for (size_t b = 0; b < blocks.size(); ++b) prepared[b].header_hash = digests[b];

  // Every transaction's txid, and each block's merkle root over them.
  bytes.clear();
  ends.clear();
  for (const Block* block : blocks) {
    for (const Transaction& tx : block->transactions) {
      append_transaction_canonical(bytes, tx);
      ends.push_back(bytes.size());
    }
  }
  {
    digests.resize(ends.size());
    sha256_each_in(bytes, ends, digests, Sha256Rounds::kTwice);
    const std::vector<Hash32>& txids = digests;
    std::vector<std::span<const Hash32>> lists;
    lists.reserve(blocks.size());
    size_t next = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
      const size_t count = blocks[b]->transactions.size();
      prepared[b].txids.assign(txids.begin() + static_cast<long>(next),
                               txids.begin() + static_cast<long>(next + count));
      next += count;
      lists.emplace_back(prepared[b].txids);
    }
    std::vector<Hash32> roots(blocks.size());
    merkle_roots(lists, roots);
    for (size_t b = 0; b < blocks.size(); ++b) prepared[b].merkle_root = roots[b];
  }

  // The inputs after each coinbase: the key hash of each script that holds a key and a
  // signature, the digest that key signs when the spent coin pays to that hash, and the
  // check's entry in the cache.
  std::vector<KeyedInput>& keyed = scratch.keyed;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const Block& block = *blocks[b];
    PreparedBlock& p = prepared[b];
    p.cache = cache;
    if (block.transactions.empty()) continue;
    // Reserved whole: `keyed` points into it.
    p.inputs.reserve(signature_capacity(block));
    for (size_t t = 1; t < block.transactions.size(); ++t) {
      const Transaction& tx = block.transactions[t];
      for (size_t i = 0; i < tx.inputs.size(); ++i) {
        PreparedInput& input = p.inputs.emplace_back();
        input.input = &tx.inputs[i];
        Result<SignatureScriptParts> parts = split_signature_script(tx.inputs[i].signature_script);
        if (parts.ok()) keyed.push_back(KeyedInput{&input, &tx, i, *parts});
      }
    }
  }
  bytes.clear();
  ends.clear();
  for (const KeyedInput& k : keyed) {
    bytes.insert(bytes.end(), k.parts.public_key.begin(), k.parts.public_key.end());
    ends.push_back(bytes.size());
  }
  digests.resize(ends.size());
  sha256_each_in(bytes, ends, digests, Sha256Rounds::kOnce);
  bytes.clear();
  ends.clear();
  for (size_t k = 0; k < keyed.size(); ++k) {
    PreparedInput& input = *keyed[k].prepared;
    input.has_key = true;
    input.key_hash = ripemd160(digests[k]);
    append_signature_hash_bytes(bytes, *keyed[k].tx, keyed[k].index,
                                p2pkh_script_bytes(input.key_hash));
    ends.push_back(bytes.size());
  }
  sha256_each_in(bytes, ends, digests, Sha256Rounds::kTwice);
  for (size_t k = 0; k < keyed.size(); ++k) {
    keyed[k].prepared->has_sighash = true;
    keyed[k].prepared->sighash = digests[k];
  }
  if (cache != nullptr) {
    std::vector<SignatureCache::Check> checks;
    checks.reserve(keyed.size());
    for (const KeyedInput& k : keyed) {
      checks.push_back({k.parts.public_key, k.parts.signature, &k.prepared->sighash});
    }
    std::vector<SignatureCacheKey> keys(checks.size());
    cache->keys_of(checks, keys);
    for (size_t k = 0; k < keyed.size(); ++k) {
      keyed[k].prepared->has_cache_key = true;
      keyed[k].prepared->cache_key = keys[k];
      keyed[k].prepared->lookup_pending = !look_up;
    }
    if (look_up) {
      // Looked up together: one lock of the cache shared with the other decoders.
      const std::unique_ptr<bool[]> found = std::make_unique<bool[]>(keys.size());
      cache->contains_each(keys, {found.get(), keys.size()});
      for (size_t k = 0; k < keyed.size(); ++k) keyed[k].prepared->known = found[k];
    }
  }

  for (size_t b = 0; b < blocks.size(); ++b) {
    const Block& block = *blocks[b];
    PreparedBlock& p = prepared[b];
    if (!block.transactions.empty()) {
      p.missing_coinbase = !is_coinbase_shaped(block.transactions.front());
      p.extra_coinbase = std::any_of(block.transactions.begin() + 1, block.transactions.end(),
                                     [](const Transaction& tx) { return is_coinbase_shaped(tx); });
    }
    p.duplicate_txid = has_duplicate_txid(p.txids);
  }
  return prepared;
}

}  // namespace orv::chain
