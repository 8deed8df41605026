/*
 * Decides whether a pool share may enter a block, judged against the registry and the shares of
 * recent blocks. The recent shares are gathered into an index, either by scanning the blocks or
 * from a history carried from block to block, and both ways apply the same two height limits.
 * Validation then runs its numbered checks in order and adds each accepted share to the index.
 * Transactions of one block validated with the same context therefore see the shares accepted
 * before them.
 */
#include "protocols/pools/pool_share_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "chain/signatures.h"
#include "protocols/auth/parsed_address.h"
#include "protocols/pools/pool_share_target.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pool_share_signatures.h"
#include "protocols/pools/pool_validation.h"
#include "records/address.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

// Near the start of the chain a window can be longer than the chain: 5 less 10 gives 0 here, not a
// huge unsigned height.
uint32_t saturating_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

PoolShareIndex index_pool_share_window(const config::Config& config,
                                       std::span<const chain::Block> blocks,
                                       uint32_t next_height) {
  PoolShareIndex index = new_pool_share_index();
  // With next height 100, 10 stale blocks and a window of 50, keys are collected from height 90
  // and miners from height 50. The shorter key range is enough: an acceptable share has a parent
  // at 90 or above, and an earlier copy names the same parent, so it must sit above 90 too.
  const uint32_t stale_start = saturating_sub(next_height, config.pools.share_stale_blocks);
  const uint32_t window_start = saturating_sub(next_height, config.pools.share_window_blocks);
  // The genesis block carries no shares and is never scanned.
  const uint64_t from = std::max<uint64_t>(std::min(stale_start, window_start), 1);
  // The block at the next height is left out even when the span already holds it.
  const uint64_t to = std::min<uint64_t>(blocks.size(), next_height);
  for (uint64_t height = from; height < to; ++height) {
    for (const chain::Transaction& tx : blocks[height].transactions) {
      std::optional<PoolShare> share = decode_pool_share_marker(tx);
      if (!share) continue;
      if (height >= stale_start) index.share_keys.insert(pool_share_key(*share));
      if (height >= window_start) index_pool_share(index, *share);
    }
  }
  return index;
}

namespace {

// The lowest height the share index of the block at `next_height` reads.
uint64_t window_floor(const config::Config& config, uint32_t next_height) {
  const uint32_t stale_start = saturating_sub(next_height, config.pools.share_stale_blocks);
  const uint32_t window_start = saturating_sub(next_height, config.pools.share_window_blocks);
  // Both limits feed one floor, so a history trimmed to it still serves the duplicate check and
  // the miner check.
  return std::max<uint64_t>(std::min(stale_start, window_start), 1);
}

}  // namespace

// Carries the history across one connected block. The given history is never altered, because
// others may share it; the same pointer comes back when the block has no shares and nothing has
// aged out.
std::shared_ptr<const PoolShareHistory> carry_pool_share_history(
    std::shared_ptr<const PoolShareHistory> history, const chain::Block& block, uint32_t height,
    const config::Config& config) {
  std::vector<PoolShare> found;
  for (const chain::Transaction& tx : block.transactions) {
    if (std::optional<PoolShare> share = decode_pool_share_marker(tx)) found.push_back(*share);
  }
  // What the next block's window no longer reads is dropped when the history is copied anyway.
  const uint64_t floor = window_floor(config, height + 1);
  const bool stale_entries = !history->shares.empty() && history->shares.begin()->first < floor;
  if (found.empty() && !stale_entries) return history;
  auto next = std::make_shared<PoolShareHistory>(*history);
  // The map is ordered by height, so the oldest entries come first and the loop can stop at the
  // first one still in range.
  while (!next->shares.empty() && next->shares.begin()->first < floor) {
    next->shares.erase(next->shares.begin());
  }
  // Records the lowest height this history can still answer for. It only rises, since dropped
  // blocks cannot be brought back by a later, lower floor.
  next->held_from = std::max<uint32_t>(next->held_from, static_cast<uint32_t>(floor));
  if (!found.empty()) next->shares[height] = std::move(found);
  return next;
}

std::optional<PoolShareIndex> index_pool_share_window(const config::Config& config,
                                                      const PoolShareHistory& history,
                                                      uint32_t next_height) {
  const uint64_t from = window_floor(config, next_height);
  // A height below held_from with no entry may have held shares that were dropped, so an index
  // built from here could miss duplicates. Returning nothing says the history cannot answer, which
  // differs from an empty index.
  if (from < history.held_from) return std::nullopt;
  PoolShareIndex index = new_pool_share_index();
  const uint32_t stale_start = saturating_sub(next_height, config.pools.share_stale_blocks);
  const uint32_t window_start = saturating_sub(next_height, config.pools.share_window_blocks);
  for (auto it = history.shares.lower_bound(static_cast<uint32_t>(from));
       it != history.shares.end() && it->first < next_height; ++it) {
    for (const PoolShare& share : it->second) {
      if (it->first >= stale_start) index.share_keys.insert(pool_share_key(share));
      if (it->first >= window_start) index_pool_share(index, share);
    }
  }
  return index;
}

// Checks one share transaction and, only if it passes, records it in the context's index. The
// order fixes which error a share with several faults reports, and some checks protect later ones.
Status validate_pool_share_rules(PoolShareContext& context, const chain::Transaction& tx,
                                 std::span<const chain::Block> blocks, const chain::UtxoView&,
                                 uint32_t spend_height, const config::Config& config) {
  const config::PoolsSettings& pools = config.pools;
  // 1, 2
  if (spend_height < pools.activation_height) {
    return Error(fmt::format("pool share before activation height {}", pools.activation_height));
  }
  std::optional<PoolShare> share = decode_pool_share_marker(tx);
  if (!share) return Error("invalid pool share transaction");
  // 3
  ORV_ASSIGN_OR_RETURN(const chain::Address miner, parse_address_remembered(share->miner_address));
  if (miner.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  // 4 to 9
  const auto pool = context.registry->pools.find(share->pool_id);
  if (pool == context.registry->pools.end()) return Error("unknown pool_id for share");
  if (share->parent_height < pool->second.created_height) {
    return Error("pool share parent predates pool creation");
  }
  // This bound must come before the block is indexed by parent height below.
  if (share->parent_height >= blocks.size()) {
    return Error("pool share references unknown parent height");
  }
  if (chain::block_header_hash(blocks[share->parent_height].header) != share->parent_hash) {
    return Error("pool share parent hash mismatch");
  }
  // Rules out a wrap in the unsigned subtraction that follows. At spend height 100 with 10 stale
  // blocks, a parent at 90 passes and one at 89 is stale.
  if (spend_height <= share->parent_height) {
    return Error("pool share parent must be before spend height");
  }
  if (spend_height - share->parent_height > pools.share_stale_blocks) {
    return Error("stale pool share");
  }
  // 10, 11
  ORV_ASSIGN_OR_RETURN(const uint32_t bits, parse_share_target_bits(pools.share_target_bits));
  const chain::Hash32 work = pool_share_work_hash(share->pool_id, share->miner_address,
                                                  share->parent_height, share->parent_hash,
                                                  share->nonce);
  ORV_ASSIGN_OR_RETURN(const bool meets, hash_meets_compact_target(work, bits));
  if (!meets) return Error("pool share does not meet target");
  // 12 to 15
  ORV_ASSIGN_OR_RETURN(const std::vector<uint8_t> public_key, hex_decode(share->public_key_hex));
  ORV_ASSIGN_OR_RETURN(const std::vector<uint8_t> signature, hex_decode(share->signature_hex));
  const std::optional<std::array<uint8_t, 33>> compressed = chain::compressed_public_key(public_key);
  if (!compressed) return Error("malformed public key");
  // The address holds the hash of a key, so the key is brought to its compressed form first;
  // either encoding of the same key then matches the same address.
  if (chain::hash160(*compressed) != miner.payload) {
    return Error("pool share public key does not match miner address");
  }
  const chain::Hash32 signing = pool_share_signing_hash(share->pool_id, share->miner_address,
                                                        share->parent_height,
                                                        share->parent_hash, share->nonce);
  // Three outcomes: true or false is a result already worked out and is used as it is, while
  // nothing means the signature must be verified here.
  const std::optional<bool> started =
      context.share_signatures != nullptr ? context.share_signatures->verified(tx) : std::nullopt;
  if (!(started ? *started : chain::verify_ecdsa_signature(public_key, signature, signing))) {
    return Error("pool share signature verification failed");
  }
  // 16 to 18
  std::string key = pool_share_key(*share);
  PoolShareIndex& index = context.index;
  if (index.share_keys.count(key) != 0) return Error("duplicate pool share");
  if (auto active = index.miner_pools.find(share->miner_address);
      active != index.miner_pools.end() && active->second != share->pool_id) {
    return Error("miner address is already active in another pool during the share window");
  }
  const auto members = index.pool_miners.find(share->pool_id);
  const size_t member_count = members == index.pool_miners.end() ? 0 : members->second.size();
  const bool member = members != index.pool_miners.end() &&
                      members->second.count(share->miner_address) != 0;
  // The capacity limits distinct miners, not shares. In a full pool of 2 slots, either of its two
  // active miners may add another share, while a third miner is turned away.
  if (!member && member_count >= pool->second.capacity_slots) {
    return Error(fmt::format("pool is full: active miners {}/{}", member_count,
                             pool->second.capacity_slots));
  }
  // 19
  index.share_keys.insert(std::move(key));
  // Recording comes after the last check, so a rejected share leaves no trace, while a second copy
  // in the same block meets the key just inserted.
  index_pool_share(index, *share);
  return {};
}

}  // namespace orv::protocols
