#pragma once
// Chains for the connection and registry tests: a regtest chain where keys 1 and 2 hold
// mature coins, and spends built on copies of its builder so that they stay out of blocks.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "chain/chain_state.h"
#include "storage/mempool_rebuild.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/mutex.h"

namespace orv::storage::testing {

// Coinbases of blocks 1..6 pay key 2, of blocks 7..18 key 1: both can spend at height 19.
inline test::ChainBuilder funded_builder() {
  test::ChainBuilder builder(test::regtest_test_config());
  EXPECT_TRUE(builder.mine_empty_blocks(6, test::fixed_key(2)).ok());
  EXPECT_TRUE(builder.mine_empty_blocks(12, test::fixed_key(1)).ok());
  return builder;
}

inline chain::ChainState chain_of(const test::ChainBuilder& builder,
                                  std::vector<chain::Transaction> mempool = {}) {
  return test::in_memory_chain(builder, std::move(mempool));
}

// A signed spend valid at the builder's next height that the builder itself forgets.
inline chain::Transaction side_spend(const test::ChainBuilder& builder, uint8_t from, uint8_t to,
                                     uint64_t amount, uint64_t fee = 1000) {
  test::ChainBuilder scratch = builder;
  auto tx = scratch.add_spend(test::fixed_key(from), test::fixed_key(to), amount, fee);
  EXPECT_TRUE(tx.ok());
  return tx.ok() ? *tx : chain::Transaction{};
}

// Holds a mutex on another thread until destroyed, as a node loop or a writer would.
class HeldElsewhere {
 public:
  explicit HeldElsewhere(PoisonMutex& mutex) {
    std::future<void> is_locked = locked_.get_future();
    holder_ = std::thread([this, &mutex, release = release_.get_future()]() mutable {
      auto guard = mutex.lock();
      locked_.set_value();
      release.wait();
    });
    is_locked.wait();
  }
  ~HeldElsewhere() {
    release_.set_value();
    holder_.join();
  }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

 private:
  std::promise<void> locked_;
  std::promise<void> release_;
  std::thread holder_;
};

// Installs a mempool rebuild for the life of the object.
class ScopedMempoolRebuild {
 public:
  explicit ScopedMempoolRebuild(MempoolRebuildFn fn)
      : env_([&](Environment& e) { e.mempool_rebuild = std::move(fn); }) {}

 private:
  ScopedEnvironment env_;
};

}  // namespace orv::storage::testing
