#pragma once
// Pool blocks: the coinbase scripts of pool-mined blocks (POOLBLOCK1 for a pool block,
// POOLCOMPAT1 for the compatibility forms, which count as solo blocks), the readers of a
// coinbase's pool id and solo payee, and the per-block pool rule.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chain/block_input_checks.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "protocols/pools/pool_share_rules.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

class BlockMarkers;

// The client tags of the two forms; they differ on purpose, as peers wrote them.
inline constexpr std::string_view kPoolBlockClientTag = "/ORV Rure v1.4.8/";
inline constexpr std::string_view kPoolCompatClientTag = "/ORV Rure v1.8.4/";

// The form of a pool template's coinbase.
enum class PoolTemplateMode : uint8_t {
  kPool = 0,             // "pool": POOLBLOCK1
  kCompatMelt = 1,       // "pool_compat_melt": POOLCOMPAT1 labelled "melt"
  kCompatBootstrap = 2,  // "pool_compat_bootstrap": POOLCOMPAT1 labelled "share-bootstrap"
};
std::string_view pool_template_mode_text(PoolTemplateMode mode);
// "melt" or "share-bootstrap"; nothing for kPool.
std::optional<std::string_view> pool_compat_label(PoolTemplateMode mode);

// Height (u32 LE), extra nonce (u64 LE), kPoolBlockClientTag, "POOLBLOCK1|", the pool id in
// lowercase hexadecimal.
chain::Bytes pool_block_coinbase_script(uint32_t height, uint64_t extra_nonce,
                                        const chain::Hash32& pool_id);
// Height, extra nonce, kPoolCompatClientTag, "POOLCOMPAT1|", the pool id, "|", the label.
chain::Bytes pool_compat_coinbase_script(uint32_t height, uint64_t extra_nonce,
                                         const chain::Hash32& pool_id, std::string_view label);

// The pool a block's coinbase names with "POOLBLOCK1|" and 64 hexadecimal digits; nothing
// for any other block (a POOLCOMPAT1 block among them).
std::optional<chain::Hash32> coinbase_pool_block_id(std::span<const chain::Transaction> txs);

// The pool rule of the block of `txs` at `height`: `below` are the blocks of heights 0 to
// height - 1, `registry` the pools at their tip, `utxos` the set before the block, `checks`
// what the block's own input checks found when they ran (see protocols/block/block_coins.h),
// `share_history` the shares of the chain of `below` when the caller carries them, `markers`
// the block's markers when the caller decoded them (protocols/block_markers.h). Works
// on its own copies; nothing given is changed.
Status validate_block_pool_rules(std::span<const chain::Transaction> txs,
                                 std::span<const chain::Block> below,
                                 std::shared_ptr<const PoolRegistry> registry,
                                 const chain::UtxoSet& utxos, uint32_t height,
                                 const config::Config& config,
                                 const chain::BlockInputChecks* checks = nullptr,
                                 const PoolShareHistory* share_history = nullptr,
                                 const BlockMarkers* markers = nullptr);

}  // namespace orv::protocols
