// Publishing a same-tip chain to the live chain: a pool admitted on top of the live one is
// taken as it stands, with the transactions a full rebuild would have kept; any other pair
// of pools is still merged through the rebuild.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "mempool/admission.h"
#include "mempool/mempool_fixture.h"
#include "mempool/rebuild.h"
#include "records/hashing.h"
#include "storage/live_registry.h"
#include "storage/mempool_rebuild.h"
#include "util/environment.h"

namespace orv::mempool::testing {
namespace {

std::set<chain::Hash32> txids_of(const chain::ChainState& chain) {
  std::set<chain::Hash32> out;
  for (const chain::Transaction& tx : *chain.mempool) out.insert(chain::compute_txid(tx));
  return out;
}

class LiveSwapTest : public MempoolTest {
 protected:
  LiveSwapTest() {
    env_.emplace([this](Environment& e) {
      e.mempool_rebuild = [this](chain::ChainState& chain, std::vector<chain::Transaction> txs,
                                 const config::Config& config) -> Status {
        ++rebuilds_;
        (void)mempool::rebuild_mempool(chain, std::move(txs), config);
        return {};
      };
    });
  }
  ~LiveSwapTest() override { env_.reset(); }

  void admit(chain::ChainState& chain, const chain::Transaction& tx) {
    ASSERT_TRUE(admit_transaction_to_mempool(chain, tx, config_).ok());
  }

  // What the full rebuild keeps of the two pools on the live chain's tip.
  std::set<chain::Hash32> rebuilt(const chain::ChainState& live, const chain::ChainState& newer) {
    chain::ChainState reference = live;
    (void)mempool::rebuild_mempool(
        reference,
        collect_disconnected_transactions(*live.blocks, *live.mempool, *newer.blocks, *newer.mempool),
        config_);
    return txids_of(reference);
  }

  int rebuilds_ = 0;
  std::optional<ScopedEnvironment> env_;
};

TEST_F(LiveSwapTest, APoolAdmittedOnTopOfTheLiveOneIsKeptWithoutARebuild) {
  chain::ChainState live = chain_from(builder_);
  for (int i = 0; i < 5; ++i) admit(live, spend(1000));
  chain::ChainState newer = live;  // a snapshot, then two admissions on it
  admit(newer, spend(1000));
  admit(newer, spend(2000));

  const std::set<chain::Hash32> expected = rebuilt(live, newer);
  ASSERT_EQ(expected.size(), 7u);
  chain::ChainState swapped = live;
  storage::swap_live_chain(config_, swapped, newer);
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_EQ(txids_of(swapped), expected);
  EXPECT_EQ(*swapped.blocks, *live.blocks);
  // The kept pool still admits and refuses as a rebuilt one would.
  EXPECT_EQ(admit_transaction_to_mempool(swapped, (*live.mempool)[0], config_).error().message(),
            "duplicate mempool tx");

  // The same tip again with nothing new leaves the live pool alone.
  chain::ChainState again = swapped;
  storage::swap_live_chain(config_, again, live);
  EXPECT_EQ(rebuilds_, 0);
  EXPECT_EQ(txids_of(again), expected);
}

TEST_F(LiveSwapTest, PoolsThatEachLackTheOthersTransactionsAreMergedByTheRebuild) {
  chain::ChainState live = chain_from(builder_);
  admit(live, spend(1000));
  chain::ChainState newer = live;
  admit(live, spend(1000));   // came to the live chain after the snapshot was taken
  admit(newer, spend(1000));  // the snapshot's own admission
  const std::set<chain::Hash32> expected = rebuilt(live, newer);
  ASSERT_EQ(expected.size(), 3u);
  storage::swap_live_chain(config_, live, newer);
  EXPECT_EQ(rebuilds_, 1);
  EXPECT_EQ(txids_of(live), expected);
}

}  // namespace
}  // namespace orv::mempool::testing
