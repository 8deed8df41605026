// Each peer strategy run in this process against a real `orvd node` on loopback that holds a
// longer chain: a node behind it, and a node on a lighter fork, both end on the peer's tip.
// The suffix strategy only asks for what follows the local tip, so it has no fork case.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "peer_node_fixture.h"
#include "protocols/protocol_rules_provider.h"
#include "sync/strategies/strategy_adaptive.h"
#include "sync/strategies/strategy_direct_full_chain.h"
#include "sync/strategies/strategy_force_anchor.h"
#include "sync/strategies/strategy_overlap.h"
#include "sync/strategies/strategy_suffix.h"
#include "util/environment.h"
#include "util/process_mode.h"

namespace orv::sync {
namespace {

using testing::PeerNode;

constexpr uint32_t kCommonBlocks = 20;
constexpr uint32_t kForkBlocks = 10;
constexpr uint32_t kPeerHeight = 60;
constexpr uint64_t kBudgetMs = 30000;

// The peer of one network name: its chain, its process, and the two starting points.
struct SharedPeer {
  storage::testing::TempDir dir;
  uint16_t port = testing::free_port();
  config::Config config;
  std::unique_ptr<test::ChainBuilder> prefix;  // the common blocks
  std::unique_ptr<test::ChainBuilder> fork;    // the common blocks and a lighter branch
  LocalTip tip;
  std::unique_ptr<PeerNode> node;

  explicit SharedPeer(const std::string& network) {
    const std::string path = testing::write_node_config(dir.path(), port, network);
    config = testing::load_node_config(path);
    prefix = std::make_unique<test::ChainBuilder>(config);
    prefix->pay_coinbase_to(test::fixed_key(1));
    EXPECT_TRUE(prefix->mine_empty_blocks(kCommonBlocks, test::fixed_key(1)).ok());
    fork = std::make_unique<test::ChainBuilder>(*prefix);
    EXPECT_TRUE(fork->mine_empty_blocks(kForkBlocks, test::fixed_key(2)).ok());
    test::ChainBuilder full(*prefix);
    EXPECT_TRUE(full.mine_empty_blocks(kPeerHeight - kCommonBlocks, test::fixed_key(1)).ok());
    testing::commit_chain(config, full);
    tip = testing::local_tip(config);
    node = std::make_unique<PeerNode>(path, port, dir.path() / "orvd.log");
  }
};

std::map<std::string, std::unique_ptr<SharedPeer>>& peers() {
  static std::map<std::string, std::unique_ptr<SharedPeer>> map;
  return map;
}

SharedPeer& peer_on(const std::string& network) {
  auto& slot = peers()[network];
  if (!slot) {
    slot = std::make_unique<SharedPeer>(network);
    EXPECT_TRUE(slot->node->wait_until_listening()) << "orvd did not start";
  }
  return *slot;
}

using Strategy = std::function<Result<SyncReport>(const config::Config&)>;

struct StrategyCase {
  const char* name;
  const char* network;
  bool on_fork;
  Strategy run;
};

void PrintTo(const StrategyCase& c, std::ostream* os) { *os << c.name; }

std::string case_name(const ::testing::TestParamInfo<StrategyCase>& info) { return info.param.name; }

class PeerStrategyTest : public ::testing::TestWithParam<StrategyCase> {
 protected:
  // The test stands where an orvd node does, over the shipped regtest file, which switches
  // protocols on: it runs with the protocol rules an orvd process installs.
  static void SetUpTestSuite() {
    set_cli_process_mode();
    rules_.emplace([](Environment& e) {
      e.protocol_rules = protocols::protocol_rules_provider();
      e.transaction_rules = protocols::protocol_transaction_rules_provider();
    });
  }
  static void TearDownTestSuite() {
    peers().clear();
    rules_.reset();
  }
  static inline std::optional<ScopedEnvironment> rules_;
};

TEST_P(PeerStrategyTest, ReachesThePeersTip) {
  const StrategyCase& c = GetParam();
  SharedPeer& peer = peer_on(c.network);
  ASSERT_EQ(peer.tip.height, kPeerHeight);
  storage::testing::TempDir dir;
  const config::Config config = testing::load_node_config(testing::write_node_config(
      dir.path(), testing::free_port(), c.network, peer.node->address()));
  testing::commit_chain(config, c.on_fork ? *peer.fork : *peer.prefix);
  const LocalTip before = testing::local_tip(config);
  ASSERT_EQ(before.height, c.on_fork ? kCommonBlocks + kForkBlocks : kCommonBlocks);

  Result<SyncReport> report = c.run(config);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(testing::local_tip(config), peer.tip);
  EXPECT_EQ(report->height, kPeerHeight);
  EXPECT_EQ(report->tip_hash, peer.tip.hash);
  EXPECT_TRUE(report->progressed);
  EXPECT_GE(report->peers_contacted, 1u);
  EXPECT_GE(report->chains_adopted, 1u);
}

const Strategy kAdaptive = [](const config::Config& c) { return run_quick_sync(c, 12, kBudgetMs); };
const Strategy kSuffix = [](const config::Config& c) { return sync_official_suffix_strong(c, kBudgetMs); };
const Strategy kOverlap = [](const config::Config& c) { return sync_official_p2p_overlap_snapshot(c, kBudgetMs); };
const Strategy kFullChain = [](const config::Config& c) { return sync_official_direct_full_chain(c, kBudgetMs); };
const Strategy kForceAnchor = [](const config::Config& c) { return sync_direct_force_anchor(c, 0, kBudgetMs); };

INSTANTIATE_TEST_SUITE_P(
    Loopback, PeerStrategyTest,
    ::testing::Values(StrategyCase{"AdaptiveBehind", "regtest", false, kAdaptive},
                      StrategyCase{"AdaptiveOnLighterFork", "regtest", true, kAdaptive},
                      StrategyCase{"ForceAnchorBehind", "regtest", false, kForceAnchor},
                      StrategyCase{"ForceAnchorOnLighterFork", "regtest", true, kForceAnchor},
                      StrategyCase{"SuffixBehind", "regtest", false, kSuffix},
                      StrategyCase{"OverlapBehind", "regtest", false, kOverlap},
                      StrategyCase{"OverlapOnLighterFork", "regtest", true, kOverlap},
                      StrategyCase{"FullChainBehind", "testnet", false, kFullChain},
                      StrategyCase{"FullChainOnLighterFork", "testnet", true, kFullChain}),
    case_name);

}  // namespace
}  // namespace orv::sync
