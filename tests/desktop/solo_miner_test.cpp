// The solo miner on a real regtest data directory: two CPU threads mine blocks that the chain
// accepts and a replay from genesis confirms, the stop flag ends the run with every thread
// joined, and a new tip ends a cycle that has not found its block.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "chain/script.h"
#include "chain/validation.h"
#include "config/config.h"
#include "desktop/data/node_config.h"
#include "desktop/mining/miner_cycle.h"
#include "desktop/mining/miner_plan.h"
#include "desktop/mining/solo_miner.h"
#include "desktop_fixture.h"
#include "miner_test_support.h"
#include "mining/block_template.h"
#include "records/address.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "util/clock.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;
using std::chrono::steady_clock;

// The tests of this fixture work on files: a node config and a saved chain under the profile's
// root. The worker is handed only the config path and the payout text, so what it mines has to
// pass through that directory.
class SoloMiner : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::install_node_rules(env_, profile_.root());
    config_path_ = (profile_.root() / "regtest.toml").string();
    TempProfile::write(config_path_, testing::regtest_node_toml(profile_.root() / "node"));
    auto config = load_gui_node_config(config_path_);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    builder_.emplace(config_);
    // The starting blocks pay key 1 and the miner is given key 3, so a coinbase output tells which
    // of the two made a block.
    builder_->pay_coinbase_to(test::fixed_key(1));
    ASSERT_TRUE(builder_->mine_empty_blocks(5, test::fixed_key(1)).ok());
    // The chain is saved because the worker and the cycle read it from disk; the builder keeps its
    // own copy in memory, which a test can extend and save again as another miner's work.
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    payout_ = chain::address_to_string(chain::Address{config_.network.address_prefix, test::fixed_key(3).key_hash});
  }

  TempProfile profile_;
  // Members are destroyed in reverse order, so env_ goes before profile_, whose root it was set up
  // with.
  std::optional<ScopedEnvironment> env_;
  std::string config_path_;
  config::Config config_;
  std::optional<test::ChainBuilder> builder_;
  std::string payout_;
};

// The extra-nonce written after the height in a solo coinbase's script.
uint64_t coinbase_extra_nonce(const chain::Block& block) {
  const auto& script = block.transactions.front().inputs.front().signature_script;
  uint64_t value = 0;
  // The eight bytes at offsets 4 to 11 are little-endian, so the loop takes the highest first and
  // shifts the rest up. With 02 01 at offsets 4 and 5 and zeros after them, value becomes 1 and
  // then 1 << 8 | 2, which is 258. A script shorter than 12 bytes makes at() throw instead of
  // giving a wrong number.
  for (int i = 7; i >= 0; --i) value = value << 8 | script.at(4 + i);
  return value;
}

TEST_F(SoloMiner, TwoCpuThreadsMineBlocksTheChainAccepts) {
  const testing::StoppedMinerRun run = testing::run_until_mined(
      [&](Sender<MinerEvent> events, uint64_t& total, std::optional<std::string>& pin, StopFlag stop) {
        // The 2 is the CPU thread count, which comes back as cpu_workers in the first started
        // event.
        return run_solo_miner_worker(config_path_, payout_, 50, 0, 2, 0, "", events, total, nullptr,
                                     pin, stop);
      },
      3);
  const testing::MinerRunEvents& seen = run.seen;
  ASSERT_TRUE(run.result.ok()) << run.result.error().full_text();
  ASSERT_EQ(seen.mined.size(), 3u) << seen.last_status();
  // The worker writes the payout it used into the caller's pin, here the same text it was given.
  EXPECT_EQ(run.pin, payout_);
  ASSERT_FALSE(seen.started.empty());
  EXPECT_EQ(seen.started.front().cpu_workers, 2u);
  EXPECT_TRUE(run.senders_gone);  // every thread of every cycle has ended
  // With P2P off no guard, watcher or relay runs, and none is spoken of.
  for (const std::string& text : seen.statuses) {
    for (const char* absent : {"safety", "guard", "watcher", "delivery"})
      EXPECT_EQ(text.find(absent), std::string::npos) << text;
  }
  // The comparison stops at "parent #" because the parent differs from one template to the next.
  EXPECT_NE(std::find_if(seen.statuses.begin(), seen.statuses.end(),
                         [](const std::string& t) {
                           return t.starts_with("HF124 stable solo template: 0 candidate transaction(s) from 0 "
                                                "mempool transaction(s), parent #");
                         }),
            seen.statuses.end());

  // The chain is read back from disk, so the checks below compare the events with what was really
  // saved and not with the worker's own view.
  auto chain = storage::load_chain(config_);
  ASSERT_TRUE(chain.ok()) << chain.error().full_text();
  const std::vector<chain::Block>& blocks = *chain->blocks;
  ASSERT_GE(blocks.size(), 9u);  // 6 before, 3 or more mined
  std::set<uint64_t> lanes;
  for (const auto& m : seen.mined) {
    // Heights index the block vector directly, with genesis at 0, so the bound has to hold before
    // the lookup.
    ASSERT_LT(m.height, blocks.size());
    const chain::Block& block = blocks[m.height];
    // The hash is computed again from the stored header; an event that named another block at this
    // height would fail here.
    EXPECT_EQ(chain::hash32_to_hex(chain::block_header_hash(block.header)), m.block_hash);
    EXPECT_EQ(m.mode, "solo");
    EXPECT_EQ(m.transactions, block.transactions.size());
    // Only the end of the text is fixed: the second amount is 0, while the first is left open.
    EXPECT_TRUE(m.reward_text.ends_with(" ORV + 0 VUK")) << m.reward_text;
    EXPECT_EQ(block.transactions.front().outputs.front().script_pubkey,
              chain::p2pkh_script(test::fixed_key(3).key_hash));
    lanes.insert(coinbase_extra_nonce(block));
  }
  // Each thread starts on its own lane: thread k's first extra-nonce is k.
  for (uint64_t lane : lanes) EXPECT_LT(lane, 2u);
  EXPECT_TRUE(chain::validate_chain_from_genesis(blocks, *chain->utxos, config_,
                                                 unix_time_now())
                  .ok());
}

TEST_F(SoloMiner, ARunAskedToStopReturnsAtOnce) {
  auto [sender, events] = make_channel<MinerEvent>();
  StopFlag stop = make_stop_flag();
  // The flag is raised before the call and the path does not exist, so an ok result shows that the
  // stop check comes before the config is loaded.
  stop->store(true);
  uint64_t hash_total = 0;
  std::optional<std::string> pin;
  // Not even the configuration is read.
  EXPECT_TRUE(run_solo_miner_worker("/nonexistent/orv.toml", payout_, 50, 0, 2, 0, "", sender,
                                    hash_total, nullptr, pin, stop)
                  .ok());
}

TEST_F(SoloMiner, AnUnusablePayoutEndsThePlan) {
  auto [sender, events] = make_channel<MinerEvent>();
  uint64_t hash_total = 0;
  std::optional<std::string> pin;
  Status result = run_solo_miner_worker(config_path_, "torv1nothing", 50, 0, 1, 0, "", sender,
                                        hash_total, nullptr, pin, make_stop_flag());
  ASSERT_FALSE(result.ok());
  // Failing is not enough: the error must be one that permanent_miner_plan_reason recognises,
  // which sets it apart from errors without a permanent reason.
  EXPECT_TRUE(permanent_miner_plan_reason(result.error()).has_value()) << result.error().full_text();
}

// A CPU thread that cannot build or decode its candidate stops the whole cycle with one text.
TEST(SoloCpuThread, ACandidateItCannotHashEndsTheCycle) {
  // The first two rows fail on their bits. The third has bits that decode, which leaves the
  // coinbase value as the only cause of failure.
  const struct {
    uint32_t bits;
    uint64_t coinbase_value;
    std::string text;
  } cases[] = {
      {0, 50, "PoW target decode warning: invalid compact target"},
      {0x22000001, 50, "PoW target decode warning: target overflow"},
      {0x207fffff, 2'100'000'000'000'001, "Candidate rebuild warning: amount exceeds MAX_MONEY"},
  };
  for (const auto& c : cases) {
    mining::BlockTemplate t;
    t.height = 3;
    t.bits = c.bits;
    t.coinbase_value = c.coinbase_value;
    auto [hits, hit_rx] = make_channel<chain::Block>();
    auto [events, event_rx] = make_channel<MinerEvent>();
    // The two flags have different reach: stop ends the whole run and cycle only the current one.
    // A candidate that cannot be hashed may raise cycle alone.
    StopFlag stop = make_stop_flag(), cycle = make_stop_flag();
    // The worker runs on the test's own thread, so it must return by itself for the test to go on.
    // Its event is then already in the channel, and try_recv needs no wait.
    run_solo_cpu_worker({hits, events, chain::Address{"rorv", test::fixed_key(3).key_hash},
                         std::make_shared<const mining::BlockTemplate>(t),
                         std::make_shared<std::atomic<uint64_t>>(0), stop, cycle, 0, 1, 100});
    EXPECT_TRUE(cycle->load()) << c.text;
    EXPECT_FALSE(stop->load());
    std::optional<MinerEvent> event;
    ASSERT_EQ(event_rx.try_recv(event), PollState::kValue) << c.text;
    ASSERT_TRUE(std::holds_alternative<miner_event::Status>(*event));
    EXPECT_EQ(std::get<miner_event::Status>(*event).text, c.text);
    std::optional<chain::Block> hit;
    EXPECT_NE(hit_rx.try_recv(hit), PollState::kValue);
  }
}

// A cycle whose threads cannot find their block (a target of 1) ends when another block
// becomes the tip, with the threads joined and their hashes counted.
TEST_F(SoloMiner, ANewTipEndsTheCycle) {
  // This copy is loaded before the new block is saved, so it keeps the old tip that watch() is
  // later told to compare against.
  auto chain = storage::load_chain(config_);
  ASSERT_TRUE(chain.ok());
  auto assembled = mining::assemble_block_template(*chain, config_, payout_, false, std::nullopt);
  ASSERT_TRUE(assembled.ok()) << assembled.error().full_text();
  // In the compact form the top byte 0x03 is the length and the rest the mantissa, so the target
  // is 1 * 256^(3 - 3) = 1. It is set before the template is copied into the shared const one the
  // threads read.
  assembled->bits = 0x03000001;
  auto block_template = std::make_shared<const mining::BlockTemplate>(*assembled);
  auto payout = chain::parse_address(payout_);
  ASSERT_TRUE(payout.ok());

  auto channel = make_channel<MinerEvent>();
  Sender<MinerEvent>& sender = channel.first;
  StopFlag stop = make_stop_flag();
  mining_cycle::MiningCycle cycle(sender, stop);
  ASSERT_TRUE(cycle
                  .start_cpu_threads("orv-solo-cpu-", 2,
                                     [&](uint64_t k) {
                                       // The inputs are built while the factory runs and then
                                       // moved or copied into the returned function, because that
                                       // function outlives the call and k with it. Running it
                                       // moves the inputs out, so it can be used once, which is
                                       // also why the lambda is mutable.
                                       SoloCpuWorkerInputs in{cycle.hit_sender(), sender, *payout,
                                                              block_template, cycle.hash_counter(),
                                                              stop, cycle.cycle_stop(), k, 2, 100};
                                       return std::function<void()>(
                                           [in]() mutable { run_solo_cpu_worker(std::move(in)); });
                                     })
                  .ok());
  EXPECT_EQ(cycle.started(), 2u);
  // This comes after start_cpu_threads because the factory above calls hit_sender() for each
  // thread.
  cycle.release_own_sender();

  // Another miner's block arrives.
  ASSERT_TRUE(builder_->mine_block().ok());
  // The cycle is not told about the block; saving the chain is the only signal, and watch() has to
  // notice that the tip on disk differs from the height and hash it was given.
  ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());

  mining_cycle::GuardServices services;
  mining_cycle::CycleTexts texts{};
  // The prefix is the same one the threads were started with.
  texts.cpu_thread_prefix = "orv-solo-cpu-";
  uint64_t hash_total = 0;
  std::optional<chain::Block> hit =
      cycle.watch(config_, chain::chain_tip_height(*chain), chain::chain_tip_hash(*chain), services,
                  texts, hash_total, 2, block_template->height, 100);
  EXPECT_FALSE(hit);
  // A new tip raises the cycle's flag and leaves the run's flag down, so the run could go on with
  // a fresh template.
  EXPECT_TRUE(cycle.cycle_stop()->load());
  EXPECT_FALSE(stop->load());
  // The result of watch() is passed through wind_down(), which joins the threads and brings
  // started() back to 0.
  hit = cycle.wind_down(std::move(hit), hash_total, 2, block_template->height, 100);
  EXPECT_FALSE(hit);
  EXPECT_EQ(cycle.started(), 0u);
  EXPECT_GT(hash_total, 0u);
  // The shared counter ends at 0 while hash_total is positive: the hashes were moved from one to
  // the other, so none is left to be counted twice.
  EXPECT_EQ(cycle.hash_counter()->load(), 0u);
}

}  // namespace
}  // namespace orv::desktop
