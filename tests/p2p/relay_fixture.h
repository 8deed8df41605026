/*
 * Sets up the state a block relay test runs against and sends its relays through one call. SetUp
 * mines the chain, publishes it in the process-wide live registry and keeps an assembled next
 * block that the chain does not hold. relay() hands that block to run_block_submit_relay with the
 * test's own addresses as dial list. pending() reads the pending relay from the same data
 * directory, so a test relays first, then looks at the report and the file.
 */
#pragma once
// A node for the relay tests: a ten-block regtest chain (tip height 10) in the live registry,
// its next block, a fixed wall clock, and a relay to chosen direct and official targets.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/relay/block_relay.h"
#include "p2p/relay/pending_block_relay.h"
#include "p2p/tx_receiver.h"
#include "storage/data_dir_fixture.h"
#include "storage/live_registry.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"

namespace orv::test {

inline constexpr int64_t kRelayTestNow = 1'700'000'000;

inline std::string hash_hex(const chain::Block& block) {
  const chain::Hash32 h = chain::block_header_hash(block.header);
  return hex_encode(h.data(), h.size());
}

// A loopback address nobody listens on.
inline std::string refused_address() {
  // Port 0 lets the system pick a free port; the listener goes away on return, leaving an address
  // that refuses connections.
  auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
  return listener->local_address()->to_string();
}

// Targets given straight to the relay: `official` ones are made official as bootnodes.
inline p2p::BlockRelayOptions fixed_targets(config::Config& config, std::vector<std::string> direct,
                                            std::vector<std::string> official) {
  // Changes the caller's config, so the same object must go to the relay together with the
  // returned options.
  config.p2p.bootnodes = official;
  p2p::BlockRelayOptions options;
  // Captured by value, since the options outlive both arguments. Official addresses come first;
  // the size argument is ignored.
  options.dial_list = [official, direct](const config::Config&, size_t) {
    std::vector<std::string> all = official;
    all.insert(all.end(), direct.begin(), direct.end());
    return Result<std::vector<std::string>>(all);
  };
  return options;
}

class BlockRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = delivery_test_config(dir_.path() / "data");
    clock_ = std::make_shared<ManualClock>();
    clock_->set_unix_secs(kRelayTestNow);
    env_.emplace([this](Environment& e) { e.wall_clock = clock_; });
    ChainBuilder builder(config_);
    ASSERT_TRUE(builder.mine_empty_blocks(10, fixed_key(1)).ok());
    // Genesis is at index 0, so the index equals the height and blocks_[10] is the tip.
    blocks_ = builder.blocks();
    chain::ChainState chain;
    chain.network = config_.network.name;
    chain.blocks = std::make_shared<std::vector<chain::Block>>(blocks_);
    chain.utxos = std::make_shared<chain::UtxoSet>(builder.utxos());
    live_ = std::make_shared<storage::LiveChainEntry>(chain);
    // relay() keeps this data directory in its config copy, so it names the same entry.
    ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(config_.node.data_dir, live_).ok());
    auto next = builder.assemble();
    ASSERT_TRUE(next.ok());
    block_ = *next;
  }
  void TearDown() override {
    live_.reset();
    env_.reset();
  }

  // Relays to `direct` (not official) and `official` (made official as bootnodes).
  Result<p2p::BlockRelayReport> relay(std::vector<std::string> direct,
                                      std::vector<std::string> official, bool persist,
                                      std::optional<std::string> excluded = std::nullopt) {
    // A copy, so the bootnodes of one call do not leak into the next.
    config::Config config = config_;
    const p2p::BlockRelayOptions options = fixed_targets(config, std::move(direct), std::move(official));
    return p2p::run_block_submit_relay(config, block_, std::move(excluded), persist, options);
  }
  std::optional<p2p::PendingBlockRelay> pending() {
    auto loaded = p2p::load_pending_block_relay(config_);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : std::nullopt;
  }
  const p2p::BlockRelayPeerResult& only_result(const p2p::BlockRelayReport& r) {
    // The result refers into `r`, so the report must outlive its use.
    EXPECT_EQ(r.results.size(), 1u);
    return r.results.front();
  }
  std::string tip_hex() const { return hash_hex(blocks_.back()); }

  storage::testing::TempDir dir_;
  config::Config config_;
  std::shared_ptr<ManualClock> clock_;
  std::optional<ScopedEnvironment> env_;
  std::vector<chain::Block> blocks_;
  std::shared_ptr<storage::LiveChainEntry> live_;
  chain::Block block_;
};



}  // namespace orv::test
