#include "protocols/pools/pool_share.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pool_fixtures.h"
#include "protocols/pools/pool_share_rules.h"
#include "protocols/pools/pool_validation.h"
#include "chain/difficulty.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

using test::make_share;
using test::message_of;
using test::miner_of;
using test::pool_config;
using test::pool_entry;
using test::pool_id_of;
using test::ShareFields;

const chain::UtxoSet kNoUtxos;
const chain::UtxoSetView kNoCoins(kNoUtxos);

chain::Hash32 text_hash(const std::string& text) {
  return chain::double_sha256(
      chain::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(PoolShareHashes, AreDoubleShaOfTheKeyTextsAndTheFastPathAgrees) {
  const chain::Hash32 pool = pool_id_of(0xAB);
  chain::Hash32 parent{};
  parent[0] = 0x01;
  const std::string miner = "orv1" + std::string(48, 'a');
  const std::string values =
      chain::hash32_to_hex(pool) + "|" + miner + "|42|" + chain::hash32_to_hex(parent) + "|";
  const ShareWorkHasher hasher(pool, miner, 42, parent);
  // Nonces whose decimal texts end the hashed message in different 64-byte blocks.
  for (uint64_t nonce : {uint64_t{0}, uint64_t{9}, uint64_t{10}, uint64_t{123456789},
                         uint64_t{1} << 40, std::numeric_limits<uint64_t>::max()}) {
    const std::string n = std::to_string(nonce);
    EXPECT_EQ(pool_share_work_hash(pool, miner, 42, parent, nonce),
              text_hash("POOLSHARE-WORK-v1|" + values + n))
        << nonce;
    EXPECT_EQ(pool_share_signing_hash(pool, miner, 42, parent, nonce),
              text_hash("POOLSHARE-SIG-v1|" + values + n))
        << nonce;
    EXPECT_EQ(hasher.hash(nonce), pool_share_work_hash(pool, miner, 42, parent, nonce)) << nonce;
  }
}

TEST(PoolShareTarget, ComparesTheByteReversedHashWithEqualityMeeting) {
  // 0x1d00ffff decodes to 00000000ffff0000…: the reversed hash equal to it meets it.
  chain::Hash32 equal{};
  equal[27] = 0xff;
  equal[26] = 0xff;
  EXPECT_TRUE(hash_meets_compact_target(equal, 0x1d00ffff).value());
  chain::Hash32 above = equal;
  above[0] = 0x01;  // the least significant byte once reversed
  EXPECT_FALSE(hash_meets_compact_target(above, 0x1d00ffff).value());
  chain::Hash32 below = equal;
  below[26] = 0xfe;
  EXPECT_TRUE(hash_meets_compact_target(below, 0x1d00ffff).value());
  // A zero mantissa is the decoder's error, not a miss.
  auto zero = hash_meets_compact_target(below, 0x1d000000);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().full_text(), chain::compact_to_target_bytes(0x1d000000).error().full_text());
}

TEST(PoolShareSearch, WrapsAtTheTopOfTheNonceSpaceAndStopsWhenBounded) {
  const ShareWorkHasher hasher(pool_id_of(1), "orv1x", 3, pool_id_of(2));
  const uint32_t easy = 0x207fffff;
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  const uint64_t found = search_pool_share_nonce(hasher, easy, top).value();
  uint64_t expected = top;
  while (!hash_meets_compact_target(hasher.hash(expected), easy).value()) ++expected;
  EXPECT_EQ(found, expected);
  // A target nothing meets in a few tries.
  auto exhausted = search_pool_share_nonce(hasher, 0x03000001, 0, 50);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().full_text(), "pool share nonce space exhausted");
}

TEST(PoolShareMarker, ProducerTextDecodesToItsValues) {
  const config::Config config = pool_config();
  const std::vector<chain::Block> blocks = test::pool_chain(config, 2);
  uint64_t nonce = 0;
  const chain::Transaction tx = make_share(config, blocks, ShareFields{.parent_height = 2}, &nonce);
  EXPECT_EQ(tx.version, 0x4F525653u);
  auto share = decode_pool_share_marker(tx);
  ASSERT_TRUE(share.has_value());
  EXPECT_EQ(share->pool_id, pool_id_of(0xAA));
  EXPECT_EQ(share->miner_address, miner_of(1, config));
  EXPECT_EQ(share->parent_height, 2u);
  EXPECT_EQ(share->nonce, nonce);
  EXPECT_EQ(pool_share_key(*share),
            chain::hash32_to_hex(pool_id_of(0xAA)) + "|" + miner_of(1, config) + "|2|" +
                chain::hash32_to_hex(chain::block_header_hash(blocks[2].header)) + "|" +
                std::to_string(nonce));
}

class PoolShareRules : public ::testing::Test {
 protected:
  void SetUp() override {
    blocks_ = test::pool_chain(config_, 10);
    registry_ = test::registry_with(
        {{pool_id_of(0xAA), pool_entry(miner_of(50, config_), 0, 2, 1)},
         {pool_id_of(0xBB), pool_entry(miner_of(51, config_), 0, 8, 1)},
         {pool_id_of(0xCC), pool_entry(miner_of(52, config_), 0, 8, 5)}});
    context_.registry = registry_;
  }

  // The verdict at spend height 10 (the next block after the chain's tip is 11; the block rule
  // judges a block's shares with the blocks below it).
  std::string check(const chain::Transaction& tx, uint32_t spend = 11) {
    return message_of(validate_pool_transaction(context_, tx, blocks_, kNoCoins, spend, 0, config_));
  }

  config::Config config_ = pool_config();
  std::vector<chain::Block> blocks_;
  std::shared_ptr<const PoolRegistry> registry_;
  PoolShareContext context_;
};

TEST_F(PoolShareRules, FreshnessBoundaryAndParentChecks) {
  struct Case {
    uint32_t parent;
    uint32_t spend;
    const char* expected;
  };
  // share_stale_blocks 6: a parent 6 below the spend height is still fresh.
  const Case cases[] = {
      {10, 11, ""},
      {5, 11, ""},
      {4, 11, "stale pool share"},
      {10, 10, "pool share parent must be before spend height"},
  };
  for (const Case& c : cases) {
    context_ = PoolShareContext{registry_, {}};
    EXPECT_EQ(check(make_share(config_, blocks_, ShareFields{.parent_height = c.parent}), c.spend),
              c.expected)
        << c.parent << " at " << c.spend;
  }
  // The block's own height among the blocks given does not exist yet.
  std::vector<chain::Block> longer = blocks_;
  longer.push_back(blocks_.back());
  const chain::Transaction at_eleven =
      make_share(config_, test::pool_chain(config_, 11), ShareFields{.parent_height = 11});
  EXPECT_EQ(check(at_eleven), "pool share references unknown parent height");
  EXPECT_EQ(check(make_share(config_, blocks_,
                             ShareFields{.pool_id = pool_id_of(0xCC), .parent_height = 4})),
            "pool share parent predates pool creation");
}

TEST_F(PoolShareRules, RefusalsInRuleOrder) {
  const chain::Transaction good = make_share(config_, blocks_, ShareFields{.parent_height = 9});
  // Another chain's block 9 under the same height.
  config::Config other_genesis = config_;
  other_genesis.consensus.genesis_time += 1;
  const chain::Transaction foreign =
      make_share(other_genesis, test::pool_chain(other_genesis, 9), ShareFields{.parent_height = 9});

  config::Config disabled = config_;
  disabled.features.pooled_mining_enabled = false;
  EXPECT_EQ(message_of(validate_pool_transaction(context_, good, blocks_, kNoCoins, 11, 0, disabled)),
            "pooled mining is disabled on this network");
  config::Config late = config_;
  late.pools.activation_height = 12;
  EXPECT_EQ(message_of(validate_pool_transaction(context_, good, blocks_, kNoCoins, 11, 0, late)),
            "pool share before activation height 12");

  struct Case {
    const char* name;
    chain::Transaction tx;
    const char* expected;
  };
  chain::Transaction trailing = good;
  trailing.inputs[0].signature_script.push_back('|');
  const Case cases[] = {
      {"trailing separator", trailing, "invalid pool share transaction"},
      {"other prefix",
       make_share(config_, blocks_,
                  ShareFields{.parent_height = 9,
                            .address_override = chain::address_to_string(
                                orv::test::fixed_key(1).address("tst"))}),
       "address prefix mismatch"},
      {"unknown pool", make_share(config_, blocks_, ShareFields{.pool_id = pool_id_of(0xDD), .parent_height = 9}),
       "unknown pool_id for share"},
      {"foreign parent", foreign, "pool share parent hash mismatch"},
      {"other key", make_share(config_, blocks_, ShareFields{.parent_height = 9, .signer = 2}),
       "pool share public key does not match miner address"},
      {"work hash signed", make_share(config_, blocks_, ShareFields{.parent_height = 9, .sign_work_hash = true}),
       "pool share signature verification failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.tx), c.expected) << c.name;

  // A hard target: the easy nonce almost surely misses it (and if not, the next one does).
  config::Config hard = config_;
  hard.pools.share_target_bits = "0x1d00ffff";
  EXPECT_EQ(message_of(validate_pool_transaction(context_, good, blocks_, kNoCoins, 11, 0, hard)),
            "pool share does not meet target");
  // The uncompressed encoding of the right key is a valid share.
  EXPECT_EQ(check(make_share(config_, blocks_, ShareFields{.parent_height = 9, .uncompressed = true})), "");
}

TEST_F(PoolShareRules, MalformedKeyTexts) {
  const chain::Transaction good = make_share(config_, blocks_, ShareFields{.parent_height = 9});
  const std::string text(good.inputs[0].signature_script.begin(), good.inputs[0].signature_script.end());
  const size_t key_start = text.rfind('|', text.rfind('|') - 1) + 1;
  const size_t key_end = text.rfind('|');
  struct Case {
    std::string key;
    const char* expected;
  };
  const Case cases[] = {
      {"", "malformed public key"},
      {"02" + std::string(64, '0'), "malformed public key"},
      {"0", "Odd number of digits"},
  };
  for (const Case& c : cases) {
    const std::string changed = text.substr(0, key_start) + c.key + text.substr(key_end);
    const std::string verdict = check(build_pool_share_transaction(changed));
    EXPECT_NE(verdict.find(c.expected), std::string::npos) << c.key << ": " << verdict;
  }
}

TEST_F(PoolShareRules, DuplicatesMembershipAndCapacity) {
  const ShareFields first{.key = 1, .parent_height = 9};
  EXPECT_EQ(check(make_share(config_, blocks_, first)), "");
  // The same work again, with the same or another signature or key encoding.
  EXPECT_EQ(check(make_share(config_, blocks_, first)), "duplicate pool share");
  ShareFields resigned = first;
  resigned.other_signature = true;
  EXPECT_EQ(check(make_share(config_, blocks_, resigned)), "duplicate pool share");
  ShareFields uncompressed = first;
  uncompressed.uncompressed = true;
  EXPECT_EQ(check(make_share(config_, blocks_, uncompressed)), "duplicate pool share");

  // One pool per miner in the window.
  EXPECT_EQ(check(make_share(config_, blocks_, ShareFields{.key = 1, .pool_id = pool_id_of(0xBB), .parent_height = 9})),
            "miner address is already active in another pool during the share window");

  // Pool 0xAA has two slots: a second miner fits, a third does not, members go on.
  EXPECT_EQ(check(make_share(config_, blocks_, ShareFields{.key = 2, .parent_height = 9})), "");
  EXPECT_EQ(check(make_share(config_, blocks_, ShareFields{.key = 3, .parent_height = 9})),
            "pool is full: active miners 2/2");
  EXPECT_EQ(check(make_share(config_, blocks_, ShareFields{.key = 1, .parent_height = 8})), "");

  // A refused share leaves the context as it was.
  EXPECT_EQ(context_.index.share_keys.size(), 3u);
  EXPECT_EQ(context_.index.pool_miners[pool_id_of(0xAA)].size(), 2u);
}

TEST_F(PoolShareRules, WindowIndexOfMinedSharesFeedsTheRules) {
  // Shares mined in block 10 of a longer chain are known to the index of the next block.
  orv::test::ChainBuilder builder(config_);
  ASSERT_TRUE(builder.mine_empty_blocks(9, orv::test::fixed_key(9)).ok());
  const chain::Transaction mined = make_share(config_, builder.blocks(), ShareFields{.key = 4, .parent_height = 9});
  builder.add_transaction(mined);
  ASSERT_TRUE(builder.mine_block().ok());
  const std::vector<chain::Block>& blocks = builder.blocks();
  PoolShareContext context{registry_, index_pool_share_window(config_, blocks, 11)};
  EXPECT_EQ(message_of(validate_pool_transaction(context, mined, blocks, kNoCoins, 11, 0, config_)),
            "duplicate pool share");
  const chain::Transaction elsewhere = make_share(
      config_, blocks, ShareFields{.key = 4, .pool_id = pool_id_of(0xBB), .parent_height = 10});
  EXPECT_EQ(message_of(validate_pool_transaction(context, elsewhere, blocks, kNoCoins, 11, 0, config_)),
            "miner address is already active in another pool during the share window");
  // Beyond the stale depth the key is forgotten, the membership is not (window 360).
  const PoolShareIndex later = index_pool_share_window(config_, blocks, 17);
  EXPECT_EQ(later.share_keys.size(), 0u);
  EXPECT_EQ(later.miner_pools.count(miner_of(4, config_)), 1u);
}

}  // namespace
}  // namespace orv::protocols

namespace orv::protocols {
namespace {

bool same_index(const PoolShareIndex& a, const PoolShareIndex& b) {
  return a.share_keys == b.share_keys && a.miner_pools == b.miner_pools &&
         a.pool_miners == b.pool_miners;
}

// The share index built from the carried history of shares is the one a scan of the blocks
// gives, at every height, also once the history has dropped what the window no longer reads;
// asked for a longer window than it kept, the history answers nothing.
TEST(PoolShareHistory, IndexesAsTheScanOfTheBlocksDoes) {
  config::Config config = test::pool_config();
  config.pools.share_window_blocks = 5;
  config.pools.share_stale_blocks = 3;
  orv::test::ChainBuilder builder(config);
  ASSERT_TRUE(builder.mine_empty_blocks(2, orv::test::fixed_key(9)).ok());
  std::shared_ptr<const PoolShareHistory> history = std::make_shared<const PoolShareHistory>();
  for (size_t h = 0; h < builder.blocks().size(); ++h) {
    history = carry_pool_share_history(history, builder.blocks()[h], static_cast<uint32_t>(h),
                                       config);
  }
  for (uint32_t height = 3; height < 20; ++height) {
    // Shares in most blocks, by several miners and pools, some blocks without any.
    if (height % 4 != 0) {
      builder.add_transaction(
          make_share(config, builder.blocks(), {.key = static_cast<uint8_t>(1 + height % 3),
                                                .pool_id = test::pool_id_of(height % 2 ? 0xAA : 0xBB),
                                                .parent_height = height - 1}));
    }
    if (height % 3 == 0) {
      builder.add_transaction(
          make_share(config, builder.blocks(), {.key = 4, .parent_height = height - 2}));
    }
    ASSERT_TRUE(builder.mine_block().ok());
    history = carry_pool_share_history(history, builder.blocks().back(), height, config);
    const auto carried = index_pool_share_window(config, *history, height + 1);
    ASSERT_TRUE(carried.has_value()) << height;
    EXPECT_TRUE(same_index(*carried, index_pool_share_window(config, builder.blocks(), height + 1)))
        << height;
  }
  EXPECT_GT(history->held_from, 1u);
  EXPECT_LE(history->shares.size(), 6u);
  config::Config longer = config;
  longer.pools.share_window_blocks = 30;
  EXPECT_FALSE(index_pool_share_window(longer, *history, 20).has_value());
}

}  // namespace
}  // namespace orv::protocols
