#include "sync/tx/tx_guard_network.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "../sync/fake_curl.h"
#include "../sync/official_fixture.h"
#include "chain/genesis.h"
#include "p2p/peers/peer_book.h"
#include "p2p/session/intake.h"
#include "p2p/session/local_version.h"
#include "p2p/tx_receiver.h"
#include "storage/commit.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "util/process_mode.h"

namespace orv::orvd {
namespace {

using test::fixed_key;
using test::TxReceiver;

// The guard as the daemon's commands run it, on a testnet or mainnet node whose official
// download host is a fake curl and whose official seeds are none: only the peers a test
// starts and the official files it serves can answer.
class TxGuardServicesTest : public ::testing::TestWithParam<std::string> {
 protected:
  TxGuardServicesTest() : config_(test::official_test_config(GetParam())), canonical_(config_) {
    // Read once per process by the peer layer: set before anything asks for the seeds.
    ::setenv("ORV_OFFICIAL_SEEDS", "", 1);
    set_cli_process_mode();
    config_.node.data_dir = (curl_.root() / "data").string();
    config_.p2p.enabled = true;
    EXPECT_TRUE(canonical_.mine_empty_blocks(12, fixed_key(1)).ok());
  }

  const std::string& network() const { return config_.network.name; }
  const std::vector<chain::Block>& blocks() const { return canonical_.blocks(); }

  // The node holds the canonical chain up to `height`.
  void save_local(uint32_t height) {
    test::ChainBuilder prefix(config_);
    for (uint32_t h = 1; h <= height; ++h) ASSERT_TRUE(prefix.append(blocks()[h]).ok());
    chain::ChainState chain = test::in_memory_chain(prefix);
    chain.network = network();
    ASSERT_TRUE(storage::save_chain(config_, chain).ok());
  }
  std::string hash_at(uint32_t height) const {
    return chain::hash32_to_hex(chain::block_header_hash(blocks()[height].header));
  }
  void publish_official_tip() {
    curl_.serve(network() + "/snapshots/tip.json", test::tip_json(test::tip_of(network(), blocks())));
    curl_.serve(network() + "/snapshots/tail-64.json", test::tail_json(network(), blocks(), 0));
  }
  uint32_t stored_height() {
    Result<chain::ChainState> chain = storage::load_chain(config_);
    EXPECT_TRUE(chain.ok());
    return chain.ok() ? chain::chain_tip_height(*chain) : 0;
  }
  bool requested(std::string_view file) const {
    const std::vector<std::string> paths = curl_.requested_paths();
    const std::string wanted = network() + "/snapshots/" + std::string(file);
    return std::any_of(paths.begin(), paths.end(),
                       [&](const std::string& p) { return p.find(wanted) != std::string::npos; });
  }
  // A peer of this network that answers a Version with the given tip and node id.
  std::unique_ptr<TxReceiver> peer(std::string node_id, uint32_t height, std::string hash,
                                   const char* bind = "127.0.0.1:0") {
    config::Config theirs = config_;
    theirs.node.data_dir = (curl_.root() / ("peer-" + std::to_string(peers_++))).string();
    auto genesis = chain::new_chain_from_genesis(theirs);
    auto v = p2p::build_version_message(theirs, *genesis, "node");
    EXPECT_TRUE(v.ok()) << v.error().full_text();
    v->node_id = std::move(node_id);
    v->height = height;
    v->tip_hash = std::move(hash);
    return std::make_unique<TxReceiver>([v = *v](const p2p::WireMessage& m) -> std::vector<p2p::WireMessage> {
      if (std::holds_alternative<p2p::VersionMessage>(m)) return {v};
      return {};
    }, bind);
  }
  Result<wallet::GuardSyncReport> guard() {
    const std::unique_ptr<wallet::TxGuardNetwork> network = sync::make_tx_guard_network();
    return wallet::guard_transaction_creation(config_, *network);
  }

  test::FakeCurl curl_;
  config::Config config_;
  test::ChainBuilder canonical_;
  int peers_ = 0;
};

TEST_P(TxGuardServicesTest, AnExactOfficialTipLetsTheTransactionThroughAndIsPublished) {
  save_local(12);
  publish_official_tip();
  auto report = guard();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->height, 12u);
  EXPECT_EQ(report->peers_contacted, 1u);
  EXPECT_TRUE(requested("tip.json"));
  EXPECT_FALSE(requested("tail-64.json")) << "an acknowledged tip needs no repair";
  const std::optional<p2p::NetworkTipRecord> published = p2p::read_network_tip();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->network, network());
  EXPECT_EQ(published->height, 12u);
  EXPECT_EQ(published->tip_hash, hash_at(12));
}

// A node of the process that holds its live chain for a moment (connecting or publishing a
// block) does not fail the transaction: the guard reads the chain once it is let go.
TEST_P(TxGuardServicesTest, ALiveChainHeldForAMomentIsWaitedFor) {
  save_local(12);
  publish_official_tip();
  auto loaded = storage::load_chain(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  auto entry = std::make_shared<storage::LiveChainEntry>(*loaded);
  ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(config_.node.data_dir, entry).ok());
  // The lock is let go as the guard starts, before or after its read: several rounds, so that
  // a guard that does not wait meets a held lock in some of them.
  for (int round = 0; round < 6; ++round) {
    std::optional<PoisonMutex::Guard> held;
    held.emplace(entry->mutex.lock().value());
    std::atomic<bool> asking{false};
    auto waiting = std::async(std::launch::async, [&] {
      asking = true;
      return guard();
    });
    while (!asking) std::this_thread::yield();
    held.reset();
    auto report = waiting.get();
    ASSERT_TRUE(report.ok()) << "round " << round << ": " << report.error().full_text();
    EXPECT_EQ(report->height, 12u);
    EXPECT_EQ(report->tip_hash, hash_at(12));
  }
}

TEST_P(TxGuardServicesTest, ALaggingNodeIsRepairedFromTheOfficialFilesBeforeItBuilds) {
  save_local(3);
  publish_official_tip();
  auto report = guard();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->mode, "transaction-repair-workflow");
  EXPECT_EQ(report->height, 12u);
  EXPECT_EQ(report->tip_hash, hash_at(12));
  EXPECT_EQ(report->best_peer_height, 12u);
  EXPECT_EQ(stored_height(), 12u);
  EXPECT_TRUE(requested("tail-64.json"));
  const std::optional<p2p::NetworkTipRecord> published = p2p::read_network_tip();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->height, 12u);
}

TEST_P(TxGuardServicesTest, ASilentNetworkStillRefusesAfterTheRepair) {
  save_local(3);  // no official files, no peers
  auto report = guard();
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().full_text(),
            "transaction creation paused: local tip #3 " + hash_at(3) +
                " is not exactly acknowledged by the current official/direct network view");
  EXPECT_EQ(stored_height(), 3u);
}

// The direct probe asks the peer targets (here the bootnodes), not the peer book, and counts
// only a peer that names a tip and itself.
TEST_P(TxGuardServicesTest, TheDirectProbeCountsOnlyPeerTargetsThatNameTheirTipAndThemselves) {
  save_local(12);
  auto exact = peer("exact-node-000001", 12, hash_at(12));
  auto no_tip = peer("no-tip-node-00001", 0, "");
  auto anonymous_ahead = peer("", 40, std::string(64, 'a'));
  auto book_ahead = peer("book-node-0000001", 41, std::string(64, 'b'));
  config_.p2p.bootnodes = {exact->address(), no_tip->address(), anonymous_ahead->address()};
  ASSERT_TRUE(p2p::save_peer_book(config_, std::vector<std::string>{book_ahead->address()}).ok());

  auto report = guard();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->peers_contacted, 1u);
  EXPECT_EQ(report->best_peer_height, 12u);
  EXPECT_EQ(report->mode, "") << "acknowledged at the first look";
  EXPECT_EQ(book_ahead->connections(), 0);
  EXPECT_GE(no_tip->connections(), 1);
  EXPECT_GE(anonymous_ahead->connections(), 1);
}

// With the official tip and the targets silent, two peers of the peer book on exactly the
// local tip let a mainnet transaction through without a repair.
TEST_P(TxGuardServicesTest, TheMainnetQuorumAsksThePeerBookToo) {
  if (network() != "mainnet") GTEST_SKIP() << "the exact quorum is mainnet's";
  save_local(12);
  auto first = peer("book-node-0000001", 12, hash_at(12), "127.0.0.2:0");
  auto second = peer("book-node-0000002", 12, hash_at(12), "127.0.0.3:0");
  ASSERT_TRUE(
      p2p::save_peer_book(config_, std::vector<std::string>{first->address(), second->address()}).ok());
  auto report = guard();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->mode, "");
  EXPECT_EQ(report->peers_contacted, 0u) << "quorum answers are not direct-probe witnesses";
}

INSTANTIATE_TEST_SUITE_P(OfficialNetworks, TxGuardServicesTest, ::testing::Values("testnet", "mainnet"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orv::orvd
