// The pool miner on a regtest chain with pools live from block 1 and two shares of another
// miner already in the window: the share road (key lookup, sliced search, preparation) and a
// pool worker run whose blocks pay exactly the PPLNS split of the node's own pool report.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "builders/pool_builders.h"
#include "config/config.h"
#include "desktop/data/node_config.h"
#include "desktop/mining/miner_plan.h"
#include "desktop/mining/pool_miner.h"
#include "desktop/mining/pool_share_prep.h"
#include "desktop/screens/pool_workers.h"
#include "desktop_fixture.h"
#include "miner_test_support.h"
#include "protocols/pools/pool_report.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pplns.h"
#include "records/address.h"
#include "protocols/pools/pool_share_target.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "support/one_key_wallet.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;
using std::chrono::steady_clock;

// Keeps one chain in two places: builder_ in memory, which mines the prepared blocks, and the
// storage named by config_, which the code under test loads and changes. SetUp brings both to the
// same state. After that the tests work on the stored chain only, so builder_ no longer follows
// what a miner run adds.
class PoolMiner : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_node_rules(env_, profile_.root());
    std::string toml = testing::regtest_node_toml(profile_.root() / "node");
    // regex_replace returns the text unchanged when nothing matches, without an error. These
    // patterns must therefore follow the wording of the regtest file exactly, or pools stay
    // switched off and the failure appears only further down.
    toml = std::regex_replace(toml, std::regex("pooled_mining_enabled = false"), "pooled_mining_enabled = true");
    toml = std::regex_replace(toml, std::regex("\\[pools\\]\nenabled = false\nactivation_height = 4294967295"),
                              "[pools]\nenabled = true\nactivation_height = 1");
    // config_ is not loaded yet, so the address prefix has to be written out here.
    toml = std::regex_replace(toml, std::regex("protocol_address = \"\""),
                              "protocol_address = \"" + address_of(9, "rorv") + "\"");
    config_path_ = (profile_.root() / "regtest.toml").string();
    TempProfile::write(config_path_, toml);
    // The fixture reads back the same file that the workers later open by path, so both sides run
    // under equal settings.
    auto config = load_gui_node_config(config_path_);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;

    builder_.emplace(config_);
    builder_->pay_coinbase_to(test::fixed_key(1));
    // These coinbases give key 1, the wallet's only key, the coins that creating a pool needs.
    ASSERT_TRUE(builder_->mine_empty_blocks(150, test::fixed_key(1)).ok());
    // The pool action gets only the configuration path, so the chain and the wallet must both be
    // stored before it runs.
    save();
    ASSERT_TRUE(wallet::save_wallet_file(config_, test::one_key_wallet(config_, test::fixed_key(1))).ok());
    auto created = run_pool_action({{config_path_, ""}, PoolCreateRequest{"Orv Pool", "500", "", "0.00001", 16}});
    ASSERT_TRUE(created.ok()) << created.error().full_text();
    auto pool_id = chain::parse_hash32_hex(created->pool_id);
    ASSERT_TRUE(pool_id.ok());
    pool_id_ = *pool_id;
    // The action leaves the creation in the stored mempool; the pool exists on the chain only once
    // a block has confirmed it.
    mine_saved_mempool();
    // Another miner (key 2) has two shares in the window.
    for (int i = 0; i < 2; ++i) {
      // The share must be built before its block is mined, as it names the current tip as parent.
      // Mining in between gives the two shares different parents.
      builder_->add_transaction(share_of(test::fixed_key(2)));
      ASSERT_TRUE(builder_->mine_block().ok());
    }
    save();
  }

  // Must follow each change to the builder that the code under test is to see, since that code
  // loads the chain from storage.
  void save() { ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok()); }

  // Carries transactions the other way, from storage into the builder, mines them into one block
  // and stores the result. Without the final save the stored chain would lack that block.
  void mine_saved_mempool() {
    auto chain = storage::load_chain(config_);
    ASSERT_TRUE(chain.ok()) << chain.error().full_text();
    for (const chain::Transaction& tx : *chain->mempool) builder_->add_transaction(tx);
    ASSERT_TRUE(builder_->mine_block().ok());
    save();
  }

  // A signed share of `key` on the builder's tip.
  chain::Transaction share_of(const test::TestKey& key) {
    // next_height() is the height of the block still to come, so the tip is one below it.
    const uint32_t parent = builder_->next_height() - 1;
    const chain::Hash32 parent_hash = chain::block_header_hash(builder_->blocks().back().header);
    const std::string miner = address_of(key);
    const auto bits = protocols::parse_share_target_bits(config_.pools.share_target_bits);
    const protocols::ShareWorkHasher hasher(pool_id_, miner, parent, parent_hash);
    // The search starts at nonce 0, so a given key and tip lead to the same nonce.
    const uint64_t nonce = *protocols::search_pool_share_nonce(hasher, *bits, 0);
    // The signature covers the same pool, miner, parent height, parent hash and nonce that the
    // marker text states below. Both calls must be given equal values, or the signature would not
    // belong to the marker.
    const chain::Hash32 digest = protocols::pool_share_signing_hash(pool_id_, miner, parent, parent_hash, nonce);
    return protocols::build_pool_share_transaction(protocols::pool_share_marker_text(
        pool_id_, miner, parent, parent_hash, nonce, hex_encode(key.public_key.data(), 33),
        hex_encode(key.sign_der(digest))));
  }

  std::string address_of(const test::TestKey& key) const { return address_of(key, config_.network.address_prefix); }
  static std::string address_of(uint8_t number, const std::string& prefix) { return address_of(test::fixed_key(number), prefix); }
  // The base of the overloads. The two static ones take the prefix as an argument, so they also
  // work before config_ is loaded and can make addresses of a foreign network.
  static std::string address_of(const test::TestKey& key, const std::string& prefix) {
    return chain::address_to_string(chain::Address{prefix, key.key_hash});
  }

  // ASSERT macros need a function that returns void, so a failed load is reported by EXPECT and an
  // empty chain is returned for the test to go on with.
  chain::ChainState saved_chain() {
    auto chain = storage::load_chain(config_);
    EXPECT_TRUE(chain.ok()) << chain.error().full_text();
    return chain.ok() ? *chain : chain::ChainState{};
  }

  TempProfile profile_;
  std::optional<ScopedEnvironment> env_;
  std::string config_path_;
  config::Config config_;
  // Optional because the builder needs the loaded configuration, which exists only in SetUp.
  std::optional<test::ChainBuilder> builder_;
  chain::Hash32 pool_id_{};
};

// A payout that is not blank decides alone, and its outer blanks are ignored: it finds key 1 even
// without a default index. A blank one falls back to the default index. The address with the
// foreign prefix belongs to key 1, which the wallet holds, yet the answer is the prefix error and
// not the key.
TEST_F(PoolMiner, TheShareKeyIsTheCanonicalPayoutsOrTheDefault) {
  wallet::WalletFile wallet = test::one_key_wallet(config_, test::fixed_key(1));
  const std::string own = address_of(test::fixed_key(1));
  const struct {
    std::string payout;
    std::optional<uint64_t> default_index;
    std::string error;  // empty: key 1
  } cases[] = {
      {own, 0, ""},
      {"  " + own + "\t", std::nullopt, ""},
      {"", 0, ""},
      {" ", std::nullopt, "wallet empty; create/import a local key first"},
      {"", 5, "wallet empty; create/import a local key first"},  // out of range counts as none
      {address_of(test::fixed_key(1), "torv"), 0, "address prefix mismatch"},
      {address_of(test::fixed_key(2)), 0, "wallet does not contain private key for " + address_of(test::fixed_key(2))},
  };
  for (const auto& c : cases) {
    // Set anew for each case, because all cases share one wallet.
    wallet.default_index = c.default_index;
    auto key = find_pool_share_key(config_.network.address_prefix, wallet, c.payout);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << c.payout << ": " << key.error().full_text();
      EXPECT_EQ(key->address, own);
    } else {
      ASSERT_FALSE(key.ok()) << c.payout;
      EXPECT_EQ(key.error().full_text(), c.error);
    }
  }
}

TEST_F(PoolMiner, ASearchSliceConsumesItsNoncesAndSeesAMovedParent) {
  const chain::ChainState chain = saved_chain();
  const ShareParent parent = share_parent_of(chain);
  const std::string miner = address_of(test::fixed_key(1));
  std::atomic<bool> stop{false};
  // Starting above zero shows that the search begins at the cursor and not at 0.
  uint64_t cursor = 7;

  // A slice already over tries nothing.
  auto late = search_pool_share_nonce(config_, pool_id_, miner, parent, cursor, stop, steady_clock::now());
  EXPECT_TRUE(std::holds_alternative<share_search::SliceElapsed>(late));
  EXPECT_EQ(cursor, 7u);

  // An hour is far more than the search needs, so the time limit cannot be what ends the calls
  // below.
  const auto slice = steady_clock::now() + std::chrono::hours(1);
  auto found = search_pool_share_nonce(config_, pool_id_, miner, parent, cursor, stop, slice);
  ASSERT_TRUE(std::holds_alternative<share_search::Found>(found));
  const uint64_t nonce = std::get<share_search::Found>(found).nonce;
  EXPECT_GE(nonce, 7u);
  // The cursor moves past the nonce it returned, so a further search does not find the same one
  // again.
  EXPECT_EQ(cursor, nonce + 1);

  ShareParent stale = parent;
  // The hash still fits the tip; a height that is off by one is enough to count as a moved parent.
  stale.height -= 1;
  EXPECT_TRUE(std::holds_alternative<share_search::ParentChanged>(
      search_pool_share_nonce(config_, pool_id_, miner, stale, cursor, stop, slice)));
  // The parent is valid and the slice has time left, so only the flag can end this search.
  stop = true;
  EXPECT_TRUE(std::holds_alternative<share_search::Stopped>(
      search_pool_share_nonce(config_, pool_id_, miner, parent, cursor, stop, slice)));
}

TEST_F(PoolMiner, APreparedShareIsAdmittedSavedAndRecordedForDelivery) {
  chain::ChainState chain = saved_chain();
  const ShareParent parent = share_parent_of(chain);
  auto key = find_pool_share_key(config_.network.address_prefix, test::one_key_wallet(config_, test::fixed_key(1)), "");
  ASSERT_TRUE(key.ok());
  std::atomic<bool> stop{false};
  uint64_t cursor = 0;
  auto found = search_pool_share_nonce(config_, pool_id_, key->address, parent, cursor, stop,
                                       steady_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(std::holds_alternative<share_search::Found>(found));
  const uint64_t nonce = std::get<share_search::Found>(found).nonce;

  // The parent and the nonce must be those of the search above: the work was found for this pool,
  // miner and parent, and holds for no other combination.
  auto prepared = prepare_pool_share(config_, chain, pool_id_, *key, parent, nonce, stop);
  ASSERT_TRUE(prepared.ok()) << prepared.error().full_text();
  EXPECT_EQ(prepared->nonce, nonce);
  EXPECT_EQ(prepared->relayed_peers, 0u);  // P2P is off
  // Loaded again from storage, so the checks below show that the share was saved and not merely
  // added to the chain in memory.
  const chain::ChainState saved = saved_chain();
  ASSERT_EQ(saved.mempool->size(), 1u);
  const chain::Transaction& share = saved.mempool->front();
  EXPECT_EQ(chain::compute_txid(share), prepared->txid);
  // A share moves no coins to anyone; its content is the marker decoded below.
  EXPECT_TRUE(share.outputs.empty());
  EXPECT_EQ(share.version, protocols::kPoolShareVersion);
  auto marker = protocols::decode_pool_share_marker(share);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->miner_address, key->address);
  EXPECT_EQ(marker->parent_height, parent.height);

  // The same share again is refused by the mempool; a moved parent, an unknown pool and a
  // stop are refused before anything is built.
  auto twice = prepare_pool_share(config_, chain, pool_id_, *key, parent, nonce, stop);
  EXPECT_FALSE(twice.ok());
  // The nonce is already used up by now, yet the calls below must answer with their own messages.
  // That shows that their checks come before the mempool's refusal.
  ShareParent stale = parent;
  stale.height -= 1;
  EXPECT_EQ(prepare_pool_share(config_, chain, pool_id_, *key, stale, nonce, stop).error().full_text(),
            "pool share parent changed; rebuilding");
  EXPECT_EQ(prepare_pool_share(config_, chain, chain::Hash32{}, *key, parent, nonce, stop).error().full_text(),
            "unknown pool_id; create/confirm pool first");
  stop = true;
  EXPECT_EQ(prepare_pool_share(config_, chain, pool_id_, *key, parent, nonce, stop).error().full_text(),
            "pool share preparation cancelled");
}

TEST_F(PoolMiner, AJoinSubmitsOneShareForTheTip) {
  // The payout is blank, so the share is made for the wallet's default key.
  auto joined = run_pool_join(PoolJoinWork{config_path_, "", chain::hash32_to_hex(pool_id_), " "});
  ASSERT_TRUE(joined.ok()) << joined.error().full_text();
  EXPECT_EQ(joined->action_word, "join");
  EXPECT_EQ(joined->pool_id, chain::hash32_to_hex(pool_id_));
  // The nonce depends on the chain built in this run, so the message is matched by a pattern
  // instead of a fixed text.
  EXPECT_TRUE(std::regex_match(joined->message,
                               std::regex("Pool share submitted with nonce [0-9]+ and relayed to 0 peer\\(s\\)\\. "
                                          "It becomes active after confirmation in a block\\.")))
      << joined->message;
  EXPECT_EQ(joined->second_counter, 1u);  // the mempool after the admission
  const chain::ChainState chain = saved_chain();
  ASSERT_EQ(chain.mempool->size(), 1u);
  EXPECT_EQ(chain::hash32_to_hex(chain::compute_txid(chain.mempool->front())), joined->txid);
  auto share = protocols::decode_pool_share_marker(chain.mempool->front());
  ASSERT_TRUE(share);
  // The Join leaves the chain's height alone, so the tip is still the parent that the share was
  // made for.
  EXPECT_EQ(share->parent_height, chain::chain_tip_height(chain));

  // A well-formed id that belongs to no pool, so the failure comes from the lookup and not from
  // parsing.
  auto unknown = run_pool_join(PoolJoinWork{config_path_, "", std::string(64, 'd'), ""});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full_text(), "unknown pool_id; create/confirm pool first");
}

// A share already pending for the parent (here the Join's) is the pass's share: none is
// searched, and the block mined on that parent carries it.
TEST_F(PoolMiner, AJoinedShareSparesTheSearch) {
  // Run before the worker starts, so the share already waits in the stored mempool when the first
  // pass looks for one.
  auto joined = run_pool_join(PoolJoinWork{config_path_, "", chain::hash32_to_hex(pool_id_), ""});
  ASSERT_TRUE(joined.ok()) << joined.error().full_text();
  const testing::StoppedMinerRun run = testing::run_until_mined(
      [&](Sender<MinerEvent> events, uint64_t& total, std::optional<std::string>& pin, StopFlag stop) {
        return run_pool_miner_worker(config_path_, chain::hash32_to_hex(pool_id_),
                                     address_of(test::fixed_key(1)), 50, 0, 1, 0, "", events, total,
                                     nullptr, pin, stop);
      },
      1);
  ASSERT_TRUE(run.result.ok()) << run.result.error().full_text();
  ASSERT_EQ(run.seen.mined.size(), 1u) << run.seen.last_status();
  // Only the messages before the first template count. Once a block is mined the parent changes,
  // and a later pass may rightly prepare a share of its own.
  for (const std::string& text : run.seen.statuses) {
    if (text.starts_with("HF128")) break;  // the first template
    EXPECT_FALSE(text.starts_with("Preparing pool share")) << text;
  }
  const chain::ChainState chain = saved_chain();
  // The position in the list is the height, as the list starts with block 0.
  const chain::Block& block = (*chain.blocks)[run.seen.mined[0].height];
  bool carried = false;
  for (const chain::Transaction& tx : block.transactions)
    carried |= chain::hash32_to_hex(chain::compute_txid(tx)) == joined->txid;
  EXPECT_TRUE(carried);
}

TEST_F(PoolMiner, AnInvalidPoolIdOrAPayoutWithoutKeyEndsThePlan) {
  auto channel = make_channel<MinerEvent>();
  // A plain reference into the pair, which itself stays alive for the whole test and keeps the
  // receiver open during each run.
  Sender<MinerEvent>& sender = channel.first;
  uint64_t total = 0;
  std::optional<std::string> pin;
  const struct {
    // The id is not trimmed, unlike a payout: one leading blank makes it invalid. Dropping two hex
    // digits leaves 31 bytes, one too few. The last case has a valid id and address, but the
    // wallet lacks key 2.
    std::string pool_id, payout, reason_start;
  } cases[] = {
      {" " + chain::hash32_to_hex(pool_id_), address_of(test::fixed_key(1)), "Invalid pool ID: "},
      {chain::hash32_to_hex(pool_id_).substr(2), address_of(test::fixed_key(1)),
       "Invalid pool ID: expected 32-byte hash"},
      {chain::hash32_to_hex(pool_id_), address_of(test::fixed_key(2)),
       "Pool payout needs its local wallet key: wallet does not contain private key for "},
  };
  for (const auto& c : cases) {
    // A run that does not end by itself is stopped, so that the test fails instead of hanging.
    StopFlag stop = make_stop_flag();
    // The lambda holds references to locals of the test and of this pass; get() below waits for
    // the thread before any of them goes away.
    auto run = std::async(std::launch::async, [&] {
      return run_pool_miner_worker(config_path_, c.pool_id, c.payout, 50, 0, 1, 0, "", sender,
                                   total, nullptr, pin, stop);
    });
    if (run.wait_for(std::chrono::minutes(2)) != std::future_status::ready) stop->store(true);
    Status result = run.get();
    ASSERT_FALSE(result.ok()) << c.pool_id;
    // Yields a reason only for an error marked as permanent. An unmarked one would make the
    // supervisor retry the same hopeless plan again and again.
    auto reason = permanent_miner_plan_reason(result.error());
    ASSERT_TRUE(reason) << result.error().full_text();
    EXPECT_TRUE(reason->starts_with(c.reason_start)) << *reason;
    // The pin is shared by all cases, so whatever one run left in it must not reach the next.
    pin.reset();
  }
}

TEST_F(PoolMiner, PoolBlocksPayTheSplitOfTheNodesPoolReport) {
  const testing::StoppedMinerRun run = testing::run_until_mined(
      [&](Sender<MinerEvent> events, uint64_t& total, std::optional<std::string>& pin, StopFlag stop) {
        // The payout is key 1, the only key in the wallet, so the worker is able to sign its
        // shares.
        return run_pool_miner_worker(config_path_, chain::hash32_to_hex(pool_id_),
                                     address_of(test::fixed_key(1)), 50, 0, 2, 0, "", events, total,
                                     nullptr, pin, stop);
      },
      2);
  const testing::MinerRunEvents& seen = run.seen;
  ASSERT_TRUE(run.result.ok()) << run.result.error().full_text();
  ASSERT_EQ(seen.mined.size(), 2u) << seen.last_status();
  EXPECT_NE(std::find_if(seen.statuses.begin(), seen.statuses.end(),
                         [](const std::string& s) { return s.starts_with("Pool share submitted once for parent #"); }),
            seen.statuses.end());
  EXPECT_TRUE(run.senders_gone);  // every hashing thread joined

  const chain::ChainState chain = saved_chain();
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // The same window length that the node's configuration sets; another value could count other
  // shares than the miner did.
  const uint32_t window = config_.pools.share_window_blocks;
  for (size_t i = 0; i < seen.mined.size(); ++i) {
    const miner_event::BlockMined& m = seen.mined[i];
    EXPECT_EQ(m.mode, "pool");
    ASSERT_LT(m.height, blocks.size());
    const chain::Block& block = blocks[m.height];
    EXPECT_EQ(chain::hash32_to_hex(chain::block_header_hash(block.header)), m.block_hash);
    // Each block carries this miner's share for its parent.
    bool own_share = false;
    for (const chain::Transaction& tx : block.transactions) {
      auto share = protocols::decode_pool_share_marker(tx);
      // decode_pool_share_marker gives nothing for ordinary transactions, so share is tested
      // before it is read. The parent must be the block directly below.
      own_share |= share && share->miner_address == address_of(test::fixed_key(1)) &&
                   share->parent_height == m.height - 1;
    }
    EXPECT_TRUE(own_share) << m.height;

    // The node's report on the chain below the block, and the split it makes of the reward.
    const std::vector<chain::Block> below(blocks.begin(), blocks.begin() + m.height);
    const std::map<std::string, uint64_t> report =
        protocols::pool_window_share_counts(window, below, m.height, pool_id_);
    // Key 2's two shares; this miner's share of each earlier pool block (its share for a
    // parent is confirmed by the block mined on it).
    auto shares_of = [&](uint8_t key) {
      auto it = report.find(address_of(test::fixed_key(key)));
      // A miner without shares has no entry in the report, which counts as zero.
      return it == report.end() ? uint64_t{0} : it->second;
    };
    EXPECT_EQ(shares_of(2), 2u);
    // The first pool block finds none of this miner's shares below it; the second finds the one
    // that the first block confirmed, so the count equals i.
    EXPECT_EQ(shares_of(1), i);
    protocols::PplnsShareCounts counts;
    for (const auto& [miner, shares] : report) counts[miner] = shares;
    // Rebuilt from the shortened list, so that the registry is the one valid at the parent and not
    // at the present tip.
    chain::ChainState parent_chain;
    parent_chain.network = chain.network;
    parent_chain.blocks = std::make_shared<std::vector<chain::Block>>(below);
    auto registry = builders::tip_pool_registry(config_, parent_chain);
    ASSERT_TRUE(registry.ok()) << registry.error().full_text();
    u128 reward = 0;
    // The reward is taken from the block itself, so this checks how the sum is divided and not how
    // large it should be.
    for (const chain::TxOut& out : block.transactions.front().outputs) reward += out.value;
    auto split = protocols::compute_pplns_payouts(**registry, pool_id_, reward, counts);
    ASSERT_TRUE(split.ok()) << split.error().full_text();
    auto outputs = protocols::pplns_payout_outputs(config_.network.address_prefix, *split);
    ASSERT_TRUE(outputs.ok()) << outputs.error().full_text();
    // Compares the whole lists, so the order of the outputs must agree as well as the amounts.
    EXPECT_EQ(block.transactions.front().outputs, *outputs) << m.height;
    // The first block has two outputs, the commission and key 2; the second has three, as key 1
    // now has a share too.
    EXPECT_EQ(outputs->size(), 2 + i);  // the manager's commission and the miners with shares
  }
}

}  // namespace
}  // namespace orv::desktop
