// The pool, name and Library workers on a real regtest data directory with every protocol they
// use live from block 1: each action is built, admitted, saved and put in the outbox, and
// once mined the chain's own replay shows what the window asked for.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "config/config.h"
#include "desktop/data/node_config.h"
#include "desktop/screens/library_workers.h"
#include "desktop/screens/ons_worker.h"
#include "desktop/screens/pool_workers.h"
#include "desktop_fixture.h"
#include "mining/protocol_template_rules.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/protocol_rules_provider.h"
#include "builders/ons_builders.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "support/one_key_wallet.h"
#include "util/environment.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;

// The workers see only what is on disk, while `builder_` holds the same chain in memory and makes
// the blocks. A test runs an action, which saves its transaction to the data directory, then calls
// mine_mempool to carry it into the builder's chain and save that back. Tests that skip the mining
// look at the pending state.
class ProtocolWorkers : public ::testing::Test {
 protected:
  // The order matters: the rules environment comes first, then the configuration, which the
  // builder is made from, then the chain and the wallet. The 150 coinbases pay the same key the
  // wallet file holds, so the workers have outputs to spend.
  void SetUp() override {
    testing::install_node_rules(env_, profile_.root());
    write_config("");
    const test::TestKey& owner = test::fixed_key(1);
    builder_.emplace(config_);
    builder_->pay_coinbase_to(owner);
    ASSERT_TRUE(builder_->mine_empty_blocks(150, owner).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    ASSERT_TRUE(wallet::save_wallet_file(config_, test::one_key_wallet(config_, owner)).ok());
  }

  // The shipped regtest file with P2P off and pooled mining live; `extra` replaces keys.
  void write_config(const std::string& pools_step, bool must_load = true) {
    // The edits below work on the file's text. regex_replace returns the text unchanged when
    // nothing matches, so each pattern must keep to the exact spelling and spacing of the regtest
    // file.
    std::string toml = testing::regtest_node_toml(profile_.root() / "node");
    toml = std::regex_replace(toml, std::regex("pooled_mining_enabled = false"), "pooled_mining_enabled = true");
    // The table header and both lines are matched as one piece, so that equally named keys in
    // other tables stay as they are.
    toml = std::regex_replace(toml, std::regex("\\[pools\\]\nenabled = false\nactivation_height = 4294967295"),
                              "[pools]\nenabled = true\nactivation_height = 1");
    // The prefix is written out because `config_` is not loaded yet on the first call, and the
    // shorter address_of would read it from there.
    toml = std::regex_replace(toml, std::regex("protocol_address = \"\""),
                              "protocol_address = \"" + address_of(test::fixed_key(9), "rorv") + "\"");
    // An empty text keeps the step of 8 slots.
    if (!pools_step.empty())
      toml = std::regex_replace(toml, std::regex("capacity_step_slots = 8"), "capacity_step_slots = " + pools_step);
    source_.config_path = (profile_.root() / "regtest.toml").string();
    TempProfile::write(source_.config_path, toml);
    auto config = load_gui_node_config(source_.config_path);
    // With must_load false the file stays on disk but `config_` keeps its earlier, valid contents.
    // The workers read the file by its path, so they meet the bad value while the fixture can
    // still find its data directory.
    if (!must_load) return;
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
  }

  // Takes the prefix as an argument so that tests can also make an address of another network,
  // such as "torv", from the same key.
  static std::string address_of(const test::TestKey& key, std::string prefix) {
    return chain::address_to_string(chain::Address{std::move(prefix), key.key_hash});
  }
  std::string address_of(const test::TestKey& key) const { return address_of(key, config_.network.address_prefix); }

  // The saved mempool mined into the next block, which is saved.
  void mine_mempool() {
    // The transactions are read from the data directory because the workers saved them there and
    // the builder has not seen them. Saving the builder's chain afterwards also leaves the stored
    // mempool empty, which the join test counts on.
    auto chain = storage::load_chain(config_);
    ASSERT_TRUE(chain.ok()) << chain.error().full_text();
    // Without this an action that stored nothing would go unnoticed, and an empty block would be
    // mined.
    ASSERT_FALSE(chain->mempool->empty());
    for (const chain::Transaction& tx : *chain->mempool) builder_->add_transaction(tx);
    ASSERT_TRUE(builder_->mine_block().ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
  }

  void expect_in_outbox(const std::string& txid) {
    // Searches the raw text of the outbox file for the txid. A file that cannot be read counts as
    // empty text and so fails the check.
    auto outbox = TempProfile::read(storage::data_dir_paths(config_.node.data_dir).pending_txs_json);
    EXPECT_NE(outbox.value_or("").find(txid), std::string::npos) << txid;
  }

  // Replays the builder's blocks from the start, so it shows mined actions and not pending ones.
  // The reference points into a static registry that the next call replaces: read one entry before
  // asking for another. EXPECT is used because ASSERT needs a function that returns void.
  const protocols::PoolEntry& pool(const std::string& id) {
    static protocols::PoolRegistry registry;
    auto replayed = protocols::replay_pool_registry(config_, builder_->blocks());
    EXPECT_TRUE(replayed.ok()) << replayed.error().full_text();
    registry = std::move(replayed).value();
    auto pool_id = chain::parse_hash32_hex(id);
    EXPECT_TRUE(pool_id.ok());
    return registry.pools.at(*pool_id);
  }

  // Calls the worker's body directly on the test's thread, so its result and its files are there
  // when the call returns.
  Result<GuiPoolActionDone> act(PoolAction action) { return run_pool_action({source_, std::move(action)}); }

  TempProfile profile_;
  // Members are destroyed in reverse order, so the environment goes before the profile whose root
  // it was given.
  std::optional<ScopedEnvironment> env_;
  NodeConfigSource source_;
  config::Config config_;
  // Optional because the builder needs the loaded configuration and can only be made during SetUp.
  std::optional<test::ChainBuilder> builder_;
};

TEST_F(ProtocolWorkers, APoolIsCreatedRenamedLoweredAndToppedUp) {
  // The third field, the manager address, is left blank, and the pool is created all the same.
  auto created = act(PoolCreateRequest{"  Orv Pool ", "500", "", "0.00001", 16});
  // The window trims; the worker takes the name the rule accepted.
  ASSERT_TRUE(created.ok()) << created.error().full_text();
  EXPECT_EQ(created->action_word, "create");
  // A pool is named by the transaction that created it, so later requests pass this txid as the
  // pool id.
  EXPECT_EQ(created->pool_id, created->txid);
  // 16 slots cost 25 ORV for the first 8 and 10 for the next 8. P2P is off, so no peer can
  // acknowledge.
  EXPECT_EQ(created->message, "Pool 'Orv Pool' pending. Cost 35 ORV, 50/50 protocol/miner split. Acknowledged by 0 peer(s).");
  expect_in_outbox(created->txid);
  mine_mempool();
  EXPECT_EQ(pool(created->pool_id).name, "Orv Pool");
  EXPECT_EQ(pool(created->pool_id).capacity_slots, 16u);

  // The rename, the lower commission and the top-up all pend together and go into one block, so
  // each has to be built on the mempool the one before it left behind.
  auto renamed = act(PoolRenameRequest{created->pool_id, "Better Pool", "0.00001"});
  ASSERT_TRUE(renamed.ok()) << renamed.error().full_text();
  EXPECT_EQ(renamed->message, "Pool rename to 'Better Pool' pending. Acknowledged by 0 peer(s).");
  auto lowered = act(PoolCommissionRequest{created->pool_id, "250", "0.00001"});
  ASSERT_TRUE(lowered.ok()) << lowered.error().full_text();
  EXPECT_EQ(lowered->message, "Commission decrease to 2.50% pending. Acknowledged by 0 peer(s).");
  auto grown = act(PoolTopUpRequest{created->pool_id, 8, "0.00001"});
  ASSERT_TRUE(grown.ok()) << grown.error().full_text();
  EXPECT_EQ(grown->message, "Capacity top-up +8 slots pending. Cost 10 ORV. Acknowledged by 0 peer(s).");
  EXPECT_EQ(grown->action_word, "capacity top-up");
  EXPECT_EQ(grown->pool_id, created->pool_id);
  mine_mempool();
  // The capacity is the 16 slots from creation plus the 8 topped up. The commission went from 500
  // to 250.
  const protocols::PoolEntry& entry = pool(created->pool_id);
  EXPECT_EQ(entry.name, "Better Pool");
  EXPECT_EQ(entry.commission_bps, 250);
  EXPECT_EQ(entry.capacity_slots, 24u);

  // The builders' refusals reach the row as their own texts.
  struct Case {
    PoolAction action;
    // An empty text means that the action must fail, but its wording is not checked.
    std::string error;
  };
  // 300 is below the 500 the pool began with but above its present 250, so it is refused: the
  // comparison is with the current commission. The pool id of 64 "e" is well formed but belongs to
  // no pool.
  const std::vector<Case> cases = {
      {PoolCommissionRequest{created->pool_id, "300", "0.00001"}, "pool commission can only decrease"},
      {PoolRenameRequest{created->pool_id, "bad\x01name", "0.00001"}, ""},
      {PoolRenameRequest{"xyz", "n", "0.00001"}, ""},
      {PoolTopUpRequest{created->pool_id, 12, "0.00001"}, "invalid pool top-up capacity slots"},
      {PoolTopUpRequest{std::string(64, 'e'), 8, "0.00001"}, ""},
  };
  for (const Case& c : cases) {
    auto failed = act(c.action);
    ASSERT_FALSE(failed.ok()) << pool_action_word(c.action);
    if (!c.error.empty()) {
      EXPECT_EQ(failed.error().full_text(), c.error);
    }
  }
}

TEST_F(ProtocolWorkers, CreateRefusalsKeepTheirTexts) {
  // Each row spoils one field of a request that would otherwise pass: the slot count, the
  // commission, the network prefix of the manager address, and last the fee.
  const std::vector<std::pair<PoolCreateRequest, std::string>> cases = {
      {{"P", "500", "", "0.00001", 12}, "invalid initial pool capacity slots"},
      {{"P", "", "", "0.00001", 8}, "cannot parse integer from empty string"},
      {{"P", "5%", "", "0.00001", 8}, "invalid digit found in string"},
      {{"P", "70000", "", "0.00001", 8}, "number too large to fit in target type"},
      {{"P", "500", address_of(test::fixed_key(2), "torv"), "0.00001", 8}, "address prefix mismatch"},
      {{"P", "500", "", "", 8}, ""},
  };
  for (const auto& [request, error] : cases) {
    auto failed = act(request);
    ASSERT_FALSE(failed.ok()) << request.commission;
    if (!error.empty()) {
      EXPECT_EQ(failed.error().full_text(), error);
    }
  }
  // A commission above the configured maximum passes the parse and is the builder's to refuse.
  auto high = act(PoolCreateRequest{"P", "2001", "", "0.00001", 8});
  ASSERT_FALSE(high.ok());
  EXPECT_NE(high.error().full_text().find("commission"), std::string::npos) << high.error().full_text();
  // Nothing of a refused action is stored.
  auto chain = storage::load_chain(config_);
  // Read from disk, since that is where a refused action could have left a transaction. SetUp
  // saved an empty mempool.
  ASSERT_TRUE(chain.ok());
  EXPECT_TRUE(chain->mempool->empty());
}

TEST_F(ProtocolWorkers, AZeroCapacityStepIsRefusedNotDivided) {
  // Writes a step of 0 over the working file and skips the load check.
  write_config("0", false);
  auto failed = act(PoolTopUpRequest{std::string(64, 'a'), 8, "0.00001"});
  ASSERT_FALSE(failed.ok());
  // No pool has the id used here, yet the text must name the setting, so the zero step is reported
  // ahead of the unknown pool.
  EXPECT_NE(failed.error().full_text().find("capacity_step_slots"), std::string::npos) << failed.error().full_text();
}

TEST_F(ProtocolWorkers, AJoinSharePendsForAListedPool) {
  auto created = act(PoolCreateRequest{"Joinable", "100", "", "0.00001", 8});
  ASSERT_TRUE(created.ok()) << created.error().full_text();
  // The pool has to be in a block before anyone can join it, as the refusal text at the end says.
  mine_mempool();
  auto joined = act(PoolJoinRequest{created->pool_id, address_of(test::fixed_key(1))});
  ASSERT_TRUE(joined.ok()) << joined.error().full_text();
  EXPECT_EQ(joined->action_word, "join");
  EXPECT_EQ(joined->pool_id, created->pool_id);
  auto chain = storage::load_chain(config_);
  ASSERT_TRUE(chain.ok());
  // Exactly one entry, since the creating transaction was mined. The txid given back must be that
  // of the stored transaction, computed afresh from its contents.
  ASSERT_EQ(chain->mempool->size(), 1u);
  EXPECT_EQ(chain::hash32_to_hex(chain::compute_txid(chain->mempool->front())), joined->txid);
  auto unknown = act(PoolJoinRequest{std::string(64, 'd'), ""});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full_text(), "unknown pool_id; create/confirm pool first");
}

TEST_F(ProtocolWorkers, ANameIsRegisteredOnceAndResolves) {
  const std::string target = address_of(test::fixed_key(2));
  // Registered with a capital letter and the ending, then looked up in small letters and later
  // tried again without the ending. All three spellings are one name.
  auto sent = run_ons_registration({source_, "Alice.orv", target, "0.00001"});
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  EXPECT_EQ(sent->local_mempool, 1u);
  expect_in_outbox(sent->txid);
  // The lookup below goes by the mined chain, so the registration must be in a block first.
  mine_mempool();
  auto chain = storage::load_chain(config_);
  ASSERT_TRUE(chain.ok());
  auto resolved = builders::resolve_recipient_address(config_, *chain, "alice.orv");
  ASSERT_TRUE(resolved.ok()) << resolved.error().full_text();
  EXPECT_EQ(chain::address_to_string(*resolved), target);
  // "bob" may appear twice because neither request gets as far as registering it; one has a
  // foreign address and the other a fee that is no number.
  const std::vector<std::pair<OnsRegistrationRequest, std::string>> cases = {
      {{source_, "alice", target, "0.00001"}, "ONS name already registered"},
      {{source_, "bob", address_of(test::fixed_key(2), "torv"), "0.00001"}, "address prefix mismatch"},
      {{source_, "my-name", target, "0.00001"}, "ONS accepts only latin letters a-z and digits 0-9"},
      {{source_, "bob", target, "x"}, ""},
  };
  for (const auto& [request, error] : cases) {
    auto failed = run_ons_registration(request);
    ASSERT_FALSE(failed.ok()) << request.name;
    if (!error.empty()) {
      EXPECT_EQ(failed.error().full_text(), error);
    }
  }
}

TEST_F(ProtocolWorkers, LibraryActionsShowInTheIndexOnceMined) {
  auto index = load_library_index(source_);
  ASSERT_TRUE(index.ok()) << index.error().full_text();
  EXPECT_TRUE(index->posts.empty());
  auto posted = run_library_action({source_.config_path, "", "0.00001", LibraryPostAction{"Hello", "news", "First body"}});
  ASSERT_TRUE(posted.ok()) << posted.error().full_text();
  expect_in_outbox(posted->txid);
  // Still in the mempool: not in the index.
  EXPECT_TRUE(load_library_index(source_)->posts.empty());
  mine_mempool();
  // The comment, the vote and the edit all point at the post by its txid, so the post is mined
  // first. The three then pend together and share the next block.
  auto comment = run_library_action(
      {source_.config_path, "", "0.00001", LibraryCommentAction{posted->txid, std::nullopt, "Nice"}});
  ASSERT_TRUE(comment.ok()) << comment.error().full_text();
  auto vote = run_library_action(
      {source_.config_path, "", "0.00001", LibraryVoteAction{"post", posted->txid, true}});
  ASSERT_TRUE(vote.ok()) << vote.error().full_text();
  auto edit = run_library_action(
      {source_.config_path, "", "0.00001", LibraryEditAction{"post", posted->txid, "Hello 2", "news", "Edited"}});
  ASSERT_TRUE(edit.ok()) << edit.error().full_text();
  mine_mempool();
  index = load_library_index(source_);
  ASSERT_TRUE(index.ok());
  // An edit changes the post in place, so there is still one entry. The vote and the comment from
  // the same block are counted on it.
  ASSERT_EQ(index->posts.size(), 1u);
  EXPECT_EQ(index->posts[0].title, "Hello 2");
  EXPECT_EQ(index->posts[0].body, "Edited");
  EXPECT_EQ(index->posts[0].upvotes, 1u);
  EXPECT_EQ(index->posts[0].comment_count, 1u);
  ASSERT_EQ(index->comments.size(), 1u);
  EXPECT_EQ(index->comments[0].body, "Nice");
  auto deleted = run_library_action(
      {source_.config_path, "", "0.00001", LibraryDeleteAction{"post", posted->txid}});
  ASSERT_TRUE(deleted.ok()) << deleted.error().full_text();
  mine_mempool();
  // A deleted post stays in the index with its flag set, so views that list posts have to filter
  // it out themselves.
  EXPECT_TRUE(load_library_index(source_)->posts[0].deleted);
  // An empty fee fails with the amount parser's text; a vote on nothing with the rule's.
  auto no_fee = run_library_action({source_.config_path, "", " ", LibraryPostAction{"T", "c", "b"}});
  // The fee is a single space. The earlier actions used the same path and a valid fee, so the
  // blank amount is what fails here.
  ASSERT_FALSE(no_fee.ok());
  auto nothing = run_library_action(
      {source_.config_path, "", "0.00001", LibraryVoteAction{"post", std::string(64, 'f'), true}});
  ASSERT_FALSE(nothing.ok());
  // The id is well formed but names no post, so the refusal comes from the lookup and not from
  // parsing the id.
  EXPECT_NE(nothing.error().full_text().find("not found"), std::string::npos) << nothing.error().full_text();
}

}  // namespace
}  // namespace orv::desktop
