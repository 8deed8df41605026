// How a miner worker's failure is told apart (permanent or transient), the payout checks and
// resolution on a regtest chain with a registered name, and the take of a late hit.
#include <gtest/gtest.h>

#include <regex>

#include "builders/ons_builders.h"
#include "config/config.h"
#include "desktop/data/node_config.h"
#include "desktop/mining/miner_plan.h"
#include "desktop/screens/ons_worker.h"
#include "desktop_fixture.h"
#include "records/address.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "support/one_key_wallet.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;

// An error is permanent when the marker with its colon stands in its text, be it at the top, under
// added context or in a cause; the reason is the trimmed text after it. Anything else yields
// nullopt.
TEST(PermanentMinerPlan, TheMarkerIsFoundAnywhereInTheCauses) {
  const struct {
    Error error;
    std::optional<std::string> reason;
  } cases[] = {
      {permanent_miner_plan_error("  payout refused \t"), "payout refused"},
      {Error("chain load failed"), std::nullopt},
      {Error("PERMANENT_MINER_PLAN:deep").context("cycle").context("worker"), "deep"},
      {Error("outer").caused_by(permanent_miner_plan_error("inner cause")), "inner cause"},
      {Error("PERMANENT_MINER_PLAN"), std::nullopt},  // no colon: not the marker
      {no_mining_worker_error(),
       "No CPU/GPU mining worker could be started. Reduce manual worker/work-item overrides or "
       "inspect system, driver, memory, and thread limits."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permanent_miner_plan_reason(c.error), c.reason) << c.error.full_text();
  }
  EXPECT_EQ(permanent_miner_plan_error("x").full_text(), "PERMANENT_MINER_PLAN:x");
}

// Gives each test a regtest node in a temporary profile whose chain has 110 blocks paid to key 1
// and one more that registers the name for key 2. Lookups use chain_, which has been through a
// save and a load.
class MiningPayout : public ::testing::Test {
 protected:
  // The steps depend on each other: the rules go in before the config is loaded, and chain and
  // wallet are saved before the registration, which is handed only the config source and must find
  // both through it. A failed ASSERT here also keeps the test body from running on a half-built
  // chain.
  void SetUp() override {
    testing::install_node_rules(env_, profile_.root());
    source_.config_path = (profile_.root() / "regtest.toml").string();
    TempProfile::write(source_.config_path, testing::regtest_node_toml(profile_.root() / "node"));
    auto config = load_gui_node_config(source_.config_path);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    builder_.emplace(config_);
    builder_->pay_coinbase_to(test::fixed_key(1));
    ASSERT_TRUE(builder_->mine_empty_blocks(110, test::fixed_key(1)).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    ASSERT_TRUE(wallet::save_wallet_file(config_, test::one_key_wallet(config_, test::fixed_key(1))).ok());
    // "Miner.orv" belongs to key 2.
    auto sent = run_ons_registration({source_, "Miner.orv", address_of(2), "0.00001"});
    ASSERT_TRUE(sent.ok()) << sent.error().full_text();
    // The registration leaves its transaction in the stored mempool. Copying it into the builder's
    // next block is what puts the name into the chain.
    auto chain = storage::load_chain(config_);
    ASSERT_TRUE(chain.ok());
    for (const chain::Transaction& tx : *chain->mempool) builder_->add_transaction(tx);
    ASSERT_TRUE(builder_->mine_block().ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    auto mined = storage::load_chain(config_);
    ASSERT_TRUE(mined.ok());
    chain_ = *mined;
  }

  // An empty prefix means the configured network's own; another one, such as torv, gives the same
  // key hash an address of a foreign network.
  std::string address_of(uint8_t key, std::string prefix = "") const {
    return chain::address_to_string(
        chain::Address{prefix.empty() ? config_.network.address_prefix : prefix, test::fixed_key(key).key_hash});
  }

  TempProfile profile_;
  std::optional<ScopedEnvironment> env_;
  NodeConfigSource source_;
  config::Config config_;
  chain::ChainState chain_;
  std::optional<test::ChainBuilder> builder_;
};

// A payout whose trimmed text ends in .orv, in small or capital letters, is judged as a name and
// everything else as an address. The chain is handed only to resolve_mining_payout, which refuses
// a name it cannot find.
TEST_F(MiningPayout, ValidationTellsNamesFromAddresses) {
  const std::string own = address_of(1);
  const struct {
    std::string payout;
    std::string error;  // empty: valid
  } cases[] = {
      {own, ""},
      {"  " + own + " ", ""},
      {"Miner.ORV", ""},  // the suffix in capitals is still a name
      {"free-name!.orv",
       "PERMANENT_MINER_PLAN:Invalid mining ONS name: "},
      {".orv", "PERMANENT_MINER_PLAN:Invalid mining ONS name: "},  // a name, refused by the normaliser
      {"orv", "PERMANENT_MINER_PLAN:Invalid mining payout: "},     // 3 bytes: parsed as an address
      {address_of(1, "torv"),
       "PERMANENT_MINER_PLAN:Invalid mining payout: address prefix mismatch. Correct the payout and "
       "press Start again."},
      {"", "PERMANENT_MINER_PLAN:Invalid mining payout: "},
  };
  for (const auto& c : cases) {
    Status checked = validate_mining_payout(config_, c.payout);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a status that is ok.
      EXPECT_TRUE(checked.ok()) << c.payout << ": " << checked.error().full_text();
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.payout;
    EXPECT_TRUE(checked.error().full_text().starts_with(c.error)) << checked.error().full_text();
    EXPECT_TRUE(permanent_miner_plan_reason(checked.error())) << c.payout;
  }
}

// The pin is passed by reference: empty on the first call, which looks the name up, stores key 2's
// address and reports it with the payout text untrimmed; filled on later calls, which only check
// its prefix against the config.
TEST_F(MiningPayout, ResolutionPinsTheAddressOnceAndChecksThePinAfterwards) {
  auto [events, received] = make_channel<MinerEvent>();
  std::optional<std::string> pin;
  auto resolved = resolve_mining_payout(config_, chain_, " Miner.orv ", pin, events);
  ASSERT_TRUE(resolved.ok()) << resolved.error().full_text();
  EXPECT_EQ(chain::address_to_string(*resolved), address_of(2));
  EXPECT_EQ(pin, address_of(2));
  std::optional<MinerEvent> event;
  ASSERT_EQ(received.try_recv(event), PollState::kValue);
  // This pointer leads into event, so its fields are read before the same optional is handed to
  // try_recv again.
  const auto* payout = std::get_if<miner_event::PayoutResolved>(&*event);
  ASSERT_NE(payout, nullptr);
  EXPECT_EQ(payout->payout, " Miner.orv ");
  EXPECT_EQ(payout->resolved, address_of(2));

  // With a pin the text is not looked at again and nothing is sent.
  auto again = resolve_mining_payout(config_, chain_, "gone.orv", pin, events);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(chain::address_to_string(*again), address_of(2));
  EXPECT_EQ(received.try_recv(event), PollState::kEmpty);

  // A configuration of another prefix ends the plan.
  config::Config other = config_;
  other.network.address_prefix = "torv";
  auto mismatch = resolve_mining_payout(other, chain_, "Miner.orv", pin, events);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().full_text(),
            "PERMANENT_MINER_PLAN:Pinned mining payout does not match the active network: address "
            "prefix mismatch");
}

TEST_F(MiningPayout, ResolutionRefusalsArePermanent) {
  auto [events, received] = make_channel<MinerEvent>();
  const struct {
    std::string payout;
    std::string error;
  } cases[] = {
      {"nobody.orv",
       "PERMANENT_MINER_PLAN:Mining ONS name not found in the validated chain: nobody.orv. Check the "
       "name and press Start again."},
      {address_of(1, "torv"),
       "PERMANENT_MINER_PLAN:Invalid mining payout for rorv: address prefix mismatch. Correct the "
       "payout and press Start again."},
  };
  for (const auto& c : cases) {
    // Each case needs an empty pin of its own, because a filled one would be used in place of the
    // payout text.
    std::optional<std::string> pin;
    auto resolved = resolve_mining_payout(config_, chain_, c.payout, pin, events);
    ASSERT_FALSE(resolved.ok()) << c.payout;
    EXPECT_EQ(resolved.error().full_text(), c.error);
    EXPECT_FALSE(pin);
  }
  std::optional<MinerEvent> event;
  // The sender is still alive here, so a channel without events answers kEmpty and not
  // kDisconnected.
  EXPECT_EQ(received.try_recv(event), PollState::kEmpty);
}

// The nonces tell the blocks apart: 1 is the cached one and 2 the one waiting in the channel. Each
// take hands out one block and empties its source, so the third take finds nothing.
TEST(PendingCandidate, TheCacheFirstThenTheChannelAndNothingWhenDropped) {
  auto [sender, receiver] = make_channel<chain::Block>();
  chain::Block late;
  late.header.nonce = 2;
  chain::Block kept;
  kept.header.nonce = 1;

  std::optional<chain::Block> cache = kept;
  sender.send(late);
  EXPECT_EQ(take_pending_candidate(cache, receiver, false)->header.nonce, 1u);
  EXPECT_FALSE(cache);
  EXPECT_EQ(take_pending_candidate(cache, receiver, false)->header.nonce, 2u);
  EXPECT_FALSE(take_pending_candidate(cache, receiver, false));

  cache = kept;
  sender.send(late);
  // With the last argument true no block is handed out, and the cached one is discarded as well.
  EXPECT_FALSE(take_pending_candidate(cache, receiver, true));
  EXPECT_FALSE(cache);
}

}  // namespace
}  // namespace orv::desktop
