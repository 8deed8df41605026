// The strategies' answers to a peer that misbehaves or takes an unusual turn, against a
// scripted peer on loopback.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "p2p/relay/tip_probe.h"
#include "records/hashing.h"
#include "scripted_peer.h"
#include "storage/commit.h"
#include "storage/data_dir_fixture.h"
#include "storage/readonly_load.h"
#include "support/chain_builder.h"
#include "p2p/peers/peer_book.h"
#include "sync/strategies/strategy_direct_full_chain.h"
#include "sync/strategies/strategy_force_anchor.h"
#include "sync/strategies/strategy_overlap.h"
#include "sync/strategies/strategy_suffix.h"
#include "util/environment.h"
#include "util/process_mode.h"

namespace orv::sync {
namespace {

using testing::ScriptedConnection;
using testing::ScriptedPeer;

// Runs the peer-to-peer sync strategies against a scripted peer and checks what they request, save
// and count when it hangs up, jumps ahead, repeats itself or sends too much. A test calls prepare,
// which mines a chain, saves its first part as the node's and keeps the blocks and Version for the
// peer. It then calls serve, which starts the peer and points the config at it, and runs a
// strategy on config_. Scripts run beside the strategy and use the fixture's members, while the
// outcome is read from the report, the recorded requests and the disk.
config::Config config_on(const std::string& network) {
  config::Config c = test::regtest_test_config();
  c.network.name = network;
  c.p2p.max_blocks_per_message = 4;
  c.p2p.bind = "127.0.0.1:1";
  return c;
}

// The requests a scripted peer saw, as "kind from".
class Requests {
 public:
  void add(const p2p::WireMessage& m) {
    std::lock_guard lock(mutex_);
    if (auto* h = std::get_if<p2p::msg::GetHeaders>(&m)) seen_.push_back("get_headers " + std::to_string(h->from_height));
    if (auto* c = std::get_if<p2p::msg::GetChain>(&m)) seen_.push_back("get_chain " + std::to_string(c->from_height));
  }
  // Hands out a copy taken under the lock, so the caller can walk it while the script is still
  // adding entries.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class StrategyEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override { set_cli_process_mode(); }

  // A local node on `network` holding the first `local_blocks` blocks of a chain of
  // `peer_blocks`; the peer's Version and blocks are kept for the script.
  void prepare(const std::string& network, size_t local_blocks, size_t peer_blocks) {
    config_ = config_on(network);
    // Each call gets directories of its own, so a test that prepares in a loop does not start from
    // what the round before left on disk.
    const std::string run = std::to_string(++runs_);
    config_.node.data_dir = (dir_.path() / ("node" + run)).string();
    test::ChainBuilder builder(config_);
    // The builder already holds genesis, hence the minus one: local_blocks = 1 leaves a node at
    // height 0, and 301 puts its tip at 300. peer_blocks must be at least local_blocks, or the
    // unsigned difference further down wraps around.
    ASSERT_TRUE(builder.mine_empty_blocks(local_blocks - 1, test::fixed_key(1)).ok());
    // Saved before the mining goes on, so the disk stops at the local part while the builder grows
    // into the peer's longer chain.
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(builder)).ok());
    ASSERT_TRUE(builder.mine_empty_blocks(peer_blocks - local_blocks, test::fixed_key(1)).ok());
    peer_blocks_ = builder.blocks();
    config::Config peer_config = config_;
    peer_config.node.data_dir = (dir_.path() / ("peer" + run)).string();
    chain::ChainState peer_chain = test::in_memory_chain(builder);
    auto version = p2p::build_version_message(peer_config, peer_chain, "node");
    ASSERT_TRUE(version.ok());
    peer_version_ = *version;
  }

  // The peer starts first because the bootnode list and the probe sources both need its address.
  // Call this after prepare, which replaces config_ and with it the bootnode set here.
  void serve(ScriptedPeer::Script script) {
    peer_ = std::make_unique<ScriptedPeer>(std::move(script));
    config_.p2p.bootnodes = {peer_->address()};
    p2p::TipProbeSources sources;
    sources.peer_targets = [address = peer_->address()](const config::Config&) {
      return std::vector<std::string>{address};
    };
    env_.reset();
    env_.emplace([&](Environment& e) {
      e.tip_probe_sources = std::make_shared<const p2p::TipProbeSources>(std::move(sources));
    });
  }
  std::optional<ScopedEnvironment> env_;

  // Index equals height because genesis sits at 0: blocks(4, 2) holds heights 4 and 5. The caller
  // keeps from + count within peer_blocks_.
  std::vector<chain::Block> blocks(size_t from, size_t count) const {
    return {peer_blocks_.begin() + from, peer_blocks_.begin() + from + count};
  }

  // Reads the chain from the data directory, so it tells what has been saved, not what a strategy
  // holds in memory.
  uint32_t local_height() {
    auto chain = storage::load_chain_snapshot(config_);
    EXPECT_TRUE(chain.ok());
    return chain::chain_tip_height(*chain);
  }

  storage::testing::TempDir dir_;
  int runs_ = 0;
  config::Config config_;
  std::vector<chain::Block> peer_blocks_;
  p2p::VersionMessage peer_version_;
  Requests requests_;
  // Declared last and so destroyed first, while the members that the scripts use through `this`
  // still exist. Keep new members used by scripts above it.
  std::unique_ptr<ScriptedPeer> peer_;
};

// Both sides hold the same 301 blocks, tip at height 300. The chain request starts one above it,
// and the header request goes back to 0, as the window test below gives for height 300 and width
// 512.
TEST_F(StrategyEdgeTest, OverlapAsksForTheChainAboveTheTipAndHeadersFromTheWindow) {
  prepare("regtest", 301, 301);
  serve([this](ScriptedConnection& c) {
    if (!testing::exchange_versions(c, peer_version_)) return;
    for (auto m = c.next(); m.ok(); m = c.next()) {
      requests_.add(*m);
      if (requests_.seen().size() == 2) return;
    }
  });
  auto report = sync_official_p2p_overlap_snapshot(config_, 5000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  const std::vector<std::string> expected = {"get_chain 301", "get_headers 0"};
  EXPECT_EQ(requests_.seen(), expected);
  EXPECT_EQ(report->peer_errors, 0u) << "a peer that hangs up is no peer error";
  EXPECT_EQ(report->peers_contacted, 1u);
}

TEST_F(StrategyEdgeTest, OverlapWindowStart) {
  struct Case {
    uint32_t height, width, anchor, start;
  };
  // The start is height minus width, raised to the anchor and then capped at the height. 5000 -
  // 512 gives 4488; 11000 - 2048 gives 8952, which the anchor lifts to 10368; 10367 - 512 is
  // lifted to 10368 too, but cut back to 10367. A width above the height gives 0, not a wrapped
  // unsigned value.
  for (const Case& c : {Case{300, 512, 0, 0}, Case{5000, 512, 0, 4488}, Case{20000, 4096, 10368, 15904},
                        Case{11000, 2048, 10368, 10368}, Case{10367, 512, 10368, 10367}}) {
    EXPECT_EQ(overlap_window_start(c.height, c.width, c.anchor), c.start) << c.height << " " << c.width;
  }
}

TEST(OverlapQuiet, AnchorsAfterTwoQuietSecondsAndEndsTenSecondsAfterTheLastMessage) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds since_request, since_message;
    bool anchored;
    OverlapQuietAction action;
  };
  // The rows sit on both sides of the two limits. Before anchoring, 2000 ms since the request is
  // enough even when a message has just come in. Once anchored, ending takes both 2000 ms since
  // the request and 10000 ms since the last message, so 1999 or 9999 in its place still waits.
  for (const Case& c : {Case{milliseconds(1999), milliseconds(60000), false, OverlapQuietAction::kWait},
                        Case{milliseconds(2000), milliseconds(0), false, OverlapQuietAction::kAskFromAnchor},
                        Case{milliseconds(2000), milliseconds(9999), true, OverlapQuietAction::kWait},
                        Case{milliseconds(2000), milliseconds(10000), true, OverlapQuietAction::kEndSession},
                        Case{milliseconds(1999), milliseconds(10000), true, OverlapQuietAction::kWait}}) {
    EXPECT_EQ(overlap_quiet_action(c.since_request, c.since_message, c.anchored), c.action)
        << c.since_request.count() << " " << c.since_message.count() << " " << c.anchored;
  }
}

TEST_F(StrategyEdgeTest, FullChainDropsAJumpAndAsksFromGenesisAgain) {
  prepare("testnet", 1, 7);
  serve([this](ScriptedConnection& c) {
    if (!testing::exchange_versions(c, peer_version_)) return;
    int chain_requests = 0;
    for (auto m = c.next(); m.ok(); m = c.next()) {
      requests_.add(*m);
      auto* get = std::get_if<p2p::msg::GetChain>(&*m);
      if (!get) continue;
      ++chain_requests;
      // The node holds genesis and the peer heights 0 to 6. This answer claims to start at 500,
      // which joins nothing the node has, so it must be dropped and the request from 0 repeated.
      if (chain_requests == 1) {
        c.send(p2p::msg::Chain{500, blocks(1, 1)});
      } else if (get->from_height == 0) {
        c.send(p2p::msg::Chain{0, blocks(0, 4)});
      } else {
        c.send(p2p::msg::Chain{get->from_height, blocks(get->from_height, 7 - get->from_height)});
      }
    }
  });
  auto report = sync_official_direct_full_chain(config_, 20000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(local_height(), 6u);
  EXPECT_EQ(report->chains_adopted, 1u);
  EXPECT_EQ(report->blocks_connected, 6u);
  std::vector<std::string> chains;
  for (const std::string& r : requests_.seen())
    if (r.rfind("get_chain", 0) == 0) chains.push_back(r);
  const std::vector<std::string> expected = {"get_chain 0", "get_chain 0", "get_chain 4"};
  EXPECT_EQ(chains, expected);
}

TEST_F(StrategyEdgeTest, FullChainCompletesWhenRunsArriveTwiceBesideAPush) {
  // As a seed does for a node behind it: a run pushed from the local tip on, and every
  // request answered twice. Taken as jumps, the repeats keep the accumulation from ever
  // completing within the budget.
  prepare("testnet", 1, 11);
  serve([this](ScriptedConnection& c) {
    if (!testing::exchange_versions(c, peer_version_)) return;
    // Sent unasked and starting at height 1, while the strategy collects its chain from genesis,
    // so heights 1 to 4 come in again with later answers.
    c.send(p2p::msg::Chain{1, blocks(1, 4)});
    for (auto m = c.next(); m.ok(); m = c.next()) {
      requests_.add(*m);
      auto* get = std::get_if<p2p::msg::GetChain>(&*m);
      // Requests past the tip at height 10 go unanswered, which also keeps 11 - from at one or
      // more. A request from 8 gets 3 blocks.
      if (!get || get->from_height > 10) continue;
      const uint32_t from = get->from_height;
      const size_t count = std::min<size_t>(4, 11 - from);
      for (int copy = 0; copy < 2; ++copy) c.send(p2p::msg::Chain{from, blocks(from, count)});
    }
  });
  auto report = sync_official_direct_full_chain(config_, 60000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(local_height(), 10u);
  EXPECT_EQ(report->chains_adopted, 1u);
  size_t chain_requests = 0;
  for (const std::string& r : requests_.seen()) chain_requests += r.rfind("get_chain", 0) == 0;
  // Runs of four need three requests, from 0, 4 and 8. The bound leaves room for a few extra ones
  // caused by the push and the repeats, but not for an unending series.
  EXPECT_LE(chain_requests, 8u) << "requests kept coming after the chain was complete";
}

TEST_F(StrategyEdgeTest, FullChainSavesEachRunThatContinuesTheLocalTip) {
  // The peer hangs up before its last run: what came is on disk, and each run was saved
  // before the next was asked for.
  prepare("testnet", 1, 11);
  std::vector<uint32_t> saved_height_when_asked;
  serve([this, &saved_height_when_asked](ScriptedConnection& c) {
    if (!testing::exchange_versions(c, peer_version_)) return;
    for (auto m = c.next(); m.ok(); m = c.next()) {
      auto* get = std::get_if<p2p::msg::GetChain>(&*m);
      if (!get) continue;
      saved_height_when_asked.push_back(local_height());
      if (get->from_height == 8) return;
      c.send(p2p::msg::Chain{get->from_height, blocks(get->from_height, 4)});
    }
  });
  auto report = sync_official_direct_full_chain(config_, 20000);
  // The script writes saved_height_when_asked by reference from the peer's side, so the peer goes
  // away before the test reads the vector.
  peer_.reset();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(local_height(), 7u);
  EXPECT_EQ(report->chains_adopted, 1u);
  EXPECT_EQ(report->blocks_connected, 7u);
  // Asked from 0 with genesis stored, from 4 after heights 0 to 3 were saved, from 8 after 4 to 7.
  // Both saves together count as one adopted chain, with heights 1 to 7 connected.
  EXPECT_EQ(saved_height_when_asked, (std::vector<uint32_t>{0, 3, 7}));
}

TEST_F(StrategyEdgeTest, OversizedChainMessagesFailTheStrategy) {
  struct Case {
    const char* network;
    std::function<Result<SyncReport>(const config::Config&)> run;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"testnet", [](const config::Config& c) { return sync_official_direct_full_chain(c, 20000); },
       "too many blocks in full official chain message"},
      {"regtest", [](const config::Config& c) { return sync_official_suffix_strong(c, 20000); },
       "too many blocks in chain message"},
      {"regtest", [](const config::Config& c) { return sync_official_p2p_overlap_snapshot(c, 20000); },
       "too many blocks in chain message"},
  };
  for (const Case& c : cases) {
    prepare(c.network, 2, 8);
    serve([this](ScriptedConnection& conn) {
      if (!testing::exchange_versions(conn, peer_version_)) return;
      for (auto m = conn.next(); m.ok(); m = conn.next()) {
        // Five blocks, one over the limit of 4 that config_on sets. They start at genesis whatever
        // height was asked for, and the expected error is still the one about the count.
        if (auto* get = std::get_if<p2p::msg::GetChain>(&*m)) conn.send(p2p::msg::Chain{get->from_height, blocks(0, 5)});
      }
    });
    auto report = c.run(config_);
    ASSERT_FALSE(report.ok()) << c.error;
    EXPECT_EQ(report.error().full_text(), c.error);
    EXPECT_EQ(local_height(), 1u);
    // The script reads peer_blocks_ and peer_version_, which the next prepare overwrites, so the
    // peer is destroyed before the round ends.
    peer_.reset();
  }
}

TEST_F(StrategyEdgeTest, FullChainAtTheLocalHeightIsAdoptedOnlyOnAnotherTip) {
  for (const bool other_tip : {true, false}) {
    prepare("testnet", 6, 6);
    if (other_tip) {
      // The peer's last blocks pay another key: same height and work, another tip.
      test::ChainBuilder branch(config_);
      // Two blocks with the key prepare uses, then three with another, bring the branch to the
      // local height of 5. peer_version_ is not rebuilt and stays the one from prepare.
      ASSERT_TRUE(branch.mine_empty_blocks(2, test::fixed_key(1)).ok());
      ASSERT_TRUE(branch.mine_empty_blocks(3, test::fixed_key(2)).ok());
      peer_blocks_ = branch.blocks();
    }
    // Tip hash of the chain the peer serves: in the first round the tip the node must move to, in
    // the second the one it already has.
    const std::string before = chain::hash32_to_hex(chain::block_header_hash(peer_blocks_.back().header));
    serve([this](ScriptedConnection& c) {
      if (!testing::exchange_versions(c, peer_version_)) return;
      for (auto m = c.next(); m.ok(); m = c.next()) {
        if (auto* get = std::get_if<p2p::msg::GetChain>(&*m)) {
          if (get->from_height == 0) c.send(p2p::msg::Chain{0, blocks(0, 4)});
          if (get->from_height == 4) c.send(p2p::msg::Chain{4, blocks(4, 2)});
        }
      }
    });
    auto report = sync_official_direct_full_chain(config_, 20000);
    ASSERT_TRUE(report.ok()) << report.error().full_text();
    EXPECT_EQ(report->chains_adopted, other_tip ? 1u : 0u) << other_tip;
    EXPECT_EQ(report->progressed, other_tip);
    auto chain = storage::load_chain_snapshot(config_);
    ASSERT_TRUE(chain.ok());
    EXPECT_EQ(chain_tip_hex(*chain), before);
    peer_.reset();
  }
}

TEST_F(StrategyEdgeTest, ForceAnchorPassesOverAPeerBelowTheTargetButNeverOverASeed) {
  struct Case {
    uint32_t target;
    int connections;  // the probe, then a session when selected
    uint32_t height;
  };
  // The peer's tip is at height 7. A target of 20 lies above it, so the probe is the single
  // connection and the node stays at height 1. Targets 5 and 0 are met, and a second connection
  // brings the node to 7.
  for (const Case& c : {Case{20, 1, 1}, Case{5, 2, 7}, Case{0, 2, 7}}) {
    prepare("regtest", 2, 8);
    std::atomic<int> connections{0};
    serve([this, &connections](ScriptedConnection& conn) {
      ++connections;
      if (!testing::exchange_versions(conn, peer_version_)) return;
      for (auto m = conn.next(); m.ok(); m = conn.next()) {
        auto* get = std::get_if<p2p::msg::GetChain>(&*m);
        if (get && get->from_height < 8) {
          conn.send(p2p::msg::Chain{get->from_height, blocks(get->from_height, std::min<size_t>(4, 8 - get->from_height))});
        }
      }
    });
    // Known from the peer book only: not a seed.
    const std::string address = peer_->address();
    // serve has just listed this address as a bootnode, which would make the peer a seed and hide
    // the height check under test.
    config_.p2p.bootnodes.clear();
    ASSERT_TRUE(p2p::save_peer_book(config_, std::vector<std::string>{address}).ok());
    auto report = sync_direct_force_anchor(config_, c.target, 20000);
    ASSERT_TRUE(report.ok()) << report.error().full_text();
    EXPECT_EQ(local_height(), c.height) << c.target;
    EXPECT_EQ(report->peers_contacted, c.connections == 2 ? 1u : 0u) << c.target;
    peer_.reset();
    EXPECT_EQ(connections.load(), c.connections) << c.target;
  }
  // A configured bootnode is taken even when its probe fails.
  config_.p2p.bootnodes = {"127.0.0.1:" + std::to_string(testing::free_port())};
  // The failed attempt shows up as one peer error with no peer contacted, and the run itself still
  // returns a report instead of an error.
  auto report = sync_direct_force_anchor(config_, 0, 5000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->peer_errors, 1u);
  EXPECT_EQ(report->peers_contacted, 0u);
}

// A peer that lists addresses before it says which node it is: the session ends at once and
// counts as a peer error, and the addresses are not stored.
TEST_F(StrategyEdgeTest, AddressesBeforeTheVersionEndTheSessionAsAPeerError) {
  prepare("regtest", 2, 8);
  serve([this](ScriptedConnection& conn) {
    for (auto m = conn.next(); m.ok(); m = conn.next()) {
      if (!std::holds_alternative<p2p::VersionMessage>(*m)) continue;
      // The addresses go out ahead of the peer's own Version. The script then keeps reading
      // instead of returning, so the end of the session must come from the node.
      conn.send(p2p::msg::Addr{{"10.9.0.1:17000"}});
      conn.send(peer_version_);
    }
  });
  auto report = sync_direct_force_anchor(config_, 0, 20000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->peer_errors, 1u);
  EXPECT_EQ(local_height(), 1u);
  auto book = p2p::load_peer_book(config_);
  ASSERT_TRUE(book.ok());
  EXPECT_EQ(book->count("10.9.0.1:17000"), 0u);
}

TEST_F(StrategyEdgeTest, SuffixPeerThatHangsUpIsNoPeerError) {
  prepare("regtest", 2, 8);
  serve([this](ScriptedConnection& c) { (void)testing::exchange_versions(c, peer_version_); });
  auto report = sync_official_suffix_strong(config_, 5000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->peers_contacted, 1u);
  EXPECT_EQ(report->peer_errors, 0u);
  EXPECT_FALSE(report->progressed);
  EXPECT_EQ(report->terminal, "no-progress");
}

}  // namespace
}  // namespace orv::sync
