#pragma once
// Chains of a scratch data directory for the commit, open and load tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/data_dir.h"
#include "storage/data_dir_fixture.h"
#include "storage/legacy_export.h"
#include "storage/live_registry.h"
#include "support/chain_builder.h"

namespace orv::storage::testing {

inline chain::ChainState chain_of(const config::Config& config, const std::vector<chain::Block>& blocks,
                           const chain::UtxoSet& utxos,
                           std::vector<chain::Transaction> mempool = {}) {
  chain::ChainState chain;
  chain.network = config.network.name;
  chain.blocks = std::make_shared<std::vector<chain::Block>>(blocks);
  chain.utxos = std::make_shared<chain::UtxoSet>(utxos);
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(mempool));
  return chain;
}

// A transaction no block holds; `tag` makes its txid unique.
inline chain::Transaction dummy_transaction(uint32_t tag) {
  chain::Transaction tx;
  tx.version = 1;
  chain::TxIn in;
  in.previous_output.txid[0] = 0xAB;
  in.previous_output.txid[1] = static_cast<uint8_t>(tag);
  in.previous_output.txid[2] = static_cast<uint8_t>(tag >> 8);
  in.previous_output.vout = tag;
  in.sequence = 0xFFFFFFFF;
  tx.inputs.push_back(in);
  tx.outputs.push_back(chain::TxOut{1000 + tag, {0x51}});
  tx.locktime = tag;
  return tx;
}

// The digits of a numeric member of a compact JSON file ("" when absent).
inline std::string json_number(const std::string& text, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  size_t end = text.find_first_not_of("0123456789", at);
  return text.substr(at, end - at);
}

inline std::string json_text(const std::string& text, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  return text.substr(at, text.find('"', at) - at);
}

// A regtest directory with a builder of its main line.
class CommitTest : public ::testing::Test {
 protected:
  CommitTest() : config_(make_config()), builder_(config_), paths_(data_dir_paths(dir_.path())) {}
  // Saves start maintenance and publishers in the background; none may outlive the test or
  // touch the next test's counters.
  ~CommitTest() override {
    request_storage_workers_stop();
    platform::join_background_threads();
    resume_storage_workers();
  }

  config::Config make_config() {
    config::Config config = test::regtest_test_config();
    config.node.data_dir = dir_.path().string();
    return config;
  }

  // The builder's chain after `count` more empty blocks.
  chain::ChainState grow(size_t count, std::vector<chain::Transaction> mempool = {}) {
    EXPECT_TRUE(builder_.mine_empty_blocks(count, test::fixed_key(1)).ok());
    return chain_of(config_, builder_.blocks(), builder_.utxos(), std::move(mempool));
  }

  std::string current() const { return read_text(paths_.current_json); }
  std::string previous() const { return read_text(paths_.previous_json); }

  TempDir dir_;
  config::Config config_;
  test::ChainBuilder builder_;
  DataDirPaths paths_;
};

}  // namespace orv::storage::testing
