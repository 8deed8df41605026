/*
 * Converts pool shares between marker text and fields, and computes the hashes that prove and sign
 * them. A producer builds a hasher for its fixed values, searches for a nonce, signs the signing
 * hash, then writes the marker text and wraps it in a transaction. A reader decodes that
 * transaction and recomputes both hashes from the decoded fields. Both directions must agree on
 * field order and on the exact text hashed, or a valid share no longer verifies.
 */
#include "protocols/pools/pool_share.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "chain/difficulty.h"
#include "chain/signatures.h"
#include "chain/transaction_rules.h"
#include "protocols/pools/pool_share_target.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

// The two prefixes keep the messages apart: the same share gives unrelated work and signing
// hashes, so one can never stand in for the other. Changing a byte of either invalidates existing
// shares.
constexpr std::string_view kWorkPrefix = "POOLSHARE-WORK-v1|";
constexpr std::string_view kSigningPrefix = "POOLSHARE-SIG-v1|";

// "{prefix}{pool}|{miner}|{height}|{parent}|": everything of a hashed message but the nonce.
std::string message_head(std::string_view prefix, const chain::Hash32& pool_id,
                         std::string_view miner_address, uint32_t parent_height,
                         const chain::Hash32& parent_hash) {
  // The head ends in a separator, so the nonce digits can be appended directly. ShareWorkHasher
  // relies on the nonce being the last part of the message.
  return fmt::format("{}{}|{}|{}|{}|", prefix, chain::hash32_to_hex(pool_id), miner_address,
                     parent_height, chain::hash32_to_hex(parent_hash));
}

chain::Hash32 double_sha_of(std::string_view text) {
  return chain::double_sha256(
      chain::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::optional<PoolShare> decode_pool_share_marker(const chain::Transaction& tx) {
  if (!chain::is_pool_share_transaction(tx)) return std::nullopt;
  auto pieces = split_marker(tx.inputs.front().signature_script, "POOLSHARE1");
  // Eight pieces exactly: a trailing "|" makes an empty ninth and is no share.
  if (!pieces || pieces->size() != 8) return std::nullopt;
  const auto& p = *pieces;
  // Piece 0 is the tag, so the fields start at 1, in the order pool_share_marker_text writes them.
  auto pool_id = chain::parse_hash32_hex(p[1]);
  const auto height = marker_u32(p[3]);
  auto parent_hash = chain::parse_hash32_hex(p[4]);
  const auto nonce = marker_u64(p[5]);
  if (!pool_id.ok() || !height || !parent_hash.ok() || !nonce) return std::nullopt;
  PoolShare share;
  share.pool_id = pool_id.value();
  // The trimmed address goes into the key and both hashes, so blanks around it in the marker do
  // not make a different share. Its letter case is kept and does count.
  share.miner_address = std::string(trim_white_space(p[2]));
  share.parent_height = *height;
  share.parent_hash = parent_hash.value();
  share.nonce = *nonce;
  share.public_key_hex = std::string(trim_white_space(p[6]));
  share.signature_hex = std::string(trim_white_space(p[7]));
  return share;
}

std::string pool_share_key(const PoolShare& share) {
  return fmt::format("{}|{}|{}|{}|{}", chain::hash32_to_hex(share.pool_id), share.miner_address,
                     share.parent_height, chain::hash32_to_hex(share.parent_hash), share.nonce);
}

chain::Hash32 pool_share_work_hash(const chain::Hash32& pool_id, std::string_view miner_address,
                                   uint32_t parent_height, const chain::Hash32& parent_hash,
                                   uint64_t nonce) {
  return double_sha_of(
      fmt::format("{}{}", message_head(kWorkPrefix, pool_id, miner_address, parent_height,
                                       parent_hash),
                  nonce));
}

chain::Hash32 pool_share_signing_hash(const chain::Hash32& pool_id,
                                      std::string_view miner_address, uint32_t parent_height,
                                      const chain::Hash32& parent_hash, uint64_t nonce) {
  return double_sha_of(
      fmt::format("{}{}", message_head(kSigningPrefix, pool_id, miner_address, parent_height,
                                       parent_hash),
                  nonce));
}

Result<bool> hash_meets_compact_target(const chain::Hash32& hash, uint32_t bits) {
  ORV_ASSIGN_OR_RETURN(const chain::TargetBytes target, chain::compact_to_target_bytes(bits));
  return chain::hash_meets_target(hash, target);
}

// The low-level context calls are deprecated in OpenSSL 3, but copying a context is what
// lets the fixed text be hashed once (records/hashing.cpp measured them fastest too).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

ShareWorkHasher::ShareWorkHasher(const chain::Hash32& pool_id, std::string_view miner_address,
                                 uint32_t parent_height, const chain::Hash32& parent_hash) {
  const std::string head =
      message_head(kWorkPrefix, pool_id, miner_address, parent_height, parent_hash);
  // Absorbs the fixed text once and leaves the context unfinished, ready for the nonce digits.
  SHA256_Init(&prefix_);
  SHA256_Update(&prefix_, head.data(), head.size());
}

chain::Hash32 ShareWorkHasher::hash(uint64_t nonce) const {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so to_chars cannot run
  // out of room. No terminator is written or needed, as the length comes from the returned end.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, nonce).ptr;
  // Finishing a context consumes it, so each nonce works on a copy and the prefix stays reusable.
  // The result must equal pool_share_work_hash for the same values, since validation uses that
  // function.
  SHA256_CTX ctx = prefix_;
  SHA256_Update(&ctx, digits, static_cast<size_t>(end - digits));
  chain::Hash32 first;
  SHA256_Final(first.data(), &ctx);
  return chain::sha256_once(first);
}

#pragma GCC diagnostic pop

Result<uint64_t> search_pool_share_nonce(const ShareWorkHasher& hasher, uint32_t bits,
                                         uint64_t first, std::optional<uint64_t> max_tries) {
  ORV_ASSIGN_OR_RETURN(const chain::TargetBytes target, chain::compact_to_target_bytes(bits));
  // Zero tries must be caught here, because the loop below tests its count after the first try and
  // reads a starting 0 as no bound.
  if (max_tries == uint64_t{0}) return Error("pool share nonce space exhausted");
  uint64_t nonce = first;
  // With no bound the count wraps after 2^64 tries, back to 0.
  uint64_t left = max_tries.value_or(0);
  do {
    if (chain::hash_meets_target(hasher.hash(nonce), target)) return nonce;
    ++nonce;
    // A bound of 3 counts 2, 1, 0 and stops after three tries. Without a bound, the first
    // decrement takes 0 to 2^64 − 1, and the loop ends only when every nonce has been tried once.
    --left;
  } while (left != 0);
  return Error("pool share nonce space exhausted");
}

std::string pool_share_marker_text(const chain::Hash32& pool_id, std::string_view miner_address,
                                   uint32_t parent_height, const chain::Hash32& parent_hash,
                                   uint64_t nonce, std::string_view public_key_hex,
                                   std::string_view signature_hex) {
  return fmt::format("POOLSHARE1|{}|{}|{}|{}|{}|{}|{}", chain::hash32_to_hex(pool_id),
                     miner_address, parent_height, chain::hash32_to_hex(parent_hash), nonce,
                     public_key_hex, signature_hex);
}

chain::Transaction build_pool_share_transaction(std::string_view marker_text) {
  chain::Transaction tx;
  tx.version = kPoolShareVersion;
  tx.locktime = 0;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(),
                                  chain::Bytes(marker_text.begin(), marker_text.end()),
                                  0xFFFFFFFF});
  return tx;
}

}  // namespace orv::protocols
