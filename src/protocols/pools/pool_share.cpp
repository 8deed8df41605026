#include "protocols/pools/pool_share.h"

#include <fmt/format.h>

#include "chain/transaction_rules.h"
#include "records/markers.h"
#include "util/text.h"

namespace orv::protocols {

std::optional<PoolShare> decode_pool_share_marker(const chain::Transaction& tx) {
  if (!chain::is_pool_share_transaction(tx)) return std::nullopt;
  auto pieces = split_marker(tx.inputs.front().signature_script, "POOLSHARE1");
  // Eight pieces exactly: a trailing "|" makes an empty ninth and is no share.
  if (!pieces || pieces->size() != 8) return std::nullopt;
  const auto& p = *pieces;
  auto pool_id = chain::parse_hash32_hex(p[1]);
  const auto height = marker_u32(p[3]);
  auto parent_hash = chain::parse_hash32_hex(p[4]);
  const auto nonce = marker_u64(p[5]);
  if (!pool_id.ok() || !height || !parent_hash.ok() || !nonce) return std::nullopt;
  PoolShare share;
  share.pool_id = pool_id.value();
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

}  // namespace orv::protocols
