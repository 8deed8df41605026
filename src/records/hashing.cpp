/*
 * Lays out headers and transactions as canonical bytes and hashes them. Identifiers and signature
 * hashes share one transaction serializer, which differs between the two only in the script
 * written for each input, so a change to its layout changes both. Single hashes are built in a
 * per-thread scratch buffer, while Merkle trees are reduced level by level in buffers of their
 * own.
 */
#include "records/hashing.h"

#include <openssl/ripemd.h>

#include <algorithm>
#include <cstring>

namespace orv::chain {
namespace {

// Shifts rather than a memory copy fix the byte order whatever the host's: 0x01020304 is written
// 04 03 02 01.
void put_u32_le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void append_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  put_u32_le(b, v);
  out.insert(out.end(), b, b + 4);
}

void append_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  put_u32_le(b, static_cast<uint32_t>(v));
  put_u32_le(b + 4, static_cast<uint32_t>(v >> 32));
  out.insert(out.end(), b, b + 8);
}

void append_script(std::vector<uint8_t>& out, ByteSpan script) {
  write_compact_size(out, script.size());
  out.insert(out.end(), script.begin(), script.end());
}

// Counts each CompactSize at its longest, 9 bytes. In signing mode the substituted script is not
// counted, so the result may fall short; it only guides the reservation, and the vector still
// grows as needed.
size_t canonical_size_hint(const Transaction& tx) {
  size_t n = 4 + 9 + 9 + 4;
  for (const TxIn& in : tx.inputs) n += 36 + 9 + in.signature_script.size() + 4;
  for (const TxOut& out : tx.outputs) n += 8 + 9 + out.script_pubkey.size();
  return n;
}

// Reused per thread so that hashing a transaction does not allocate.
std::vector<uint8_t>& scratch_buffer() {
  // Callers on one thread share this buffer and each call clears it, so the bytes must be hashed
  // before anything else asks for it.
  thread_local std::vector<uint8_t> buffer;
  if (buffer.capacity() > (size_t{1} << 20)) buffer = {};  // don't pin one huge transaction
  buffer.clear();
  return buffer;
}

}  // namespace

// The low-level context calls are deprecated in OpenSSL 3 but measured fastest here, as for
// SHA-256 (records/sha256_lanes.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Hash20 ripemd160(ByteSpan bytes) {
  Hash20 out;
  RIPEMD160_CTX ctx;
  RIPEMD160_Init(&ctx);
  RIPEMD160_Update(&ctx, bytes.data(), bytes.size());
  RIPEMD160_Final(out.data(), &ctx);
  return out;
}

#pragma GCC diagnostic pop

Hash20 hash160(ByteSpan bytes) {
  Hash32 sha = sha256_once(bytes);
  return ripemd160(sha);
}

BlockHeaderBytes serialize_block_header(const BlockHeader& header) {
  // Starts uninitialized; the six writes below cover all of it: 4 + 32 + 32 + 4 + 4 + 4 = 80
  // bytes.
  BlockHeaderBytes b;
  put_u32_le(b.data(), header.version);
  std::memcpy(b.data() + 4, header.prev_block_hash.data(), 32);
  std::memcpy(b.data() + 36, header.merkle_root.data(), 32);
  put_u32_le(b.data() + 68, header.time);
  put_u32_le(b.data() + 72, header.bits);
  put_u32_le(b.data() + 76, header.nonce);
  return b;
}

Hash32 block_header_hash(const BlockHeader& header) {
  return double_sha256(serialize_block_header(header));
}

void write_compact_size(std::vector<uint8_t>& out, uint64_t n) {
  // 0xFD to 0xFF announce a 2, 4 or 8-byte number, so 0xFC is the largest value that can stand
  // alone. 252 is FC, 253 is FD FD 00 and 515 is FD 03 02.
  if (n <= 0xFC) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0xFD);
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
  } else if (n <= 0xFFFFFFFF) {
    out.push_back(0xFE);
    append_u32_le(out, static_cast<uint32_t>(n));
  } else {
    out.push_back(0xFF);
    append_u64_le(out, n);
  }
}

void append_transaction_canonical(std::vector<uint8_t>& out, const Transaction& tx,
                                  const std::optional<SigningRequest>& signing) {
  // Grown as push_back would: callers append many transactions to one buffer.
  const size_t needed = out.size() + canonical_size_hint(tx);
  // Reserving only what is needed could reallocate for each appended transaction. With 990 bytes
  // used of 1000 and a hint of 100, this reserves 2000, not 1090.
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  append_u32_le(out, tx.version);
  write_compact_size(out, tx.inputs.size());
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const TxIn& in = tx.inputs[i];
    out.insert(out.end(), in.previous_output.txid.begin(), in.previous_output.txid.end());
    append_u32_le(out, in.previous_output.vout);
    if (!signing) {
      append_script(out, in.signature_script);
    } else if (signing->input_index == i) {
      append_script(out, signing->script);
    } else {
      // A lone zero byte is the CompactSize length of an empty script.
      out.push_back(0);
    }
    append_u32_le(out, in.sequence);
  }
  write_compact_size(out, tx.outputs.size());
  for (const TxOut& o : tx.outputs) {
    append_u64_le(out, o.value);
    append_script(out, o.script_pubkey);
  }
  append_u32_le(out, tx.locktime);
}

std::vector<uint8_t> serialize_transaction_canonical(const Transaction& tx,
                                                     const std::optional<SigningRequest>& signing) {
  std::vector<uint8_t> out;
  append_transaction_canonical(out, tx, signing);
  return out;
}

Hash32 compute_txid(const Transaction& tx) {
  std::vector<uint8_t>& buffer = scratch_buffer();
  append_transaction_canonical(buffer, tx);
  return double_sha256(buffer);
}

Result<Hash32> signature_hash(const Transaction& tx, size_t input_index,
                              ByteSpan spent_script_pubkey) {
  // The serializer would accept such an index and blank the script of every input, so it has to be
  // refused before any bytes are built.
  if (input_index >= tx.inputs.size()) return Error("sighash input index out of range");
  std::vector<uint8_t>& buffer = scratch_buffer();
  append_signature_hash_bytes(buffer, tx, input_index, spent_script_pubkey);
  return double_sha256(buffer);
}

// Does not check the index and does not clear `out`: the bytes go after whatever the caller
// already has there.
void append_signature_hash_bytes(std::vector<uint8_t>& out, const Transaction& tx,
                                 size_t input_index, ByteSpan spent_script_pubkey) {
  append_transaction_canonical(out, tx, SigningRequest{input_index, spent_script_pubkey});
  append_u32_le(out, 1);
}

Hash32 compute_merkle_root(const std::vector<Hash32>& hashes) {
  Hash32 root;
  const std::span<const Hash32> list(hashes);
  merkle_roots({&list, 1}, {&root, 1});
  return root;
}

// Reduces all trees in step, one level per round, until none has two hashes left. Lists of 3 and 2
// hashes start at first = {0, 3}; round one hashes the pairs (0,1), (2,2) and (3,4), leaving sizes
// 2 and 1, and round two hashes one pair for the first tree. `out` needs room for one root per
// list.
void merkle_roots(std::span<const std::span<const Hash32>> lists, std::span<Hash32> out) {
  // Every tree's current level, one after the other in `level`; the thread keeps these for
  // its next call, as a block's checks or a decoding thread make many.
  thread_local std::vector<Hash32> level;
  thread_local std::vector<size_t> first;
  thread_local std::vector<size_t> size;
  thread_local std::vector<uint8_t> pairs;
  thread_local std::vector<ByteSpan> messages;
  thread_local std::vector<Hash32> parents;
  if (level.capacity() > (size_t{1} << 18)) level = {};
  if (pairs.capacity() > (size_t{1} << 23)) pairs = {};
  level.clear();
  first.resize(lists.size());
  size.resize(lists.size());
  for (size_t t = 0; t < lists.size(); ++t) {
    // A tree's start stays fixed while its size shrinks, so its current level is always the first
    // size[t] slots from here.
    first[t] = level.size();
    size[t] = lists[t].size();
    level.insert(level.end(), lists[t].begin(), lists[t].end());
  }
  for (;;) {
    pairs.clear();
    for (size_t t = 0; t < lists.size(); ++t) {
      if (size[t] < 2) continue;
      // An odd level pairs its last hash with itself.
      for (size_t i = 0; i < size[t]; i += 2) {
        const Hash32& left = level[first[t] + i];
        const Hash32& right = level[first[t] + std::min(i + 1, size[t] - 1)];
        pairs.insert(pairs.end(), left.begin(), left.end());
        pairs.insert(pairs.end(), right.begin(), right.end());
      }
    }
    if (pairs.empty()) break;
    messages.clear();
    // The messages point into `pairs`, so they can be made only once it has stopped growing.
    for (size_t at = 0; at < pairs.size(); at += 64) messages.emplace_back(pairs.data() + at, 64);
    parents.resize(messages.size());
    // Parents go to a separate buffer, in the order the pairs were gathered, and are copied back
    // over the level afterwards.
    sha256_each(messages, parents, Sha256Rounds::kTwice);
    size_t next = 0;
    for (size_t t = 0; t < lists.size(); ++t) {
      // Must skip the same trees as the gathering loop, or `next` would hand parents to the wrong
      // tree. The size is therefore halved only after this test.
      if (size[t] < 2) continue;
      // Rounds up, as an odd last hash also yields a parent: 3 becomes 2.
      size[t] = (size[t] + 1) / 2;
      for (size_t i = 0; i < size[t]; ++i) level[first[t] + i] = parents[next++];
    }
  }
  // An empty tree has no slot of its own in `level`, so it must not be read there.
  for (size_t t = 0; t < lists.size(); ++t) out[t] = size[t] == 0 ? Hash32{} : level[first[t]];
}

bool insert_txid_into_set(const Transaction& tx, TxidSet& set) {
  // `second` is true when the txid was added, hence the negation.
  return !set.insert(compute_txid(tx)).second;
}

bool transaction_has_txid(const Transaction& tx, const Hash32& hash) {
  return compute_txid(tx) == hash;
}

bool txid_not_in_set(const Transaction& tx, const TxidSet& set) {
  // Testing for an empty set first spares hashing the transaction.
  return set.empty() || set.find(compute_txid(tx)) == set.end();
}

}  // namespace orv::chain
