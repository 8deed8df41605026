#pragma once
// A small pool world for the share, payout and pool block tests: a regtest chain with pools
// switched on, a registry holding chosen pools, and shares mined and signed by fixed keys.

#include <secp256k1.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../chain/test_keys.h"
#include "../support/chain_builder.h"
#include "marker_fixtures.h"
#include "protocols/pools/pool_share_target.h"
#include "protocols/pools/pool_context.h"
#include "protocols/pools/pool_share.h"
#include "records/address.h"
#include "util/text.h"

namespace orv::protocols::test {

inline std::string message_of(const Status& status) {
  return status.ok() ? std::string() : status.error().full_text();
}

inline config::Config pool_config() {
  config::Config config = orv::test::regtest_test_config();
  config.features.pooled_mining_enabled = true;
  config.pools.enabled = true;
  config.pools.activation_height = 1;
  config.pools.share_target_bits = "0x207fffff";
  config.pools.share_stale_blocks = 6;
  config.pools.share_window_blocks = 360;
  config.pools.max_share_txs_per_block = 128;
  return config;
}

inline chain::Hash32 pool_id_of(uint8_t fill) {
  chain::Hash32 id{};
  id.fill(fill);
  return id;
}

inline std::string miner_of(uint8_t key, const config::Config& config) {
  return chain::address_to_string(orv::test::fixed_key(key).address(config.network.address_prefix));
}

inline std::shared_ptr<const PoolRegistry> registry_with(
    const std::vector<std::pair<chain::Hash32, PoolEntry>>& pools) {
  auto registry = std::make_shared<PoolRegistry>();
  for (const auto& [id, entry] : pools) registry->pools[id] = entry;
  return registry;
}

inline PoolEntry pool_entry(const std::string& manager, uint16_t commission_bps = 0,
                            uint32_t capacity = 8, uint32_t created_height = 1) {
  PoolEntry entry;
  entry.manager_address = manager;
  entry.commission_bps = commission_bps;
  entry.capacity_slots = capacity;
  entry.created_height = created_height;
  return entry;
}

// A signature over `digest` other than the deterministic one, for the duplicate rule.
inline std::vector<uint8_t> other_signature(const orv::test::TestKey& key,
                                            const chain::Hash32& digest) {
  unsigned char extra[32] = {7};
  secp256k1_ecdsa_signature sig;
  EXPECT_EQ(secp256k1_ecdsa_sign(orv::test::test_signing_context(), &sig, digest.data(),
                                 key.secret.data(), nullptr, extra),
            1);
  unsigned char der[72];
  size_t length = sizeof der;
  secp256k1_ecdsa_signature_serialize_der(orv::test::test_signing_context(), der, &length, &sig);
  return std::vector<uint8_t>(der, der + length);
}

struct ShareFields {
  uint8_t key = 1;                  // the miner's fixed key
  chain::Hash32 pool_id = pool_id_of(0xAA);
  uint32_t parent_height = 0;
  uint64_t first_nonce = 0;
  uint8_t signer = 0;               // 0: the miner's key
  bool sign_work_hash = false;      // sign the work hash instead of the signing hash
  bool uncompressed = false;        // carry the uncompressed key encoding
  bool other_signature = false;     // a second valid signature over the same work
  std::string address_override;     // the miner text as written, when set
};

// A share meeting the configured target, built on blocks[parent_height].
inline chain::Transaction make_share(const config::Config& config,
                                     const std::vector<chain::Block>& blocks,
                                     const ShareFields& fields, uint64_t* nonce_out = nullptr) {
  const orv::test::TestKey& miner = orv::test::fixed_key(fields.key);
  const std::string address =
      fields.address_override.empty() ? miner_of(fields.key, config) : fields.address_override;
  const chain::Hash32 parent = chain::block_header_hash(blocks.at(fields.parent_height).header);
  const uint32_t bits = parse_share_target_bits(config.pools.share_target_bits).value();
  const ShareWorkHasher hasher(fields.pool_id, trim_white_space(address), fields.parent_height, parent);
  const uint64_t nonce = search_pool_share_nonce(hasher, bits, fields.first_nonce).value();
  if (nonce_out) *nonce_out = nonce;
  const std::string trimmed(trim_white_space(address));
  const chain::Hash32 digest =
      fields.sign_work_hash
          ? pool_share_work_hash(fields.pool_id, trimmed, fields.parent_height, parent, nonce)
          : pool_share_signing_hash(fields.pool_id, trimmed, fields.parent_height, parent, nonce);
  const orv::test::TestKey& signer = fields.signer ? orv::test::fixed_key(fields.signer) : miner;
  const std::vector<uint8_t> signature =
      fields.other_signature ? other_signature(signer, digest) : signer.sign_der(digest);
  const std::string key_hex = fields.uncompressed ? hex_encode(signer.uncompressed_key)
                                                : hex_encode(signer.public_key.data(), 33);
  return build_pool_share_transaction(pool_share_marker_text(
      fields.pool_id, address, fields.parent_height, parent, nonce, key_hex, hex_encode(signature)));
}

// A chain of `count` blocks after genesis, each paying key 9.
inline std::vector<chain::Block> pool_chain(const config::Config& config, size_t count) {
  orv::test::ChainBuilder builder(config);
  EXPECT_TRUE(builder.mine_empty_blocks(count, orv::test::fixed_key(9)).ok());
  return builder.blocks();
}

}  // namespace orv::protocols::test
