// What the official downloads do to transactions the running node takes in while they run:
// the adopted chain keeps them, without those it confirms or contradicts, in the live chain
// and in the committed one.
#include "sync/official/official_adoption.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "mempool/admission.h"
#include "official_strategy_fixture.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/block_connect.h"
#include "storage/live_registry.h"
#include "sync/strategies/strategy_http_snapshot.h"
#include "sync/strategies/strategy_http_tail.h"
#include "util/environment.h"

namespace orv::sync {
namespace {

constexpr const char* kTip = "testnet/snapshots/tip.json";

// Runs `act` once, when the payload of a bound download is about to be fetched: after the
// strategy took its local chain and before anything is adopted.
class DuringPayloadDownload final : public platform::ForwardingFileOps {
 public:
  explicit DuringPayloadDownload(std::function<void()> act)
      : ForwardingFileOps(platform::posix_file_ops()), act_(std::move(act)) {}
  using FileOps::create_exclusive;
  Result<std::optional<int>> create_exclusive(const std::filesystem::path& path, uint32_t mode) override {
    if (act_ && path.filename().string().rfind("orv-bound-snapshot-", 0) == 0) {
      std::function<void()> act = std::move(act_);
      act_ = nullptr;
      act();
    }
    return ForwardingFileOps::create_exclusive(path, mode);
  }

 private:
  std::function<void()> act_;
};

std::set<std::string> txids_of(const chain::ChainState& chain) {
  std::set<std::string> out;
  for (const chain::Transaction& tx : *chain.mempool) out.insert(chain::hash32_to_hex(chain::compute_txid(tx)));
  return out;
}

std::string txid_of(const chain::Transaction& tx) { return chain::hash32_to_hex(chain::compute_txid(tx)); }

class LiveMempoolDuringDownloadTest : public test::OfficialStrategyTest {
 protected:
  LiveMempoolDuringDownloadTest() : OfficialStrategyTest(20), published_(canonical_) {}

  // The published chain: the local 20 blocks, an empty block 21, block 22 confirming two
  // spends, then three empty blocks. Beside it, spends the node hears of meanwhile: one that
  // conflicts with a confirmed spend and one that stands alone.
  void SetUp() override {
    ASSERT_TRUE(published_.mine_empty_blocks(1, test::fixed_key(1)).ok());
    test::ChainBuilder side = canonical_;
    auto conflicting = side.add_spend(test::fixed_key(1), test::fixed_key(3), 200000000, 10000);
    auto skipped = side.add_spend(test::fixed_key(1), test::fixed_key(3), 200000000, 10000);
    auto late = side.add_spend(test::fixed_key(1), test::fixed_key(3), 100000000, 10000);
    auto first = published_.add_spend(test::fixed_key(1), test::fixed_key(2), 100000000, 10000);
    auto confirmed = published_.add_spend(test::fixed_key(1), test::fixed_key(2), 100000000, 10000);
    ASSERT_TRUE(conflicting.ok() && skipped.ok() && late.ok() && first.ok() && confirmed.ok());
    ASSERT_TRUE(published_.mine_block().ok());
    ASSERT_TRUE(published_.mine_empty_blocks(3, test::fixed_key(1)).ok());
    conflicting_ = *conflicting;
    late_ = *late;
    confirmed_ = *confirmed;
  }

  // A running node in a data directory of its own, holding the local 20 blocks.
  void start_node(const std::string& name) {
    config_.node.data_dir = (curl_.root() / name).string();
    save_local(canonical_);
    live_ = std::make_shared<storage::LiveChainEntry>(stored());
    ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(config_.node.data_dir, live_).ok());
  }

  void publish_tail() {
    curl_.serve(kTip, test::tip_json(test::tip_of("testnet", published_.blocks())));
    curl_.serve("testnet/snapshots/tail-64.json", test::tail_json("testnet", published_.blocks(), 0));
  }
  void publish_snapshot() {
    const std::string snapshot = test::snapshot_json("testnet", published_);
    curl_.serve(kTip, test::tip_json(test::tip_of("testnet", published_.blocks(), &snapshot)));
    curl_.serve("testnet/snapshots/chain.json", snapshot);
  }

  // What reaches the live chain while the payload downloads: the three spends, after the
  // block above the local tip when `tip_moves`.
  std::shared_ptr<platform::FileOps> arrivals(bool tip_moves) {
    return std::make_shared<DuringPayloadDownload>([this, tip_moves] {
      auto guard = live_->mutex.lock();
      ASSERT_TRUE(guard.ok());
      if (tip_moves) {
        ASSERT_TRUE(storage::connect_block_to_chain(live_->chain, published_.blocks()[21], config_).ok());
      }
      for (const chain::Transaction* tx : {&late_, &confirmed_, &conflicting_}) {
        auto admitted = mempool::admit_transaction_to_mempool(live_->chain, *tx, config_);
        ASSERT_TRUE(admitted.ok()) << admitted.error().full_text();
      }
    });
  }

  chain::ChainState live_chain() {
    auto guard = live_->mutex.lock();
    EXPECT_TRUE(guard.ok());
    return live_->chain;
  }

  test::ChainBuilder published_;
  chain::Transaction late_, confirmed_, conflicting_;
  std::shared_ptr<storage::LiveChainEntry> live_;
};

TEST_F(LiveMempoolDuringDownloadTest, TransactionsThatArriveMeanwhileSurviveTheAdoption) {
  struct Case {
    const char* strategy;
    bool tip_moves;
  };
  for (const Case c : {Case{"tail", false}, Case{"tail", true}, Case{"snapshot", false},
                       Case{"snapshot", true}}) {
    const std::string name = std::string(c.strategy) + (c.tip_moves ? "-moved" : "");
    SCOPED_TRACE(name);
    start_node(name);
    ASSERT_EQ(chain::chain_tip_height(live_chain()), 20u);
    const bool tail = std::string(c.strategy) == "tail";
    tail ? publish_tail() : publish_snapshot();
    Result<SyncReport> report = [&] {
      ScopedEnvironment scope([&](Environment& env) { env.file_ops = arrivals(c.tip_moves); });
      return tail ? sync_official_http_tail(config_, 60000) : sync_official_http_snapshot(config_, 60000);
    }();
    ASSERT_TRUE(report.ok()) << report.error().full_text();
    EXPECT_EQ(report->chains_adopted, 1u);

    // The late spend is kept once; the confirmed one is in block 22 only; the conflicting
    // one is gone.
    const chain::ChainState live = live_chain();
    EXPECT_EQ(chain_tip_hex(live), test::tip_hex(published_.blocks()));
    EXPECT_EQ(txids_of(live), std::set<std::string>{txid_of(late_)});
    EXPECT_EQ(live.mempool->size(), 1u);

    // Committed as well, so a restart keeps it: with the node gone, loads read the disk.
    live_.reset();
    const chain::ChainState committed = stored();
    EXPECT_EQ(chain_tip_hex(committed), test::tip_hex(published_.blocks()));
    EXPECT_EQ(txids_of(committed), std::set<std::string>{txid_of(late_)});
  }
}

}  // namespace
}  // namespace orv::sync
