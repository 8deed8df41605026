/*
 * Writes the coinbase scripts that tie a block to a pool, reads the pool id back from one, and
 * checks the pool data of a block. Validation passes a block without such data at once. Otherwise
 * it takes the transactions in block order, against coins and a share context that move forward
 * with them, and adds up the fees. When the coinbase names a pool, subsidy and fees form the
 * reward, and the coinbase outputs must equal the payout computed from it.
 */
#include "protocols/pools/pool_block.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "chain/epochs.h"
#include "chain/script.h"
#include "protocols/block/block_coins.h"
#include "protocols/block/block_marker_view.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pool_share_signatures.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pool_share_rules.h"
#include "protocols/pools/pool_validation.h"
#include "protocols/pools/pplns.h"
#include "records/address.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

// The closing bar belongs to the tag, so the pool id starts directly after the match.
constexpr std::string_view kPoolBlockTag = "POOLBLOCK1|";

void append_text(chain::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Both numbers are written lowest byte first: height 0x01020304 becomes 04 03 02 01. The prefix is
// 12 bytes, and the larger reservation leaves room for the text the callers append.
chain::Bytes height_and_nonce(uint32_t height, uint64_t extra_nonce) {
  chain::Bytes script;
  script.reserve(4 + 8 + 17 + 12 + 64 + 16);
  for (int i = 0; i < 4; ++i) script.push_back(static_cast<uint8_t>(height >> (8 * i)));
  for (int i = 0; i < 8; ++i) script.push_back(static_cast<uint8_t>(extra_nonce >> (8 * i)));
  return script;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string_view pool_template_mode_text(PoolTemplateMode mode) {
  switch (mode) {
    case PoolTemplateMode::kCompatMelt: return "pool_compat_melt";
    case PoolTemplateMode::kCompatBootstrap: return "pool_compat_bootstrap";
    case PoolTemplateMode::kPool: break;
  }
  return "pool";
}

std::optional<std::string_view> pool_compat_label(PoolTemplateMode mode) {
  switch (mode) {
    case PoolTemplateMode::kCompatMelt: return "melt";
    case PoolTemplateMode::kCompatBootstrap: return "share-bootstrap";
    case PoolTemplateMode::kPool: break;
  }
  return std::nullopt;
}

// The id comes last because coinbase_pool_block_id counts the hexadecimal digits after the tag; a
// further digit behind it would make the id unreadable.
chain::Bytes pool_block_coinbase_script(uint32_t height, uint64_t extra_nonce,
                                        const chain::Hash32& pool_id) {
  chain::Bytes script = height_and_nonce(height, extra_nonce);
  append_text(script, kPoolBlockClientTag);
  append_text(script, kPoolBlockTag);
  append_text(script, chain::hash32_to_hex(pool_id));
  return script;
}

chain::Bytes pool_compat_coinbase_script(uint32_t height, uint64_t extra_nonce,
                                         const chain::Hash32& pool_id, std::string_view label) {
  chain::Bytes script = height_and_nonce(height, extra_nonce);
  append_text(script, kPoolCompatClientTag);
  append_text(script, "POOLCOMPAT1|");
  append_text(script, chain::hash32_to_hex(pool_id));
  append_text(script, "|");
  append_text(script, label);
  return script;
}

// A missing tag and a malformed id both give nullopt, so the caller treats either block as one
// whose coinbase names no pool.
std::optional<chain::Hash32> coinbase_pool_block_id(std::span<const chain::Transaction> txs) {
  if (txs.empty() || txs.front().inputs.empty()) return std::nullopt;
  const chain::Bytes& script = txs.front().inputs.front().signature_script;
  // The search runs over raw bytes because binary height and nonce bytes precede the text. The
  // first match decides; a later tag is not tried.
  const auto found = std::search(script.begin(), script.end(), kPoolBlockTag.begin(),
                                 kPoolBlockTag.end());
  if (found == script.end()) return std::nullopt;
  const std::string_view rest(reinterpret_cast<const char*>(&*found) + kPoolBlockTag.size(),
                              static_cast<size_t>(script.end() - found) - kPoolBlockTag.size());
  // The whole remainder of the script must be valid UTF-8, not just the id.
  if (!is_valid_utf8(rest)) return std::nullopt;
  const std::string_view text = trim_white_space(rest);
  size_t run = 0;
  while (run < text.size() && is_hex_digit(text[run])) ++run;
  // The run must be exactly 64 digits. A run of 65 is refused, not cut short, while 64 digits
  // followed by "|" pass.
  if (run != 64) return std::nullopt;
  auto id = chain::parse_hash32_hex(text.substr(0, run));
  if (!id.ok()) return std::nullopt;
  return id.value();
}

Status validate_block_pool_rules(std::span<const chain::Transaction> txs,
                                 std::span<const chain::Block> below,
                                 std::shared_ptr<const PoolRegistry> registry,
                                 const chain::UtxoSet& utxos, uint32_t height,
                                 const config::Config& config,
                                 const chain::BlockInputChecks* checks,
                                 const PoolShareHistory* share_history,
                                 const BlockMarkers* markers) {
  // 1
  const std::optional<chain::Hash32> pool_id = coinbase_pool_block_id(txs);
  uint64_t shares = 0;
  bool pool_data = pool_id.has_value();
  for (size_t i = 1; i < txs.size(); ++i) {
    if (chain::is_pool_share_transaction(txs[i])) {
      // The loop goes on after pool data is found because the limit below needs the full count of
      // shares; only the search for pool actions stops.
      ++shares;
      pool_data = true;
    } else if (!pool_data && (markers != nullptr ? markers->pool_actions(i)
                                                 : count_pool_actions(txs[i].outputs, config)) != 0) {
      pool_data = true;
    }
  }
  // Nothing below runs for a block without pool data, the input checks included.
  if (!pool_data) return {};
  // 2 to 4
  const config::PoolsSettings& pools = config.pools;
  if (!pooled_mining_enabled(config)) {
    return Error("block contains pool data but pooled mining is disabled");
  }
  if (height < pools.activation_height) {
    return Error(fmt::format("pool protocol data before activation height {}",
                             pools.activation_height));
  }
  if (shares > pools.max_share_txs_per_block) return Error("too many pool share txs in block");
  // 5
  PoolShareContext context;
  context.registry = registry;
  std::optional<PoolShareIndex> carried;
  if (share_history != nullptr) carried = index_pool_share_window(config, *share_history, height);
  // Without a carried index the window is built from the blocks below, so `below` must hold them
  // even when a caller usually passes a history.
  context.index = carried ? std::move(*carried) : index_pool_share_window(config, below, height);
  // The shares' own signatures (not script checks) verify on the signature queue meanwhile.
  std::optional<PoolShareSignatures> share_signatures;
  if (shares != 0) {
    // The context keeps a bare pointer into this optional, so it must stay in place until the last
    // transaction is validated.
    share_signatures.emplace(txs);
    context.share_signatures = &*share_signatures;
  }
  // 6
  BlockCoins coins(txs, utxos, checks);
  u128 fees = 0;
  for (size_t i = 1; i < txs.size(); ++i) {
    const chain::Transaction& tx = txs[i];
    // The order matters: the fee found here feeds the pool check, and the transaction is connected
    // only after that check, so each one is judged on the coins left by those before it.
    ORV_ASSIGN_OR_RETURN(const uint64_t fee, coins.check_inputs(i, height, config));
    // A transaction that is neither a share nor a pool action passes the pool check as it is.
    if (markers == nullptr || chain::is_pool_share_transaction(tx) ||
        markers->pool_actions(i) != 0) {
      // Without decoded markers there is no count to skip by, so every transaction after the
      // coinbase goes through the pool check.
      if (markers != nullptr) {
        ORV_TRY(validate_pool_transaction(context, tx, markers->pool_markers(i), below,
                                          coins.coins_for(i), height, fee, config));
      } else {
        ORV_TRY(validate_pool_transaction(context, tx, below, coins.coins_for(i), height, fee,
                                          config));
      }
    }
    // A pool share leaves the coins as they are.
    ORV_TRY(coins.connect(i, height));
    // Compares with the room left in 128 bits before adding, since a test after the addition would
    // see a wrapped sum.
    if (fee > ~u128{0} - fees) return Error("fee overflow");
    fees += fee;
  }
  // 7: a melt's burned ORV is part of the fee here, as the network counts it.
  if (!pool_id) return {};
  // The subsidy is widened before the addition. With a subsidy of 50 and fees of 3 and 4 the
  // reward is 57.
  const u128 reward = u128{chain::block_subsidy(config, height)} + fees;
  // The registry at the tip below is the one the payout reads, not the context's copy that
  // this block's own actions may have changed.
  ORV_ASSIGN_OR_RETURN(const std::vector<chain::TxOut> expected,
                       compute_pool_coinbase_outputs(config, *registry, below, *pool_id, reward));
  // The lists must agree in length, order and content, so the right amounts in another order are
  // refused. The front transaction exists here because a pool id was read from it.
  if (txs.front().outputs != expected) return Error("pool coinbase payout mismatch");
  return {};
}

}  // namespace orv::protocols
